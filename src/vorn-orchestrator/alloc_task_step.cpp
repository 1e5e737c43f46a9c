// The task side of an allocation pass: the addresses stored tasks hold.
#include "vorn-core/state.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"

namespace vorn::orchestrator::allocator {

namespace ae = alloc_errors;

void Pass::claim_attachment(const core::Task& task, const core::NetworkAttachment& attachment) {
  const std::string& network_id = attachment.network_id.str();
  const auto known = networks.find(network_id);
  const std::string label =
      known != networks.end() ? known->second->spec.annotations.name : network_id;
  if (!core::is_terminal(task.status.state) && task.node_id && known != networks.end() &&
      known->second->spec.driver == core::NetworkDriver::Overlay) {
    gateway_nodes[network_id].insert(task.node_id->str());
  }
  const auto space = spaces.find(network_id);
  if (space == spaces.end()) return;
  for (const std::string& text : attachment.addresses) {
    std::optional<std::string> reason;
    if (const auto address = core::Ipv4Cidr::parse(text); !address) {
      reason = address.error().message();
    } else if (auto claimed = space->second.claim(address->addr(), task.id.str()); !claimed) {
      reason = claim_refusal(claimed.error(), space->second);
    }
    if (reason) {
      fail(core::ObjectKind::Task, task.id.str(), task.annotations.name, task.meta.version.value,
           ae::AddressUnreclaimable{text, task.id, label, std::move(*reason)});
      return;
    }
  }
}

void Pass::claim_task_addresses(const std::vector<Shared<core::Task>>& tasks) {
  for (const auto& task : tasks) {
    for (const auto& attachment : task->networks) claim_attachment(*task, attachment);
  }
}

}  // namespace vorn::orchestrator::allocator
