// The prefixes of the node's address plan (`core::Ipv4Cidr` networks: all host bits zero) made
// from parts or text with the address manager's errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"

namespace vorn::net {

// The address manager's error: one kind per cause, each with the fields its text is made of.
class IpamError : public Error {
 public:
  enum class Kind {
    InvalidSubnet,
    InvalidNetworkName,
    PoolExhausted,
    SubnetExhausted,
    Corrupt,
    Io
  };
  // "invalid subnet '<subnet>': <reason>"
  static IpamError invalid_subnet(std::string_view subnet, std::string_view reason);
  static IpamError invalid_network_name(std::string_view name);
  static IpamError pool_exhausted(const core::Ipv4Cidr& pool, std::uint32_t capacity,
                                  std::uint8_t prefix, std::string_view network);
  static IpamError subnet_exhausted(const core::Ipv4Cidr& subnet, std::string_view network,
                                    std::uint32_t capacity, std::string_view task_id);
  static IpamError corrupt(const std::filesystem::path& file, std::string_view reason);
  static IpamError io(const std::filesystem::path& path, std::error_code source);

  Kind kind() const noexcept { return kind_; }
  // The subnet or pool text (InvalidSubnet, PoolExhausted, SubnetExhausted).
  const std::string& subnet() const noexcept { return subnet_; }
  // InvalidSubnet and Corrupt.
  const std::string& reason() const noexcept { return reason_; }
  // The network name (InvalidNetworkName, PoolExhausted, SubnetExhausted).
  const std::string& network() const noexcept { return network_; }
  const std::string& task_id() const noexcept { return task_id_; }
  std::uint32_t capacity() const noexcept { return capacity_; }
  std::uint8_t prefix() const noexcept { return prefix_; }
  // The file of Corrupt, the path of Io.
  const std::filesystem::path& path() const noexcept { return path_; }
  std::error_code source() const noexcept { return source_; }
  // The kind and its fields in their fixed order, e.g. `Corrupt { file: "a.json", reason: "x" }`.
  std::string debug() const;

 private:
  IpamError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::string subnet_;
  std::string reason_;
  std::string network_;
  std::string task_id_;
  std::uint32_t capacity_ = 0;
  std::uint8_t prefix_ = 0;
  std::filesystem::path path_;
  std::error_code source_;
};

// Refuses a prefix length above 32 and set host bits.
tl::expected<core::Ipv4Cidr, IpamError> make_subnet(core::Ipv4Addr addr, std::uint8_t prefix_len);
// "a.b.c.d/len"; the length may carry a leading "+". Refuses what `make_subnet` refuses.
tl::expected<core::Ipv4Cidr, IpamError> parse_subnet(std::string_view text);

}  // namespace vorn::net
