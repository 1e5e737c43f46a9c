// The route wrapper over /sbin/route: the interface of the host's default route.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-core/net.hpp"

namespace vorn::net {

inline constexpr std::string_view kRouteTarget = "vorn_net::route";

class RouteError : public Error {
 public:
  enum class Kind { Spawn, Failed };
  // "route (<context>): failed to spawn `<argv>`: <error>"
  static RouteError spawn(std::string_view context, std::string_view argv, std::error_code error);
  // "route (<context>): <failure>"
  static RouteError failed(std::string_view context, const CommandFailure& failure);
  Kind kind() const noexcept { return kind_; }
  const std::optional<CommandFailure>& failure() const noexcept { return failure_; }

 private:
  RouteError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::optional<CommandFailure> failure_;
};

std::vector<std::string> args_add_default(std::string_view jail, core::Ipv4Addr gateway);
std::vector<std::string> args_get_default();
// Standard output says "route already in table" or standard error says "File exists".
bool output_says_route_exists(const CommandOutput& output);
// Standard error or output says "not been found".
bool output_says_route_missing(const CommandOutput& output);
// The value of the first "interface:" line, trimmed; none without one.
std::optional<std::string> parse_default_interface(std::string_view out);

class Route {
 public:
  Route(std::string path, std::shared_ptr<CommandRunner> runner)
      : path_(std::move(path)), runner_(std::move(runner)) {}
  // /sbin/route (through platform::tool_path) over counted_system_runner().
  static Route system();

  // Gives the vnet jail `jail` a default route via `gateway`; a default route the jail already
  // has (whatever its gateway) is left as it is. Throws RouteError.
  boost::asio::awaitable<void> add_default_in_jail(std::string_view jail,
                                                   core::Ipv4Addr gateway) const;
  // The interface of the host's default route; none when the host has none. Throws RouteError.
  boost::asio::awaitable<std::optional<std::string>> default_egress_interface() const;

 private:
  boost::asio::awaitable<CommandOutput> exec(std::string_view context,
                                             std::vector<std::string> args) const;
  std::string path_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::net
