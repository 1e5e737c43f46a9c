#include "vorn-net/subnet.hpp"

#include <fmt/format.h>

namespace vorn::net {

IpamError IpamError::invalid_subnet(std::string_view subnet, std::string_view reason) {
  IpamError e(Kind::InvalidSubnet, fmt::format("invalid subnet '{}': {}", subnet, reason));
  e.subnet_ = subnet;
  e.reason_ = reason;
  return e;
}

IpamError IpamError::invalid_network_name(std::string_view name) {
  IpamError e(Kind::InvalidNetworkName,
              fmt::format("invalid network name '{}': only [a-z0-9._-] (max 64 chars, no leading "
                          "dot) are allowed",
                          name));
  e.network_ = name;
  return e;
}

IpamError IpamError::pool_exhausted(const SubnetV4& pool, std::uint32_t capacity,
                                    std::uint8_t prefix, std::string_view network) {
  IpamError e(Kind::PoolExhausted,
              fmt::format("local bridge pool {} exhausted: all {} /{} subnets are in use, cannot "
                          "create network '{}'",
                          pool.to_string(), capacity, prefix, network));
  e.subnet_ = pool.to_string();
  e.capacity_ = capacity;
  e.prefix_ = prefix;
  e.network_ = network;
  return e;
}

IpamError IpamError::subnet_exhausted(const SubnetV4& subnet, std::string_view network,
                                      std::uint32_t capacity, std::string_view task_id) {
  IpamError e(Kind::SubnetExhausted,
              fmt::format("subnet {} of network '{}' exhausted: all {} host addresses are "
                          "allocated, cannot allocate for task {}",
                          subnet.to_string(), network, capacity, task_id));
  e.subnet_ = subnet.to_string();
  e.network_ = network;
  e.capacity_ = capacity;
  e.task_id_ = task_id;
  return e;
}

IpamError IpamError::corrupt(const std::filesystem::path& file, std::string_view reason) {
  IpamError e(Kind::Corrupt, fmt::format("corrupt IPAM state file {}: {}", file.string(), reason));
  e.path_ = file;
  e.reason_ = reason;
  return e;
}

IpamError IpamError::io(const std::filesystem::path& path, std::error_code source) {
  IpamError e(Kind::Io, fmt::format("IPAM I/O on {}: {} (os error {})", path.string(),
                                    source.message(), source.value()));
  e.path_ = path;
  e.source_ = source;
  return e;
}

std::string IpamError::debug() const {
  switch (kind_) {
    case Kind::InvalidSubnet:
      return fmt::format("InvalidSubnet {{ subnet: {:?}, reason: {:?} }}", subnet_, reason_);
    case Kind::InvalidNetworkName:
      return fmt::format("InvalidNetworkName {{ name: {:?} }}", network_);
    case Kind::PoolExhausted:
      return fmt::format("PoolExhausted {{ pool: {}, capacity: {}, prefix: {}, network: {:?} }}",
                         subnet_, capacity_, prefix_, network_);
    case Kind::SubnetExhausted:
      return fmt::format(
          "SubnetExhausted {{ subnet: {}, network: {:?}, capacity: {}, task_id: {:?} }}", subnet_,
          network_, capacity_, task_id_);
    case Kind::Corrupt:
      return fmt::format("Corrupt {{ file: {:?}, reason: {:?} }}", path_.string(), reason_);
    case Kind::Io:
      return fmt::format("Io {{ path: {:?}, source: Os {{ code: {}, message: {:?} }} }}",
                         path_.string(), source_.value(), source_.message());
  }
  return {};
}

namespace {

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
  const std::uint32_t masked = addr.to_u32() & core::subnet_mask(prefix_len);
  if (masked != addr.to_u32()) {
    return tl::unexpected(
        IpamError::invalid_subnet(text, fmt::format("host bits set (network address is {})",
                                                    core::Ipv4Addr::from_u32(masked).to_string())));
  }
  return SubnetV4(*core::SubnetV4::create(addr, prefix_len));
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
  const std::uint32_t masked = addr->to_u32() & core::subnet_mask(static_cast<std::uint8_t>(*len));
  if (masked != addr->to_u32()) {
    return tl::unexpected(
        IpamError::invalid_subnet(text, fmt::format("host bits set (network address is {})",
                                                    core::Ipv4Addr::from_u32(masked).to_string())));
  }
  return SubnetV4(*core::SubnetV4::create(*addr, static_cast<std::uint8_t>(*len)));
}

}  // namespace vorn::net
