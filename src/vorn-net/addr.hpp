// IP addresses and socket addresses in their numeric text forms, as the daemon's settings and
// the cluster addresses use them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::net {

class IpAddr {
 public:
  // An IPv4 dotted quad or an IPv6 address without brackets; nothing around it.
  static std::optional<IpAddr> parse(std::string_view text);
  bool is_v6() const { return v6_; }
  // Dotted quad, or the compressed IPv6 form without brackets.
  std::string to_string() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

class SocketAddr {
 public:
  // "a.b.c.d:port" or "[v6]:port"; no host names, no white space.
  static std::optional<SocketAddr> parse(std::string_view text);
  SocketAddr(IpAddr ip, std::uint16_t port) : ip_(ip), port_(port) {}
  const IpAddr& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::net
