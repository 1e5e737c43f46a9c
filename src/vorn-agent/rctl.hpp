// Resource limits through rctl: the racct availability probe and the wrapper's error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/runner.hpp"

namespace vorn::agent {

inline constexpr std::string_view kRctlTarget = "vorn_agent::rctl";

class RctlError : public Error {
 public:
  enum class Kind { Spawn, Failed, Parse };
  // "failed to spawn `<command>`: <error>"
  static RctlError spawn(const std::string& command, std::error_code error);
  // "`<command>` failed with <exit code N | termination by signal>; stderr: <stderr>"
  static RctlError failed(const std::string& command, std::optional<int> exit_code,
                          const std::string& err);
  // "could not parse `<command>` output (<reason>); raw output: <quoted output>"
  static RctlError parse(const std::string& command, const std::string& reason,
                         const std::string& out);
  Kind kind() const noexcept { return kind_; }

 private:
  RctlError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// "-n" "kern.racct.enable".
std::vector<std::string> args_racct_probe();
// True exactly when the output, trimmed of white space, is "1".
bool parse_racct_enable(std::string_view out);

// Whether racct is on, asked through the sysctl program at `sysctl_path`. A sysctl that exits
// with failure logs a WARN and answers false; one that cannot start throws RctlError::spawn.
boost::asio::awaitable<bool> racct_enabled_at(CommandRunner& runner, std::string sysctl_path);

}  // namespace vorn::agent
