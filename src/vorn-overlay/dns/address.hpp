// IP address texts as the overlay's files and records hold them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace vorn::overlay::dns {

using IpAddress = boost::asio::ip::address;

// A dotted-quad IPv4 address or an IPv6 address in its standard text form, through inet_pton:
// no zone suffix ("fe80::1%em0" is refused, which Asio's own parser would accept), no brackets,
// no port.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace vorn::overlay::dns
