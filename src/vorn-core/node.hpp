// Node records: the store object of one host, its specification, description, status and
// manager status, and the Platform and Resources records that task specifications embed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"

namespace vorn::core {

enum class NodeRole { Worker, Manager };
// The tag parameter carries nothing but the type. It lets one enum_table overload exist per
// enumeration, and argument-dependent lookup can reach this one because the template argument
// brings in namespace vorn::core. Each row pairs a value with its CBOR name and its debug name:
// Manager is written `manager` and printed `Manager`, and the reader refuses the printed form.
constexpr auto enum_table(rec::tag<NodeRole>) {
  return rec::enum_names<NodeRole>("NodeRole", {{NodeRole::Worker, "worker", "Worker"},
                                                {NodeRole::Manager, "manager", "Manager"}});
}

enum class Availability { Active, Pause, Drain };
constexpr auto enum_table(rec::tag<Availability>) {
  return rec::enum_names<Availability>("Availability", {{Availability::Active, "active", "Active"},
                                                        {Availability::Pause, "pause", "Pause"},
                                                        {Availability::Drain, "drain", "Drain"}});
}

enum class NodeState { Unknown, Down, Ready, Disconnected };
// Row order shows in the reader's error text, which lists the accepted names from `unknown` to
// `disconnected`.
constexpr auto enum_table(rec::tag<NodeState>) {
  return rec::enum_names<NodeState>("NodeState",
                                    {{NodeState::Unknown, "unknown", "Unknown"},
                                     {NodeState::Down, "down", "Down"},
                                     {NodeState::Ready, "ready", "Ready"},
                                     {NodeState::Disconnected, "disconnected", "Disconnected"}});
}

enum class Reachability { Unknown, Unreachable, Reachable };
constexpr auto enum_table(rec::tag<Reachability>) {
  return rec::enum_names<Reachability>("Reachability",
                                       {{Reachability::Unknown, "unknown", "Unknown"},
                                        {Reachability::Unreachable, "unreachable", "Unreachable"},
                                        {Reachability::Reachable, "reachable", "Reachable"}});
}

enum class CertificateStatus { Unknown, Pending, Issued, Rotate };
constexpr auto enum_table(rec::tag<CertificateStatus>) {
  return rec::enum_names<CertificateStatus>("CertificateStatus",
                                            {{CertificateStatus::Unknown, "unknown", "Unknown"},
                                             {CertificateStatus::Pending, "pending", "Pending"},
                                             {CertificateStatus::Issued, "issued", "Issued"},
                                             {CertificateStatus::Rotate, "rotate", "Rotate"}});
}

// The position plus one, as the dispatcher's node envelope carries role and availability.
constexpr int envelope_code(NodeRole r) { return static_cast<int>(r) + 1; }
// Depends on declaration order: Active gives 1, Pause 2 and Drain 3, so no enumerator maps to 0.
// One inserted before the end would shift the codes behind it.
constexpr int envelope_code(Availability a) { return static_cast<int>(a) + 1; }

struct Platform {
  std::string os;
  std::string arch;
  bool operator==(const Platform&) const = default;
};
// The order of this table is the order in which keys are written and in which missing required
// keys are looked for, so swapping two entries changes the encoded bytes. On reading, keys may
// arrive in any order.
constexpr auto fields(rec::tag<Platform>) {
  using T = Platform;
  return rec::record("Platform", rec::field("os", &T::os), rec::field("arch", &T::arch));
}

struct Resources {
  // Signed, so a negative amount survives a round trip. Two CPUs are 2000000000, half a CPU is
  // 500000000.
  std::int64_t nano_cpus = 0;  // billionths of a CPU
  std::int64_t memory_bytes = 0;
  bool operator==(const Resources&) const = default;
};
constexpr auto fields(rec::tag<Resources>) {
  using T = Resources;
  return rec::record("Resources", rec::field("nano_cpus", &T::nano_cpus),
                     rec::field("memory_bytes", &T::memory_bytes));
}

struct NodeSpec {
  // Unset is written as null; null and a missing key both read back as unset.
  std::optional<std::string> name;
  Labels labels;
  NodeRole role = NodeRole::Worker;
  Availability availability = Availability::Active;
  bool operator==(const NodeSpec&) const = default;
};
constexpr auto fields(rec::tag<NodeSpec>) {
  using T = NodeSpec;
  return rec::record("NodeSpec", rec::field("name", &T::name), rec::field("labels", &T::labels),
                     rec::field("role", &T::role), rec::field("availability", &T::availability));
}

struct EngineDescription {
  std::string version;
  Labels labels;
  bool operator==(const EngineDescription&) const = default;
};
constexpr auto fields(rec::tag<EngineDescription>) {
  using T = EngineDescription;
  return rec::record("EngineDescription", rec::field("version", &T::version),
                     rec::field("labels", &T::labels));
}

struct NodeDescription {
  std::string hostname;
  Platform platform;
  Resources resources;
  EngineDescription engine;
  // Read from a CBOR boolean; the integer 1 is refused, not taken as true.
  bool linux_emulation = false;
  bool racct_enabled = false;
  // An empty string counts as set: it compares unequal to an absent address and encodes as empty
  // text instead of null.
  std::optional<std::string> data_addr;
  bool operator==(const NodeDescription&) const = default;
};
constexpr auto fields(rec::tag<NodeDescription>) {
  using T = NodeDescription;
  return rec::record(
      "NodeDescription", rec::field("hostname", &T::hostname), rec::field("platform", &T::platform),
      rec::field("resources", &T::resources), rec::field("engine", &T::engine),
      rec::field("linux_emulation", &T::linux_emulation),
      rec::field("racct_enabled", &T::racct_enabled), rec::field("data_addr", &T::data_addr));
}

struct NodeStatus {
  NodeState state = NodeState::Unknown;
  std::string message;
  std::string addr;
  bool operator==(const NodeStatus&) const = default;
};
constexpr auto fields(rec::tag<NodeStatus>) {
  using T = NodeStatus;
  return rec::record("NodeStatus", rec::field("state", &T::state),
                     rec::field("message", &T::message), rec::field("addr", &T::addr));
}

struct ManagerStatus {
  // Unsigned: reading -1 fails with `unexpected negative integer`.
  std::uint64_t raft_id = 0;
  std::string addr;
  bool leader = false;
  // The default serves records built in code. Reading a record without this key fails with a
  // missing-field error and does not fall back to Unknown.
  Reachability reachability = Reachability::Unknown;
  bool operator==(const ManagerStatus&) const = default;
};
constexpr auto fields(rec::tag<ManagerStatus>) {
  using T = ManagerStatus;
  return rec::record("ManagerStatus", rec::field("raft_id", &T::raft_id),
                     rec::field("addr", &T::addr), rec::field("leader", &T::leader),
                     rec::field("reachability", &T::reachability));
}

// Five of the eight keys are required on reading; description, manager_status and
// certificate_issuer may be null, undefined or missing. Equality covers every member, meta
// included, so it is stricter than comparing ids or specs.
struct Node {
  Id id;
  Meta meta;
  NodeSpec spec;
  std::optional<NodeDescription> description;
  NodeStatus status;
  std::optional<ManagerStatus> manager_status;
  CertificateStatus certificate_status = CertificateStatus::Unknown;
  std::optional<std::string> certificate_issuer;
  bool operator==(const Node&) const = default;
};
// Absent optional members still get their key, with null, so an encoded node has eight entries
// whatever is set.
constexpr auto fields(rec::tag<Node>) {
  using T = Node;
  return rec::record("Node", rec::field("id", &T::id), rec::field("meta", &T::meta),
                     rec::field("spec", &T::spec), rec::field("description", &T::description),
                     rec::field("status", &T::status),
                     rec::field("manager_status", &T::manager_status),
                     rec::field("certificate_status", &T::certificate_status),
                     rec::field("certificate_issuer", &T::certificate_issuer));
}

}  // namespace vorn::core

// Placed at global scope with qualified names, after the field tables of the records. Embedded
// records are listed ahead of the ones that hold them, ending with Node.
VORN_CBOR_EXTERN(vorn::core::Platform);
VORN_CBOR_EXTERN(vorn::core::Resources);
VORN_CBOR_EXTERN(vorn::core::NodeSpec);
VORN_CBOR_EXTERN(vorn::core::EngineDescription);
VORN_CBOR_EXTERN(vorn::core::NodeDescription);
VORN_CBOR_EXTERN(vorn::core::NodeStatus);
VORN_CBOR_EXTERN(vorn::core::ManagerStatus);
VORN_CBOR_EXTERN(vorn::core::Node);
