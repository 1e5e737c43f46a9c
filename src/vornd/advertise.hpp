// The address peers should dial: the configured advertise address completed with the listen port,
// else the address of the default-route interface with the listen port, else none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vorn-net/route.hpp"
#include "vornd/config.hpp"

namespace vorn::daemon {

// The first address of the named interface (IPv4 first); none when it has none. Throws
// vorn::Error when the interfaces cannot be listed.
std::optional<IpAddr> interface_address(const std::string& iface);

// Never throws: problems are WARN lines and give no address.
boost::asio::awaitable<std::optional<std::string>> advertise_address(const Config& config,
                                                                     const net::Route& route);
boost::asio::awaitable<std::optional<std::string>> advertise_address(const Config& config);

}  // namespace vorn::daemon
