// A child process killed at a chosen point: the crash-safety tests fork a writer, let it run to
// the moment they mean to crash it at, and SIGKILL it there.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::testing {

// Forks a child that runs `body(ready_fd)`; the body writes a byte to `ready_fd` when it reaches
// the point to be killed at and then keeps going (or waits). The parent waits for that byte,
// kills the child with SIGKILL and reaps it. A child whose body returns exits with status 3.
// Succeeds when the child was ready and died by the signal.
template <class Body>
::testing::AssertionResult killed_once_ready(Body body) {
  int ready[2];
  if (::pipe(ready) != 0) return ::testing::AssertionFailure() << "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    ::close(ready[0]);
    body(ready[1]);
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool was_ready = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!was_ready) return ::testing::AssertionFailure() << "the child ended before it was ready";
  if (!WIFSIGNALED(status)) return ::testing::AssertionFailure() << "the child was not killed";
  return ::testing::AssertionSuccess();
}

}  // namespace vorn::testing
