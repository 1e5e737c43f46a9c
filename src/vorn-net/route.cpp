/*
 * Runs the system routing tool as a child process and turns its exit code and text into a result
 * or a `RouteError`. Both public operations build an argument list, hand it to `exec`, then judge
 * the answer in a fixed order: success first, then a known phrase that makes a failure harmless,
 * then a throw. Only a run that ended without success and carries no such phrase becomes `Failed`;
 * one that could not start becomes `Spawn`.
 */
#include "vorn-net/route.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-net/runner.hpp"
#include "vorn-net/tool_text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::net {

RouteError RouteError::spawn(std::string_view context, std::string_view argv,
                             std::error_code error) {
  return RouteError(
      Kind::Spawn,
      fmt::format("route ({}): failed to spawn `{}`: {}", context, argv, error.message()),
      std::make_exception_ptr(std::system_error(error)));
}

RouteError RouteError::failed(std::string_view context, const CommandFailure& failure) {
  RouteError e(Kind::Failed, fmt::format("route ({}): {}", context, failure.message()));
  // Set on this path alone, so `failure()` is empty for an error of kind `Spawn`.
  e.failure_ = failure;
  return e;
}

std::vector<std::string> args_add_default(std::string_view jail, core::Ipv4Addr gateway) {
  return {"-j", std::string(jail), "add", "default", gateway.to_string()};
}

std::vector<std::string> args_get_default() { return {"-n", "get", "default"}; }

bool output_says_route_exists(const CommandOutput& output) {
  return output.out.find("route already in table") != std::string::npos ||
         output.err.find("File exists") != std::string::npos;
}

bool output_says_route_missing(const CommandOutput& output) {
  return output.err.find("not been found") != std::string::npos ||
         output.out.find("not been found") != std::string::npos;
}

std::optional<std::string> parse_default_interface(std::string_view out) {
  for (auto line : tool_lines(out)) {
    // Splits at the first colon, so a value with colons of its own stays whole: "  interface: em0"
    // gives the key "interface" and the value "em0".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_whitespace(line.substr(0, colon)) == "interface") {
      return std::string(trim_whitespace(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

Route Route::system() { return Route(platform::tool_path("/sbin/route"), counted_system_runner()); }

boost::asio::awaitable<CommandOutput> Route::exec(std::string_view context,
                                                  std::vector<std::string> args) const {
  // Rendered before `args` is moved into the spec below; both the log record and the spawn error
  // need the text.
  const std::string argv = render_argv(path_, args);
  VORN_DEBUG(kRouteTarget).field("command", argv).message("running route");
  CommandOutput output;
  try {
    output = co_await runner_->run(tool_spec(path_, std::move(args)));
  } catch (const RunError& e) {
    throw RouteError::spawn(context, argv, e.code());
  }
  co_return output;
}

// `jail` is a view that is read again after the run for logging, so its text must outlive the
// awaited coroutine.
boost::asio::awaitable<void> Route::add_default_in_jail(std::string_view jail,
                                                        core::Ipv4Addr gateway) const {
  const std::string gw = gateway.to_string();
  const std::string context = fmt::format("add default route via {} in jail '{}'", gw, jail);
  CommandSpec spec(path_, args_add_default(jail, gateway));
  // `exec` takes its own copy of the arguments, which leaves `spec` whole for the failure record
  // at the end.
  auto output = co_await exec(context, spec.args);
  if (output.success()) {
    VORN_INFO(kRouteTarget)
        .field("jail", jail)
        .field("gateway", gw)
        .message("added in-jail default route");
    co_return;
  }
  if (output_says_route_exists(output)) {
    VORN_DEBUG(kRouteTarget)
        .field("jail", jail)
        .field("gateway", gw)
        .message("default route already in table");
    co_return;
  }
  throw RouteError::failed(context, CommandFailure::of(spec, output));
}

boost::asio::awaitable<std::optional<std::string>> Route::default_egress_interface() const {
  static constexpr std::string_view kContext = "look up the interface of the default route";
  CommandSpec spec(path_, args_get_default());
  auto output = co_await exec(kContext, spec.args);
  // A successful run without an interface line also gives nothing, the same answer as a missing
  // route.
  if (output.success()) co_return parse_default_interface(output.out);
  if (output_says_route_missing(output)) co_return std::nullopt;
  throw RouteError::failed(kContext, CommandFailure::of(spec, output));
}

}  // namespace vorn::net
