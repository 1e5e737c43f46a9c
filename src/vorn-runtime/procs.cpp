/*
 * Sends a signal to one process and keeps "already gone" apart from real failures, which become a
 * SignalError.
 */
#include "vorn-runtime/procs.hpp"

#include <signal.h>

#include <cerrno>

#include "vorn-platform/exit_watch.hpp"

namespace vorn::runtime {

SignalError SignalError::non_positive_pid(std::int32_t pid) {
  return SignalError(
      Kind::NonPositivePid,
      fmt::format("cannot signal pid {}: only a positive pid can be signalled", pid));
}

SignalError SignalError::invalid_signal(std::int32_t pid, int signal) {
  return SignalError(
      Kind::InvalidSignal,
      fmt::format("cannot signal pid {}: {} is not a valid signal number", pid, signal));
}

SignalError SignalError::kill(int error, std::int32_t pid, int signal) {
  return SignalError(
      Kind::Kill, fmt::format("kill({}, {}) failed: {}", pid, signal, platform::errno_text(error)));
}

bool signal_process(std::int32_t pid, int signal) {
  if (pid <= 0) throw SignalError::non_positive_pid(pid);
  // Accepts 0 to 31; 32 is the first number refused.
  if (signal < 0 || signal >= 32) throw SignalError::invalid_signal(pid, signal);
  if (::kill(static_cast<pid_t>(pid), signal) == 0) return true;
  // A process that has ended is an ordinary answer, not an error. Other errors, such as EPERM,
  // throw.
  if (errno == ESRCH) return false;
  throw SignalError::kill(errno, pid, signal);
}

}  // namespace vorn::runtime
