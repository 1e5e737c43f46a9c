// The edits the dispatcher makes to stored nodes (node_writes.hpp writes them), and the status
// messages it writes with each node state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-core/node.hpp"

namespace vorn::dispatcher {

inline constexpr std::string_view kManagerTarget = "vorn_dispatcher::manager";
// Attempts at one batch of node writes the store refuses for a sequence conflict.
inline constexpr int kNodeUpdateAttempts = 5;

// Changes the private copy it is given; answers whether it changed anything.
using NodeEdit = std::function<bool(core::Node&)>;

// Ready with "session registered"; a non-empty address and a given description replace the
// stored ones (an empty address never clears one).
NodeEdit mark_ready(std::optional<core::NodeDescription> description, std::string addr);
// The node's status `state` and `message` as given, each when it differs.
NodeEdit set_node_state(core::NodeState state, std::string message);

// The status message the dispatcher writes with each node state.
std::string_view node_state_message(core::NodeState state);

}  // namespace vorn::dispatcher
