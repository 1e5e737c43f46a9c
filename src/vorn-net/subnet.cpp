/*
 * Builds the address manager's errors and makes subnets that are proven to be network addresses.
 * Both ways to a subnet, from parts and from text, first let `core::Ipv4Cidr` judge the form and
 * then pass through the same host-bit check. A refusal comes back as a value in `tl::expected` and
 * is not thrown. Each error factory formats the message once and also stores the parts, from which
 * `debug` later prints a second form.
 */
#include "vorn-net/subnet.hpp"

#include <fmt/format.h>

namespace vorn::net {

IpamError IpamError::invalid_subnet(std::string_view subnet, std::string_view reason) {
  IpamError e(Kind::InvalidSubnet, fmt::format("invalid subnet '{}': {}", subnet, reason));
  e.subnet_ = subnet;
  e.reason_ = reason;
  return e;
}

// Only words the refusal; the name is not checked here.
IpamError IpamError::invalid_network_name(std::string_view name) {
  IpamError e(Kind::InvalidNetworkName,
              fmt::format("invalid network name '{}': only [a-z0-9._-] (max 64 chars, no leading "
                          "dot) are allowed",
                          name));
  e.network_ = name;
  return e;
}

// `capacity` counts subnets of length `prefix` in the pool, whereas in `subnet_exhausted` it
// counts host addresses.
IpamError IpamError::pool_exhausted(const core::Ipv4Cidr& pool, std::uint32_t capacity,
                                    std::uint8_t prefix, std::string_view network) {
  IpamError e(Kind::PoolExhausted,
              fmt::format("local bridge pool {} exhausted: all {} /{} subnets are in use, cannot "
                          "create network '{}'",
                          pool.to_string(), capacity, prefix, network));
  // The pool shares the field of the subnet, so `subnet()` answers for both kinds.
  e.subnet_ = pool.to_string();
  e.capacity_ = capacity;
  e.prefix_ = prefix;
  e.network_ = network;
  return e;
}

IpamError IpamError::subnet_exhausted(const core::Ipv4Cidr& subnet, std::string_view network,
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

// Keeps the error code itself next to its text, so that callers can compare it and `debug` can
// print its number.
IpamError IpamError::io(const std::filesystem::path& path, std::error_code source) {
  IpamError e(Kind::Io, fmt::format("IPAM I/O on {}: {} (os error {})", path.string(),
                                    source.message(), source.value()));
  e.path_ = path;
  e.source_ = source;
  return e;
}

// Reads only the fields that the factory of this kind has set; a new field in a factory needs its
// place here as well. Free text is printed with `{:?}`, which quotes and escapes it, while pools
// and subnets are printed bare.
std::string IpamError::debug() const {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new kind. The empty return after the switch is there for values outside the enumeration.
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

// The prefix as given when it has no host bits set; `text` names it in the refusal.
tl::expected<core::Ipv4Cidr, IpamError> network_only(const core::Ipv4Cidr& cidr,
                                                     std::string_view text) {
  const core::Ipv4Cidr network = cidr.canonical();
  if (network == cidr) return network;
  return tl::unexpected(IpamError::invalid_subnet(
      text, fmt::format("host bits set (network address is {})", network.addr().to_string())));
}

}  // namespace

tl::expected<core::Ipv4Cidr, IpamError> make_subnet(core::Ipv4Addr addr, std::uint8_t prefix_len) {
  const std::string text = fmt::format("{}/{}", addr.to_string(), prefix_len);
  const auto cidr = core::Ipv4Cidr::create(addr, prefix_len);
  if (!cidr) return tl::unexpected(IpamError::invalid_subnet(text, cidr.error().reason()));
  return network_only(*cidr, text);
}

tl::expected<core::Ipv4Cidr, IpamError> parse_subnet(std::string_view text) {
  const auto cidr = core::Ipv4Cidr::parse(text);
  if (!cidr) return tl::unexpected(IpamError::invalid_subnet(text, cidr.error().reason()));
  // Passes on the caller's own text, so the error quotes the input as it was written.
  return network_only(*cidr, text);
}

}  // namespace vorn::net
