// Signals to single processes by pid (probe processes inside jails).
#pragma once

#include <cstdint>
#include <string>

#include "vorn-base/error.hpp"

namespace vorn::runtime {

class SignalError : public Error {
 public:
  enum class Kind { NonPositivePid, InvalidSignal, Kill };

  // "cannot signal pid {}: only a positive pid can be signalled"
  static SignalError non_positive_pid(std::int32_t pid);
  // "cannot signal pid {}: {} is not a valid signal number"
  static SignalError invalid_signal(std::int32_t pid, int signal);
  // "kill({}, {}) failed: {}"
  static SignalError kill(int error, std::int32_t pid, int signal);

  Kind kind() const noexcept { return kind_; }

 private:
  SignalError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// Sends `signal` (0 only probes) to `pid`: true when delivered, false when there is no such
// process. A pid of 0 or less would reach a whole process group, so it is refused. Throws
// SignalError.
bool signal_process(std::int32_t pid, int signal);

}  // namespace vorn::runtime
