/*
 * Builds closures that edit a node copy and report whether they altered it, so that a writer can
 * skip nodes that already hold the wanted values.
 */
#include "vorn-dispatcher/manager/node_update.hpp"

namespace vorn::dispatcher {

std::string_view node_state_message(core::NodeState state) {
  switch (state) {
    case core::NodeState::Unknown:
      return "node moved to unknown state due to a leadership change in the cluster";
    case core::NodeState::Down:
      return "heartbeat failure";
    case core::NodeState::Ready:
      return "session registered";
    case core::NodeState::Disconnected:
      break;
  }
  // Reached by Disconnected and by a value outside the enumerators.
  return "session invalidated";
}

NodeEdit set_node_state(core::NodeState state, std::string message) {
  return [state, message = std::move(message)](core::Node& node) {
    bool changed = false;
    if (node.status.state != state) {
      node.status.state = state;
      changed = true;
    }
    if (node.status.message != message) {
      // Copied, not moved, out of the closure: a write that is tried again runs the same edit on a
      // fresh node.
      node.status.message = message;
      changed = true;
    }
    return changed;
  };
}

NodeEdit mark_ready(std::optional<core::NodeDescription> description, std::string addr) {
  return [description = std::move(description), addr = std::move(addr)](core::Node& node) {
    // The inner edit runs at once and its result is kept, so a node already ready with a new
    // address still answers true.
    bool changed = set_node_state(core::NodeState::Ready,
                                  std::string(node_state_message(core::NodeState::Ready)))(node);
    if (!addr.empty() && node.status.addr != addr) {
      node.status.addr = addr;
      changed = true;
    }
    if (description && node.description != description) {
      node.description = description;
      changed = true;
    }
    return changed;
  };
}

}  // namespace vorn::dispatcher
