// IPv4 networks (address and prefix length, with the arithmetic the allocators, the overlay and
// the node's address plan need) and six-byte MAC addresses with their colon-separated text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-core/error.hpp"

namespace vorn::core {

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};

  static constexpr Ipv4Addr from_u32(std::uint32_t v) {
    return Ipv4Addr{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
  }
  constexpr std::uint32_t to_u32() const {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
           (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
  }
  // Strict dotted quad: four decimal numbers 0-255 of one to three digits, no leading zero on a
  // number of more than one digit, nothing around it.
  static std::optional<Ipv4Addr> parse(std::string_view text);
  std::string to_string() const;

  friend auto operator<=>(const Ipv4Addr&, const Ipv4Addr&) = default;
  friend bool operator==(const Ipv4Addr&, const Ipv4Addr&) = default;
};

// An IPv4 network: the address exactly as given (host bits may be set) and a prefix length of at
// most 32. Operations apply the netmask first.
class Ipv4Cidr {
 public:
  static tl::expected<Ipv4Cidr, InvalidCidr> create(Ipv4Addr addr, std::uint8_t prefix_len);
  static tl::expected<Ipv4Cidr, InvalidCidr> parse(std::string_view text);

  Ipv4Addr addr() const { return addr_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  std::uint32_t netmask() const;
  Ipv4Addr network() const;
  Ipv4Addr broadcast() const;
  // The same prefix length with the host bits of the address cleared (0.0.0.0 for /0).
  Ipv4Cidr canonical() const { return Ipv4Cidr(network(), prefix_len_); }

  // 2^(32 - prefix_len).
  std::uint64_t size() const { return std::uint64_t{1} << (32 - prefix_len_); }
  // The network address plus n, while it stays in the network and the address space.
  std::optional<Ipv4Addr> host(std::uint32_t n) const;
  // The network address plus one; none for /31 and /32, which have no room for a gateway beside
  // a host (every network vorn makes is /30 or wider).
  std::optional<Ipv4Addr> gateway() const;
  // Whether `address` lies inside this network.
  bool contains(Ipv4Addr address) const;
  // Whether `other` lies wholly inside this network.
  bool contains_subnet(const Ipv4Cidr& other) const;

  // "a.b.c.d/len".
  std::string to_string() const;
  // "Ipv4Cidr { addr: 10.0.0.0, prefix_len: 24 }".
  std::string debug_string() const;

  friend bool operator==(const Ipv4Cidr&, const Ipv4Cidr&) = default;

 private:
  Ipv4Cidr(Ipv4Addr addr, std::uint8_t prefix_len) : addr_(addr), prefix_len_(prefix_len) {}
  Ipv4Addr addr_;
  std::uint8_t prefix_len_ = 0;
};

struct MacAddr {
  std::array<std::uint8_t, 6> bytes{};

  static tl::expected<MacAddr, InvalidMac> parse(std::string_view text);
  // "02:42:0a:00:00:05".
  std::string to_string() const;
  // "MacAddr([2, 66, 10, 0, 0, 5])".
  std::string debug_string() const;

  friend auto operator<=>(const MacAddr&, const MacAddr&) = default;
  friend bool operator==(const MacAddr&, const MacAddr&) = default;
};

// The MAC an overlay endpoint takes from its address: the locally administered prefix 02:42
// followed by the four address bytes, so a node can derive a peer's MAC without asking it.
constexpr MacAddr derived_mac(Ipv4Addr address) {
  return MacAddr{
      {0x02, 0x42, address.octets[0], address.octets[1], address.octets[2], address.octets[3]}};
}

}  // namespace vorn::core
