// Starting and waiting for the outside programs a benchmark times beside vorn (its floors), with
// posix_spawn and no shell; the hand-made jail the jail benches measure against; percentiles.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorn::bench {

// Starts `args` (argv[0] a path). With `stdout_fd`, its standard output goes there and its
// standard error to /dev/null (a jail's shell reports its sleeper's SIGTERM there).
inline pid_t run_program(std::vector<std::string> args, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

inline int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `args` to its end; throws unless it exited 0.
inline void must_run(std::vector<std::string> args) {
  const std::string what = args[0];
  const int status = wait_status(run_program(std::move(args)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed");
}

// The hand-made jail: the unshare script's process and the read end of its standard output,
// closed with it.
struct HandJail {
  pid_t pid = -1;
  int out = -1;

  HandJail(pid_t p, int fd) : pid(p), out(fd) {}
  HandJail(HandJail&& other) noexcept
      : pid(std::exchange(other.pid, -1)), out(std::exchange(other.out, -1)) {}
  HandJail& operator=(HandJail&&) = delete;
  HandJail(const HandJail&) = delete;
  ~HandJail() {
    if (out >= 0) ::close(out);
  }
};

// Starts `unshare_script ROOTFS`, which runs busybox in fresh namespaces and writes a byte once it
// runs.
inline HandJail launch_hand_jail(const std::string& unshare_script,
                                 const std::filesystem::path& rootfs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = -1;
  try {
    pid = run_program({unshare_script, rootfs.string()}, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  return HandJail(pid, fds[0]);
}

// Blocks until one byte arrives on `fd`.
inline void await_first_byte(int fd) {
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// The jail's pid 1, unshare's only child: the process `kill -TERM` goes to.
inline pid_t init_of(pid_t unshare) {
  std::ifstream in("/proc/" + std::to_string(unshare) + "/task/" + std::to_string(unshare) +
                   "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

// SIGTERM to the jail's init, then waits for the unshare process.
inline void stop_hand_jail(const HandJail& j) {
  ::kill(init_of(j.pid), SIGTERM);
  wait_status(j.pid);
}

// The value at rank ceil(p * n) of `values` (at least the first).
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace vorn::bench
