// IPv4 prefixes of the node's address plan: a network address with all host bits zero and a
// prefix length of at most 32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"

namespace vorn::net {

// The address manager's error; only the subnet refusal exists so far.
class IpamError : public Error {
 public:
  enum class Kind { InvalidSubnet };
  // "invalid subnet '<subnet>': <reason>"
  static IpamError invalid_subnet(std::string_view subnet, std::string_view reason);
  Kind kind() const noexcept { return kind_; }

 private:
  IpamError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

class SubnetV4 {
 public:
  // Refuses a prefix length above 32 and set host bits.
  static tl::expected<SubnetV4, IpamError> create(core::Ipv4Addr addr, std::uint8_t prefix_len);
  // "a.b.c.d/len"; the length may carry a leading "+".
  static tl::expected<SubnetV4, IpamError> parse(std::string_view text);

  core::Ipv4Addr addr() const { return addr_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  // The network address plus one.
  core::Ipv4Addr gateway() const;
  std::string to_string() const;
  friend bool operator==(const SubnetV4&, const SubnetV4&) = default;

 private:
  SubnetV4(core::Ipv4Addr addr, std::uint8_t prefix_len) : addr_(addr), prefix_len_(prefix_len) {}
  core::Ipv4Addr addr_;
  std::uint8_t prefix_len_ = 0;
};

}  // namespace vorn::net
