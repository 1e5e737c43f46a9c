// What the network allocator can refuse. Every refusal is a value recorded against the object it
// concerns (an allocation pass goes on with the other objects), and its display text is written
// for the operator: it names the object, the number or address in question and, where there is
// one, the remedy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vorn-core/endpoint.hpp"
#include "vorn-core/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::orchestrator::allocator {

// Why one claim or allocation in a numbering space failed.
struct SpaceError {
  enum class Kind { Held, Exhausted, OutOfRange, Reserved };
  Kind kind = Kind::Exhausted;
  std::string holder;  // the other owner, for Held only

  static SpaceError held(std::string holder) { return {Kind::Held, std::move(holder)}; }
  static SpaceError exhausted() { return {Kind::Exhausted, {}}; }
  static SpaceError out_of_range() { return {Kind::OutOfRange, {}}; }
  static SpaceError reserved() { return {Kind::Reserved, {}}; }
  bool operator==(const SpaceError&) const = default;
};

namespace alloc_errors {

struct PoolUnusable {
  std::string pool;
  std::string reason;
  bool operator==(const PoolUnusable&) const = default;
};
struct SubnetSizeUnusable {
  std::uint8_t size = 0;
  bool operator==(const SubnetSizeUnusable&) const = default;
};
struct PoolExhausted {
  std::uint8_t size = 0;
  std::string pools;
  std::string network_name;
  core::Id network;
  bool operator==(const PoolExhausted&) const = default;
};
struct SubnetOverlap {
  std::string subnet;
  std::string network_name;
  core::Id network;
  core::Id other;
  bool operator==(const SubnetOverlap&) const = default;
};
struct Network {
  std::string network_name;
  core::Id network;
  std::string reason;
  bool operator==(const Network&) const = default;
};
struct VniHeld {
  std::uint32_t vni = 0;
  std::string network_name;
  core::Id network;
  core::Id holder;
  bool operator==(const VniHeld&) const = default;
};
struct VnisExhausted {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::string network_name;
  core::Id network;
  bool operator==(const VnisExhausted&) const = default;
};
struct VxlanPortHeld {
  std::uint16_t port = 0;
  std::string network_name;
  core::Id network;
  core::Id holder;
  bool operator==(const VxlanPortHeld&) const = default;
};
struct VxlanPortsExhausted {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::string network_name;
  core::Id network;
  bool operator==(const VxlanPortsExhausted&) const = default;
};
struct SecondIngress {
  std::string network_name;
  core::Id network;
  core::Id ingress;
  bool operator==(const SecondIngress&) const = default;
};
struct UnknownNetwork {
  core::Id task;
  std::string service_name;
  std::string network;  // as the task names it
  bool operator==(const UnknownNetwork&) const = default;
};
struct SubnetFull {
  std::string subnet;
  std::string network_name;
  std::uint64_t usable = 0;
  core::Id task;
  bool operator==(const SubnetFull&) const = default;
};
struct GatewaySubnetFull {
  std::string subnet;
  std::string network_name;
  std::uint64_t usable = 0;
  core::Id node;
  bool operator==(const GatewaySubnetFull&) const = default;
};
struct GatewayUnreclaimable {
  std::string address;
  core::Id node;
  std::string network_name;
  std::string reason;
  bool operator==(const GatewayUnreclaimable&) const = default;
};
struct AddressUnreclaimable {
  std::string address;
  core::Id task;
  std::string network_name;
  std::string reason;
  bool operator==(const AddressUnreclaimable&) const = default;
};
struct PortInUse {
  std::uint16_t port = 0;
  core::PortProtocol protocol = core::PortProtocol::Tcp;
  std::string service_name;
  core::Id service;
  core::Id holder;
  bool operator==(const PortInUse&) const = default;
};
struct DuplicatePort {
  std::string service_name;
  core::Id service;
  std::uint16_t port = 0;
  core::PortProtocol protocol = core::PortProtocol::Tcp;
  bool operator==(const DuplicatePort&) const = default;
};
struct IngressPortsExhausted {
  core::PortProtocol protocol = core::PortProtocol::Tcp;
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::string service_name;
  core::Id service;
  bool operator==(const IngressPortsExhausted&) const = default;
};

}  // namespace alloc_errors

// The variant's alternatives in declaration order; `AllocError::kind` names the one held.
enum class AllocErrorKind {
  PoolUnusable,
  SubnetSizeUnusable,
  PoolExhausted,
  SubnetOverlap,
  Network,
  VniHeld,
  VnisExhausted,
  VxlanPortHeld,
  VxlanPortsExhausted,
  SecondIngress,
  UnknownNetwork,
  SubnetFull,
  GatewaySubnetFull,
  GatewayUnreclaimable,
  AddressUnreclaimable,
  PortInUse,
  DuplicatePort,
  IngressPortsExhausted,
};

class AllocError {
 public:
  using Variant =
      std::variant<alloc_errors::PoolUnusable, alloc_errors::SubnetSizeUnusable,
                   alloc_errors::PoolExhausted, alloc_errors::SubnetOverlap, alloc_errors::Network,
                   alloc_errors::VniHeld, alloc_errors::VnisExhausted, alloc_errors::VxlanPortHeld,
                   alloc_errors::VxlanPortsExhausted, alloc_errors::SecondIngress,
                   alloc_errors::UnknownNetwork, alloc_errors::SubnetFull,
                   alloc_errors::GatewaySubnetFull, alloc_errors::GatewayUnreclaimable,
                   alloc_errors::AddressUnreclaimable, alloc_errors::PortInUse,
                   alloc_errors::DuplicatePort, alloc_errors::IngressPortsExhausted>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> AllocError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: every variant converts

  // A network whose stored or requested CIDR does not parse: the reason is what was being read
  // ("requested subnet", "recorded subnet", ...) and the parse error joined by ": ".
  static AllocError bad_cidr(std::string network_name, core::Id network, std::string_view what,
                             const core::InvalidCidr& error);

  AllocErrorKind kind() const { return static_cast<AllocErrorKind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  // The operator-facing text.
  std::string to_string() const;

  bool operator==(const AllocError&) const = default;

 private:
  Variant value_;
};

// One failure recorded by a pass: the object (its kind, id, name for the log and the version the
// pass read) and what was refused.
struct Failure {
  core::ObjectKind kind = core::ObjectKind::Network;
  std::string id;
  std::string name;
  std::uint64_t version = 0;
  AllocError error;
  bool operator==(const Failure&) const = default;
};

}  // namespace vorn::orchestrator::allocator
