/*
 * Decides whether an image can run on this host before its jail is created, going from free checks
 * to the one that starts a process. FreeBSD images leave after the check for empty arguments;
 * Linux images are then checked by entrypoint name and by a sysctl probe.
 */
#include "vorn-runtime/precheck.hpp"

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/runner.hpp"
#include "vorn-runtime/runtime.hpp"

namespace vorn::runtime {

std::vector<std::string> args_probe() { return {"-n", "compat.linux.osrelease"}; }

std::string_view entrypoint_basename(std::string_view entrypoint) {
  const auto slash = entrypoint.rfind('/');
  return slash == std::string_view::npos ? entrypoint : entrypoint.substr(slash + 1);
}

boost::asio::awaitable<void> check_platform(CommandRunner& runner, std::string id,
                                            std::vector<std::string> args, JailPlatform platform) {
  // This must precede args.front(), which is undefined on an empty vector.
  if (args.empty()) throw RuntimeError::empty_entrypoint(id);
  if (platform == JailPlatform::Freebsd) co_return;
  const std::string_view base = entrypoint_basename(args.front());
  if (base == "init" || base == "systemd") throw RuntimeError::pid_one(id, args.front());

  const std::string program = platform::tool_path("/sbin/sysctl");
  const std::string command = render_argv(program, args_probe());
  VORN_DEBUG(kRuntimeTarget)
      .field("command", command)
      .field("jail_id", id)
      .message("probing linuxulator availability");
  CommandOutput output;
  try {
    output = co_await runner.run(jail_tool_spec(program, args_probe()));
  } catch (const RunError& e) {
    // A probe that never started passes no exit code and false, which the message words as "a
    // start failure". A probe that ran and failed passes true below.
    throw RuntimeError::linuxulator_missing(id, command, std::nullopt, run_error_text(e), false);
  }
  if (!output.success()) {
    throw RuntimeError::linuxulator_missing(id, command, output.exit_code,
                                            trim_trailing_whitespace(output.err), true);
  }
  VORN_DEBUG(kRuntimeTarget)
      .field("jail_id", id)
      .field("osrelease", std::string(trim_whitespace(output.out)))
      .message("linuxulator available");
}

}  // namespace vorn::runtime
