// IPv4 prefixes of the node's address plan: a network address with all host bits zero and a
// prefix length of at most 32. (The address manager reads them from text, with its own errors.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorn-core/net.hpp"

namespace vorn::core {

class SubnetV4 {
 public:
  // None for a prefix length above 32 or set host bits.
  static std::optional<SubnetV4> create(Ipv4Addr addr, std::uint8_t prefix_len);

  Ipv4Addr addr() const { return addr_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  std::uint32_t mask() const;
  Ipv4Addr broadcast() const;
  bool contains(Ipv4Addr addr) const;
  // The network address plus one; a /32 (and 255.255.255.255) is its own gateway.
  Ipv4Addr gateway() const;
  std::string to_string() const;
  friend bool operator==(const SubnetV4&, const SubnetV4&) = default;

 private:
  SubnetV4(Ipv4Addr addr, std::uint8_t prefix_len) : addr_(addr), prefix_len_(prefix_len) {}
  Ipv4Addr addr_;
  std::uint8_t prefix_len_ = 0;
};

// The mask of a prefix length of at most 32.
std::uint32_t subnet_mask(std::uint8_t prefix_len);

}  // namespace vorn::core
