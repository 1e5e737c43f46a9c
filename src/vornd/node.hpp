// The host probes node runtime assembly runs once at start: the jail devfs ruleset, IP
// forwarding, the Linux ABI layer, racct and the egress interface. Each logs what it found and
// what fixes it; none stops the start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/process/runner.hpp"
#include "vorn-net/route.hpp"
#include "vorn-platform/sysctl.hpp"
#include "vorn-runtime/devfs.hpp"
#include "vornd/config.hpp"

namespace vorn::daemon::host {

inline constexpr std::string_view kTarget = "vornd::node";

boost::asio::awaitable<void> install_devfs_ruleset(const runtime::Devfs& devfs);
boost::asio::awaitable<void> probe_ip_forwarding(const platform::Sysctl& sysctl);
boost::asio::awaitable<bool> probe_linux_emulation(const platform::Sysctl& sysctl);
// Through racct_enabled_at with the given runner and sysctl program.
boost::asio::awaitable<bool> probe_racct(CommandRunner& runner, std::string sysctl_program);
// The agent's system runner and /sbin/sysctl.
boost::asio::awaitable<bool> probe_racct();
boost::asio::awaitable<std::optional<std::string>> egress_interface(const Config& config,
                                                                    const net::Route& route);
// With Route::system().
boost::asio::awaitable<std::optional<std::string>> egress_interface(const Config& config);

}  // namespace vorn::daemon::host
