#include "vorn-overlay/dns/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

namespace vorn::overlay::dns {

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  const std::string copy(text);  // inet_pton wants a terminated string
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  boost::asio::ip::address_v4::bytes_type v4{};
  if (::inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) {
    return IpAddress(boost::asio::ip::address_v4(v4));
  }
  boost::asio::ip::address_v6::bytes_type v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) {
    return IpAddress(boost::asio::ip::address_v6(v6));
  }
  return std::nullopt;
}

}  // namespace vorn::overlay::dns
