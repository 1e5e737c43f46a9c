// The vocabulary of the cluster store: object kinds, objects of any kind, the actions of a
// transaction, the proposal that carries a transaction, and the events the store publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"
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

// One store transaction: the actions in the order the store applies them.
struct Proposal {
  std::vector<StoreAction> actions;
  bool operator==(const Proposal&) const = default;
};
constexpr auto fields(rec::tag<Proposal>) {
  using T = Proposal;
  return rec::record("Proposal", rec::field("actions", &T::actions));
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
VORN_CBOR_EXTERN(vorn::core::Proposal);
