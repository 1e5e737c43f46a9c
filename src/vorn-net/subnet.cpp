#include "vorn-net/subnet.hpp"

#include <fmt/format.h>

namespace vorn::net {

IpamError IpamError::invalid_subnet(std::string_view subnet, std::string_view reason) {
  return IpamError(Kind::InvalidSubnet, fmt::format("invalid subnet '{}': {}", subnet, reason));
}

namespace {

std::uint32_t mask_of(std::uint8_t prefix_len) {
  return prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
}

// A decimal number of 0 to 255 with an optional leading "+".
std::optional<unsigned> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

}  // namespace

tl::expected<SubnetV4, IpamError> SubnetV4::create(core::Ipv4Addr addr, std::uint8_t prefix_len) {
  const std::string text = fmt::format("{}/{}", addr.to_string(), prefix_len);
  if (prefix_len > 32)
    return tl::unexpected(IpamError::invalid_subnet(text, "prefix length exceeds 32"));
  const std::uint32_t masked = addr.to_u32() & mask_of(prefix_len);
  if (masked != addr.to_u32()) {
    return tl::unexpected(
        IpamError::invalid_subnet(text, fmt::format("host bits set (network address is {})",
                                                    core::Ipv4Addr::from_u32(masked).to_string())));
  }
  return SubnetV4(addr, prefix_len);
}

tl::expected<SubnetV4, IpamError> SubnetV4::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return tl::unexpected(IpamError::invalid_subnet(text, "expected CIDR form a.b.c.d/len"));
  }
  const auto addr = core::Ipv4Addr::parse(text.substr(0, slash));
  if (!addr) return tl::unexpected(IpamError::invalid_subnet(text, "invalid IPv4 address"));
  const auto len = parse_u8(text.substr(slash + 1));
  if (!len) return tl::unexpected(IpamError::invalid_subnet(text, "invalid prefix length"));
  if (*len > 32) return tl::unexpected(IpamError::invalid_subnet(text, "prefix length exceeds 32"));
  const std::uint32_t masked = addr->to_u32() & mask_of(static_cast<std::uint8_t>(*len));
  if (masked != addr->to_u32()) {
    return tl::unexpected(
        IpamError::invalid_subnet(text, fmt::format("host bits set (network address is {})",
                                                    core::Ipv4Addr::from_u32(masked).to_string())));
  }
  return SubnetV4(*addr, static_cast<std::uint8_t>(*len));
}

core::Ipv4Addr SubnetV4::gateway() const { return core::Ipv4Addr::from_u32(addr_.to_u32() + 1); }

std::string SubnetV4::to_string() const {
  return fmt::format("{}/{}", addr_.to_string(), prefix_len_);
}

}  // namespace vorn::net
