// The vocabulary of the cluster store: object kinds, objects of any kind, the actions of a
// transaction, the claims it makes, the proposal that carries both, and the events the store
// publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/network.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"

namespace vorn::core {

enum class ObjectKind { Cluster, Node, Service, Task, Network, Secret, Config };
constexpr auto enum_table(rec::tag<ObjectKind>) {
  using K = ObjectKind;
  return rec::enum_names<K>("ObjectKind", {{K::Cluster, "cluster", "Cluster"},
                                           {K::Node, "node", "Node"},
                                           {K::Service, "service", "Service"},
                                           {K::Task, "task", "Task"},
                                           {K::Network, "network", "Network"},
                                           {K::Secret, "secret", "Secret"},
                                           {K::Config, "config", "Config"}});
}
constexpr std::string_view to_string(ObjectKind k) { return rec::enum_name(k); }

// One object tagged by its kind (the variant's index is the kind's position).
struct StoreObject {
  std::variant<Cluster, Node, Service, Task, Network, Secret, Config> value;

  ObjectKind kind() const { return static_cast<ObjectKind>(value.index()); }
  const Id& id() const;
  const Meta& meta() const;
  Meta& meta();

  bool operator==(const StoreObject&) const = default;
};

struct CreateAction {
  StoreObject object;
  bool operator==(const CreateAction&) const = default;
};
// The new state of an existing object; its meta holds the version the writer read.
struct UpdateAction {
  StoreObject object;
  bool operator==(const UpdateAction&) const = default;
};
struct RemoveAction {
  ObjectKind kind = ObjectKind::Cluster;
  Id id;
  bool operator==(const RemoveAction&) const = default;
};

struct StoreAction {
  using Create = CreateAction;
  using Update = UpdateAction;
  using Remove = RemoveAction;

  std::variant<Create, Update, Remove> value;

  static StoreAction create(StoreObject o) { return {Create{std::move(o)}}; }
  static StoreAction update(StoreObject o) { return {Update{std::move(o)}}; }
  static StoreAction remove(ObjectKind kind, Id id) { return {Remove{kind, std::move(id)}}; }

  bool operator==(const StoreAction&) const = default;
};
constexpr auto fields(rec::tag<StoreAction::Remove>) {
  using T = StoreAction::Remove;
  return rec::record("Remove", rec::field("kind", &T::kind), rec::field("id", &T::id));
}

// What a claim is on: a name among the objects of the owner's kind, a port the routing mesh
// publishes (services hold them), or an overlay subnet (networks hold them).
enum class ClaimKind { Name, IngressPort, Subnet };
constexpr auto enum_table(rec::tag<ClaimKind>) {
  using K = ClaimKind;
  return rec::enum_names<K>("ClaimKind", {{K::Name, "name", "Name"},
                                          {K::IngressPort, "ingress_port", "IngressPort"},
                                          {K::Subnet, "subnet", "Subnet"}});
}

// A claim a transaction makes for an object it writes, its owner. The store checks every claim
// where the transaction commits, against the objects as they stand before the transaction's
// actions, and refuses the whole transaction when an object other than the owner holds one: of
// two writers that both found a name free in their own view, only the first to commit gets it.
struct StoreClaim {
  ClaimKind kind = ClaimKind::Name;
  ObjectKind owner_kind = ObjectKind::Service;
  Id owner;
  // A name claim's name; a subnet claim's subnet in canonical CIDR form; empty for a port.
  std::string value;
  // A port claim's published port (never 0) and protocol.
  std::uint16_t port = 0;
  PortProtocol protocol = PortProtocol::Tcp;

  static StoreClaim name(ObjectKind kind, Id owner, std::string name);
  static StoreClaim ingress_port(Id service, std::uint16_t port, PortProtocol protocol);
  static StoreClaim subnet(Id network, const Ipv4Cidr& subnet);

  // What is claimed, as a refusal names it: name "web", ingress port 8080/tcp, subnet
  // 10.0.1.0/24.
  std::string subject() const;
  bool operator==(const StoreClaim&) const = default;
};
constexpr auto fields(rec::tag<StoreClaim>) {
  using T = StoreClaim;
  return rec::record("StoreClaim", rec::field("kind", &T::kind),
                     rec::field("owner_kind", &T::owner_kind), rec::field("owner", &T::owner),
                     rec::field("value", &T::value), rec::field("port", &T::port),
                     rec::field("protocol", &T::protocol));
}

// One store transaction: the actions in the order the store applies them, and the claims it
// makes for the objects it writes.
struct Proposal {
  std::vector<StoreAction> actions;
  // Written only when there are some: a proposal without claims keeps the encoding proposals had
  // before there were claims, and one read without the key has none.
  std::vector<StoreClaim> claims = {};
  bool operator==(const Proposal&) const = default;
};
constexpr auto fields(rec::tag<Proposal>) {
  using T = Proposal;
  return rec::record("Proposal", rec::field("actions", &T::actions),
                     rec::field("claims", &T::claims).default_when_missing());
}

// What the store publishes for an applied transaction: one event per action in order, then one
// Applied. Events never leave the process.
struct CreatedEvent {
  StoreObject object;
  bool operator==(const CreatedEvent&) const = default;
};
struct UpdatedEvent {
  StoreObject object;
  std::optional<StoreObject> previous;
  bool operator==(const UpdatedEvent&) const = default;
};
struct RemovedEvent {
  ObjectKind kind = ObjectKind::Cluster;
  Id id;
  bool operator==(const RemovedEvent&) const = default;
};
struct AppliedEvent {
  std::uint64_t version = 0;
  bool operator==(const AppliedEvent&) const = default;
};

struct StoreEvent {
  using Created = CreatedEvent;
  using Updated = UpdatedEvent;
  using Removed = RemovedEvent;
  using Applied = AppliedEvent;

  std::variant<Created, Updated, Removed, Applied> value;
  bool operator==(const StoreEvent&) const = default;
};

}  // namespace vorn::core

namespace vorn::cbor {
template <>
struct Codec<core::StoreObject> {
  static constexpr bool custom = true;
  static void write(Writer& w, const core::StoreObject& object);
  static core::StoreObject read(Reader& r);
  static std::string expecting() { return "enum StoreObject"; }
};

template <>
struct Codec<core::StoreAction> {
  static constexpr bool custom = true;
  static void write(Writer& w, const core::StoreAction& action);
  static core::StoreAction read(Reader& r);
  static std::string expecting() { return "enum StoreAction"; }
};

// The record's table, but the claims key is left out when there are none.
template <>
struct Codec<core::Proposal> {
  static constexpr bool custom = true;
  static void write(Writer& w, const core::Proposal& proposal);
  static core::Proposal read(Reader& r);
  static std::string expecting() { return "struct Proposal"; }
};
}  // namespace vorn::cbor

namespace vorn::rec {
template <>
struct Debug<core::StoreObject> {
  static constexpr bool custom = true;
  static void append(std::string& out, const core::StoreObject& object);
};
template <>
struct Debug<core::StoreAction> {
  static constexpr bool custom = true;
  static void append(std::string& out, const core::StoreAction& action);
};
}  // namespace vorn::rec

VORN_CBOR_EXTERN(vorn::core::StoreAction::Remove);
VORN_CBOR_EXTERN(vorn::core::StoreClaim);
VORN_CBOR_EXTERN(vorn::core::Proposal);
