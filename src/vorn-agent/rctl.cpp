#include "vorn-agent/rctl.hpp"

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-base/text.hpp"

namespace vorn::agent {

RctlError RctlError::spawn(const std::string& command, std::error_code error) {
  return RctlError(Kind::Spawn, fmt::format("failed to spawn `{}`: {}", command, error.message()),
                   std::make_exception_ptr(std::system_error(error)));
}

RctlError RctlError::failed(const std::string& command, std::optional<int> exit_code,
                            const std::string& err) {
  return RctlError(Kind::Failed, fmt::format("`{}` failed with {}; stderr: {}", command,
                                             render_exit(exit_code), render_stderr(err)));
}

RctlError RctlError::parse(const std::string& command, const std::string& reason,
                           const std::string& out) {
  return RctlError(Kind::Parse, fmt::format("could not parse `{}` output ({}); raw output: {}",
                                            command, reason, vorn::quoted(out)));
}

std::vector<std::string> args_racct_probe() { return {"-n", "kern.racct.enable"}; }

bool parse_racct_enable(std::string_view out) { return trim_whitespace(out) == "1"; }

boost::asio::awaitable<bool> racct_enabled_at(CommandRunner& runner, std::string sysctl_path) {
  const auto args = args_racct_probe();
  const std::string command = render_argv(sysctl_path, args);
  VORN_DEBUG(kRctlTarget).field("command", command).message("probing racct availability");
  CommandOutput output;
  try {
    output = co_await runner.run(CommandSpec(sysctl_path, args));
  } catch (const RunError& e) {
    throw RctlError::spawn(command, e.code());
  }
  if (output.exit_code == 0) co_return parse_racct_enable(to_valid_utf8(output.out));
  VORN_WARN(kRctlTarget)
      .field("oid", "kern.racct.enable")
      .field("stderr", std::string(trim_trailing_whitespace(to_valid_utf8(output.err))))
      .message("racct sysctl unavailable; resource limits will be accepted but not enforced");
  co_return false;
}

}  // namespace vorn::agent
