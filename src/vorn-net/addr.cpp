/*
 * Converts addresses between text and a fixed 16-byte form, in network byte order for both
 * families. A socket address is split at its last colon, and each part goes to a parser that
 * refuses it by returning nothing. IPv6 hosts need brackets and IPv4 hosts must have none.
 */
#include "vorn-net/addr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "vorn-core/net.hpp"

namespace vorn::net {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  IpAddr ip;
  if (const auto v4 = core::Ipv4Addr::parse(text)) {
    // Fills the first four bytes and leaves the other twelve at zero, so comparing whole arrays
    // works for IPv4 too.
    std::copy(v4->octets.begin(), v4->octets.end(), ip.bytes_.begin());
    return ip;
  }
  // inet_pton accepts exactly the numeric IPv6 forms (with an embedded dotted quad allowed).
  if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string buffer(text);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, buffer.c_str(), &addr) != 1) return std::nullopt;
  ip.v6_ = true;
  std::memcpy(ip.bytes_.data(), &addr, 16);
  return ip;
}

std::string IpAddr::to_string() const {
  if (!v6_) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  char buffer[INET6_ADDRSTRLEN] = {};
  in6_addr addr{};
  std::memcpy(&addr, bytes_.data(), 16);
  ::inet_ntop(AF_INET6, &addr, buffer, sizeof buffer);
  return buffer;
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits reach at most 99999, so the sum can't overflow before the range test. Leading
  // zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // In "[::1]:80" the last colon is the one before the port. In "[::1]" it lies inside the
  // brackets, and the port text "1]" is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    const auto ip = IpAddr::parse(host.substr(1, host.size() - 2));
    if (!ip || !ip->is_v6()) return std::nullopt;
    return SocketAddr(*ip, *port);
  }
  const auto ip = IpAddr::parse(host);
  // "::1:80" ends up here with host "::1" and is refused, since without brackets the port can't be
  // told from the address.
  if (!ip || ip->is_v6()) return std::nullopt;
  return SocketAddr(*ip, *port);
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v6()) return fmt::format("[{}]:{}", ip_.to_string(), port_);
  return fmt::format("{}:{}", ip_.to_string(), port_);
}

}  // namespace vorn::net
