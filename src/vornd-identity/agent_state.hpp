// The agent session's published state is vorn-node's (the backend reads it too).
#pragma once

#include "vorn-node/agent_state.hpp"

namespace vorn::daemon {

using node::AgentState;
using node::AgentStateReceiver;
using node::manager_addresses;
using node::ManagerPeer;

}  // namespace vorn::daemon
