// The address peers should dial: the configured advertise address completed with the listen port,
// else the address of the default-route interface with the listen port, else none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-net/addr.hpp"
#include "vorn-net/route.hpp"

namespace vorn::net {

// The first IPv4 address of the named interface; none when it has none (peers reach managers over
// IPv4 only, so an IPv6-only interface gives no address). Throws vorn::Error when the interfaces
// cannot be listed.
std::optional<IpAddr> interface_address(const std::string& iface);

// The address other nodes dial: the configured text completed with the port, else the detected
// address with the port, else none.
std::optional<std::string> resolve_advertise_addr(const std::optional<std::string>& configured,
                                                  const std::optional<IpAddr>& detected,
                                                  std::uint16_t port);

// `configured`: the advertise_addr setting; `listen`: the listen address. Without a configured
// address, a listen address on one specific host is that host (nothing else listens); only an
// unspecified host (0.0.0.0, ::) is looked up through the default route.
// Never throws: problems are WARN lines and give no address.
boost::asio::awaitable<std::optional<std::string>> advertise_address(
    const std::optional<std::string>& configured, const SocketAddr& listen, const Route& route);
// With Route::system().
boost::asio::awaitable<std::optional<std::string>> advertise_address(
    const std::optional<std::string>& configured, const SocketAddr& listen);

}  // namespace vorn::net
