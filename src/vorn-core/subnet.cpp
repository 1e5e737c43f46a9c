/*
 * Derives mask, broadcast, membership and gateway of IPv4 prefixes by bit arithmetic on 32-bit
 * numbers, relying on create() to have refused set host bits.
 */
#include "vorn-core/subnet.hpp"

#include <fmt/format.h>

namespace vorn::core {

std::uint32_t subnet_mask(std::uint8_t prefix_len) {
  // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart; length 24 shifts by
  // 8 and gives 0xffffff00.
  return prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
}

std::optional<SubnetV4> SubnetV4::create(Ipv4Addr addr, std::uint8_t prefix_len) {
  if (prefix_len > 32) return std::nullopt;
  if ((addr.to_u32() & subnet_mask(prefix_len)) != addr.to_u32()) return std::nullopt;
  return SubnetV4(addr, prefix_len);
}

std::uint32_t SubnetV4::mask() const { return subnet_mask(prefix_len_); }

Ipv4Addr SubnetV4::broadcast() const { return Ipv4Addr::from_u32(addr_.to_u32() | ~mask()); }

bool SubnetV4::contains(Ipv4Addr addr) const { return (addr.to_u32() & mask()) == addr_.to_u32(); }

Ipv4Addr SubnetV4::gateway() const {
  const std::uint32_t net = addr_.to_u32();
  if (net == 0xffffffffU) return addr_;
  const auto next = Ipv4Addr::from_u32(net + 1);
  return contains(next) ? next : addr_;
}

std::string SubnetV4::to_string() const {
  return fmt::format("{}/{}", addr_.to_string(), prefix_len_);
}

}  // namespace vorn::core
