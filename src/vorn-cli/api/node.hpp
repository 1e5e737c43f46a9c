// Cluster records of nodes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vorn-cli/api/common.hpp"

namespace vorn::cli::api::cluster {

// The operator-set part of a node; also the body of POST /nodes/{id}/update, which carries only
// these four keys.
struct NodeSpec {
  std::string name;
  std::map<std::string, std::string> labels;
  // Role and Availability are held as text, not enums, so a value unknown here goes back in an
  // update as it was read.
  std::string role;
  std::string availability;
  bool operator==(const NodeSpec&) const = default;
};

// Found by argument-dependent lookup through rec::tag<NodeSpec>, so it has to stay in the
// namespace of NodeSpec.
constexpr auto fields(rec::tag<NodeSpec>) {
  using T = NodeSpec;
  // Name alone carries an omit rule: an empty name leaves its key out of the update body, while
  // Labels, Role and Availability have no such rule.
  return rec::record("NodeSpec",
                     rec::field("Name", &T::name).write_rule(rec::WriteRule::OmitWhenEmpty),
                     rec::field("Labels", &T::labels), rec::field("Role", &T::role),
                     rec::field("Availability", &T::availability));
}

struct NodePlatform {
  std::string architecture;
  std::string os;
  bool operator==(const NodePlatform&) const = default;
};

constexpr auto fields(rec::tag<NodePlatform>) {
  using T = NodePlatform;
  // The key is "OS" in capitals here, unlike the "Os" of VersionResponse.
  return rec::record("NodePlatform", rec::field("Architecture", &T::architecture),
                     rec::field("OS", &T::os));
}

struct NodeResources {
  // Billionths of a CPU: 1.5 CPUs are 1500000000. A signed 32-bit integer would overflow from 2.2
  // CPUs on, hence the 64 bits.
  std::int64_t nano_cpus = 0;
  std::int64_t memory_bytes = 0;
  bool operator==(const NodeResources&) const = default;
};

constexpr auto fields(rec::tag<NodeResources>) {
  using T = NodeResources;
  return rec::record("NodeResources", rec::field("NanoCPUs", &T::nano_cpus),
                     rec::field("MemoryBytes", &T::memory_bytes));
}

struct NodeEngine {
  std::string engine_version;
  bool operator==(const NodeEngine&) const = default;
};

constexpr auto fields(rec::tag<NodeEngine>) {
  return rec::record("NodeEngine", rec::field("EngineVersion", &NodeEngine::engine_version));
}

// The nested records are plain members, not optionals, so a part missing from the answer looks the
// same as one holding default values.
struct NodeDescription {
  std::string hostname;
  NodePlatform platform;
  NodeResources resources;
  NodeEngine engine;
  bool operator==(const NodeDescription&) const = default;
};

constexpr auto fields(rec::tag<NodeDescription>) {
  using T = NodeDescription;
  return rec::record("NodeDescription", rec::field("Hostname", &T::hostname),
                     rec::field("Platform", &T::platform), rec::field("Resources", &T::resources),
                     rec::field("Engine", &T::engine));
}

struct NodeStatus {
  std::string state;
  std::string message;
  std::string addr;
  bool operator==(const NodeStatus&) const = default;
};

constexpr auto fields(rec::tag<NodeStatus>) {
  using T = NodeStatus;
  return rec::record("NodeStatus", rec::field("State", &T::state),
                     rec::field("Message", &T::message), rec::field("Addr", &T::addr));
}

struct ManagerStatus {
  // Docker leaves this key out for a manager that is not the leader, so the default must stay
  // false.
  bool leader = false;
  std::string reachability;
  std::string addr;
  bool operator==(const ManagerStatus&) const = default;
};

constexpr auto fields(rec::tag<ManagerStatus>) {
  using T = ManagerStatus;
  return rec::record("ManagerStatus", rec::field("Leader", &T::leader),
                     rec::field("Reachability", &T::reachability), rec::field("Addr", &T::addr));
}

// A node of GET /nodes and GET /nodes/{id}.
struct Node {
  std::string id;
  // Docker's node update names the version it is based on and is refused when that is stale, so
  // the version must come from the same answer as the spec.
  ObjectVersion version;
  NodeSpec spec;
  NodeDescription description;
  NodeStatus status;
  // Docker sends this for managers only. Empty therefore means a worker, which a default
  // ManagerStatus could not tell from a manager that is not the leader.
  std::optional<ManagerStatus> manager_status;
  bool operator==(const Node&) const = default;
};

constexpr auto fields(rec::tag<Node>) {
  using T = Node;
  return rec::record("Node", rec::field("ID", &T::id), rec::field("Version", &T::version),
                     rec::field("Spec", &T::spec), rec::field("Description", &T::description),
                     rec::field("Status", &T::status),
                     optional("ManagerStatus", &T::manager_status));
}

}  // namespace vorn::cli::api::cluster
