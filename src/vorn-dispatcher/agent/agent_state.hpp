// What the node's agent publishes of its dispatcher session: the managers it knows, the current
// session, this node's own record and the cluster's root CA bundle. The daemon's session watch,
// manager-list persister, role watch and remote renewal read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/async/watch.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"

namespace vorn::dispatcher {

// One manager the node's agent may dial; a peer is chosen with a chance of its weight over the
// sum of the positive weights.
struct ManagerPeer {
  core::Id node_id;
  std::string addr;
  std::int64_t weight = 0;
  bool operator==(const ManagerPeer&) const = default;
};

// What the session last published. `session_id` is present exactly while a registered session
// runs; the rest keeps its last value across sessions.
struct AgentState {
  std::vector<ManagerPeer> managers;
  std::optional<std::string> session_id;
  std::optional<core::Node> node;
  std::optional<std::vector<std::uint8_t>> root_ca_bundle;
  // Set once a manager answered that this node was removed from the cluster (the answer's
  // text); the agent opens no session after it.
  std::optional<std::string> removed;
};

using AgentStateReceiver = Watch<AgentState>::Receiver;

// Dialled addresses of the known managers, empty ones left out, in the session's order.
std::vector<std::string> manager_addresses(const AgentState& state);

}  // namespace vorn::dispatcher
