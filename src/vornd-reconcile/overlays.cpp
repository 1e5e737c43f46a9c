#include "vornd-reconcile/overlays.hpp"

#include <map>

namespace vorn::daemon::reconcile {

namespace {

// Assigned up to running, or being removed: what the node's overlay must still carry.
bool wants_overlay(core::TaskState state) {
  using core::TaskState;
  switch (state) {
    case TaskState::Complete:
    case TaskState::Shutdown:
    case TaskState::Failed:
    case TaskState::Rejected:
    case TaskState::Orphaned:
      return false;
    default:
      return static_cast<std::uint16_t>(state) >= static_cast<std::uint16_t>(TaskState::Assigned);
  }
}

}  // namespace

std::vector<node::WantedOverlayNetwork> wanted_overlays(const cluster::StoreView& view,
                                                        const std::string& node_id) {
  std::map<core::Id, node::WantedOverlayNetwork> wanted;
  // The routing mesh answers published ports on every manager through the ingress network's
  // bridge, whether or not a task of this node is on it.
  for (const auto& network : view.networks()) {
    if (network->spec.ingress && network->spec.driver == core::NetworkDriver::Overlay) {
      wanted.try_emplace(network->id, node::WantedOverlayNetwork{*network, {}});
    }
  }
  for (const auto& task : view.tasks()) {
    if (!task->node_id || task->node_id->str() != node_id || !wants_overlay(task->status.state))
      continue;
    // A task the orchestrators want past running is being stopped by this node's agent, which
    // takes it off its networks: recording it again would outlive that.
    if (static_cast<std::uint8_t>(task->desired_state) >
        static_cast<std::uint8_t>(core::DesiredState::Running))
      continue;
    for (const auto& attachment : task->networks) {
      const auto network = view.network(attachment.network_id);
      if (!network || network->spec.driver != core::NetworkDriver::Overlay) continue;
      std::optional<core::Ipv4Cidr> address;
      for (const auto& text : attachment.addresses) {
        if (auto parsed = core::Ipv4Cidr::parse(text)) {
          address = *parsed;
          break;
        }
      }
      if (!address) continue;
      auto entry = wanted.try_emplace(network->id, node::WantedOverlayNetwork{*network, {}}).first;
      // The task's jail carries the task's id as its name.
      entry->second.tasks.push_back(
          node::WantedOverlayTask{task->id, task->id.str(), address->addr()});
    }
  }
  std::vector<node::WantedOverlayNetwork> out;
  out.reserve(wanted.size());
  for (auto& [id, network] : wanted) out.push_back(std::move(network));
  return out;
}

}  // namespace vorn::daemon::reconcile
