// What the node's dispatcher session publishes is the agent's (vorn-dispatcher); the backend and
// the daemon read it through these names.
#pragma once

#include <string>
#include <vector>

#include "vorn-dispatcher/agent_state.hpp"

namespace vorn::node {

using dispatcher::AgentState;
using dispatcher::AgentStateReceiver;
using dispatcher::ManagerPeer;

// Dialled addresses of the known managers, empty ones left out, in the session's order.
std::vector<std::string> manager_addresses(const AgentState& state);

}  // namespace vorn::node
