// The task side of an allocation pass: the addresses stored tasks hold, addresses given back by
// ended tasks, and new tasks readied for the scheduler.
#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-core/task_state.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator::allocator {

namespace ae = alloc_errors;

// Claims the addresses one attachment carries in the space of its network. The first refusal is
// reported as a failure of the task and ends the work on this attachment, so addresses listed
// after it stay unclaimed.
void Pass::claim_attachment(const core::Task& task, const core::NetworkAttachment& attachment) {
  const std::string& network_id = attachment.network_id.str();
  // Most tasks of a large pass share their network: the last one's lookups serve the next.
  if (!last_claimed_ || last_claimed_->id != network_id) {
    // Keeps iterators, end iterators included, so a network that was not found is not looked up
    // again either. They are valid only while networks and spaces stay unchanged.
    last_claimed_ = ClaimLookup{network_id, networks.find(network_id), spaces.find(network_id)};
  }
  const auto known = last_claimed_->network;
  // Done before the space is looked up, so a node running a task on an overlay is noted even when
  // that network has no subnet yet. Ended tasks do not count here, although their addresses are
  // still claimed below.
  if (!core::is_terminal(task.status.state) && task.node_id && known != networks.end() &&
      known->second->spec.driver == core::NetworkDriver::Overlay) {
    gateway_nodes[network_id].insert(task.node_id->str());
  }
  const auto space = last_claimed_->space;
  if (space == spaces.end()) return;
  for (const std::string& text : attachment.addresses) {
    std::optional<std::string> reason;
    if (const auto address = core::Ipv4Cidr::parse(text); !address) {
      reason = address.error().message();
    } else if (auto claimed = space->second.claim(address->addr(), task.id.str()); !claimed) {
      reason = claim_refusal(claimed.error(), space->second);
      if (claimed.error().kind == SpaceError::Kind::Held) {
        // Remembers who else stores this address, so deallocate_task can pass it on when its
        // holder ends. Other refusals are not kept: no release would make a reserved or outside
        // address claimable.
        contested[network_id][address->addr()].push_back(task.id.str());
      }
    }
    if (reason) {
      fail(core::ObjectKind::Task, task.id.str(), task.annotations.name, task.meta.version.value,
           ae::AddressUnreclaimable{
               text, task.id,
               known != networks.end() ? known->second->spec.annotations.name : network_id,
               std::move(*reason)});
      return;
    }
  }
}

// Ended tasks are claimed too: their addresses count as used until deallocate_task releases them.
void Pass::claim_task_addresses(const std::vector<Shared<core::Task>>& tasks) {
  last_claimed_.reset();
  for (const auto& task : tasks) {
    for (const auto& attachment : task->networks) claim_attachment(*task, attachment);
  }
  // Later steps add networks and spaces.
  last_claimed_.reset();
}

namespace {

// An attachment can exist without an address, so the address lists decide and not the presence of
// attachments.
bool holds_addresses(const core::Task& task) {
  return std::any_of(task.networks.begin(), task.networks.end(),
                     [](const core::NetworkAttachment& a) { return !a.addresses.empty(); });
}

// A null service is accepted and wants no ingress; it stands for a task without a service or with
// one that is not in the list.
bool wants_ingress(const core::Service* service) {
  if (service == nullptr || !service->spec.endpoint) return false;
  const auto& ports = service->spec.endpoint->ports;
  return std::any_of(ports.begin(), ports.end(), [](const core::PortConfig& port) {
    return port.publish_mode == core::PublishMode::Ingress;
  });
}

std::string task_service_id(const core::Task& task) {
  return task.service_id ? task.service_id->str() : std::string();
}

}  // namespace

void Pass::fail_task(const core::Task& task, AllocError error, const PlanContext& context) {
  // The text is taken first because the error is moved into the failure record below, while the
  // task's note still needs it.
  const std::string reason = error.to_string();
  fail(core::ObjectKind::Task, task.id.str(), task.annotations.name, task.meta.version.value,
       std::move(error));
  note_waiting(task, reason, context);
}

// Queues an update that writes the reason into the task. A reason the task already shows is not
// written again, so a task waiting through many passes is not updated each time. When the
// transaction is full the note is dropped, and the task's old text stays.
void Pass::note_waiting(const core::Task& task, const std::string& reason,
                        const PlanContext& context) {
  // The log says it once per failure; the task says it for as long as it waits, where `service
  // ps` shows it.
  if (task.status.err == reason || !room_for_action()) return;
  // The change holds its own copy of the reason and does not depend on the caller's string.
  actions.push_back(update_task(
      task, [reason](core::Task& t) { t.status.err = reason; }, context.now));
  noted_tasks.insert(task.id.str());
}

// Gives back the addresses of an ended task in this pass's spaces and queues the update of the
// stored task. The spaces change at once, so a new task later in the same walk may already find
// room.
void Pass::deallocate_task(const core::Task& task, const PlanContext& context) {
  std::string addresses;
  for (const auto& attachment : task.networks) {
    if (const auto space = spaces.find(attachment.network_id.str()); space != spaces.end()) {
      // Released by owner and not by the stored text: a task whose claim was refused holds nothing
      // here and cannot free the address of the real holder.
      const auto released = space->second.release(task.id.str());
      // A task whose claim of the same address was refused still records it: the address
      // passes to it, so that no new task is handed an address the store shows as used.
      const auto rivals = contested.find(attachment.network_id.str());
      if (released && rivals != contested.end()) {
        if (const auto waiting = rivals->second.find(*released); waiting != rivals->second.end()) {
          for (const std::string& rival : waiting->second) {
            if (space->second.claim(*released, rival)) break;
          }
        }
      }
    }
    for (const std::string& address : attachment.addresses) {
      if (!addresses.empty()) addresses += ", ";
      addresses += address;
    }
  }
  VORN_INFO(kPlanTarget)
      .in(span)
      .field("task_id", task.id.str())
      .field("service_id", task_service_id(task))
      .field("state", core::to_string(task.status.state))
      .field("addresses", std::move(addresses))
      .message("task addresses released");
  // Set even when the transaction has no room for the update below.
  again = true;
  if (room_for_action()) actions.push_back(update_task(task, addresses_released, context.now));
}

// Builds the complete list of attachments with their addresses, or returns none when the task has
// to wait or has failed. The stored task is not touched; the work is done on a copy. An address
// taken before a later attachment stops the work stays recorded for the task in its space.
std::optional<std::vector<core::NetworkAttachment>> Pass::attachments_for(
    const core::Task& task, const core::Service* service, const PlanContext& context) {
  const std::string service_name = service ? service->spec.annotations.name : std::string();
  // Attachments the task already has take precedence; the networks of its spec are resolved only
  // when there are none.
  std::vector<core::NetworkAttachment> attachments = task.networks;
  if (attachments.empty()) {
    for (const auto& wanted : task.spec.networks) {
      std::optional<std::string> network_id;
      // The target is tried as a network id first and then as a name, so a name that happens to
      // read as an id but matches no network is still found.
      if (const auto id = core::Id::parse(wanted.target); id && networks.contains(id->str())) {
        network_id = id->str();
      } else if (const auto named = network_names.find(wanted.target);
                 named != network_names.end()) {
        network_id = named->second;
      }
      if (!network_id) {
        fail_task(task, alloc_errors::UnknownNetwork{task.id, service_name, wanted.target},
                  context);
        return std::nullopt;
      }
      attachments.push_back(
          core::NetworkAttachment{core::Id::checked(*network_id), {}, wanted.aliases});
    }
  }
  // Added only when no attachment is on an ingress network yet, so a task that already has one
  // does not get a second.
  if (wants_ingress(service) &&
      std::none_of(attachments.begin(), attachments.end(), [&](const auto& attachment) {
        const auto known = networks.find(attachment.network_id.str());
        return known != networks.end() && known->second->spec.ingress;
      })) {
    // The ingress network the network step kept: a second one it refused never gets a subnet,
    // and a task attached to it would wait for ever.
    if (!ingress_network) {
      VORN_DEBUG(kPlanTarget)
          .in(span)
          .field("task_id", task.id.str())
          .field("service", service_name)
          .message("task allocation waiting for the ingress network to exist");
      return std::nullopt;
    }
    attachments.push_back(core::NetworkAttachment{core::Id::checked(*ingress_network), {}, {}});
  }
  for (auto& attachment : attachments) {
    const auto known = networks.find(attachment.network_id.str());
    if (known == networks.end()) {
      fail_task(task,
                alloc_errors::UnknownNetwork{task.id, service_name, attachment.network_id.str()},
                context);
      return std::nullopt;
    }
    const core::Network& network = *known->second;
    // Networks with another driver get no address here, and addresses the task already carries are
    // kept as they are.
    if (network.spec.driver != core::NetworkDriver::Overlay || !attachment.addresses.empty()) {
      continue;
    }
    const auto space = spaces.find(network.id.str());
    if (space == spaces.end()) {
      VORN_DEBUG(kPlanTarget)
          .in(span)
          .field("task_id", task.id.str())
          .field("network", network.spec.annotations.name)
          .message("task allocation waiting for its network's subnet");
      // The task itself has not failed: it waits, and if a reason is known for the network, the
      // task shows that one.
      if (auto reason = reason_for(network.id.str())) note_waiting(task, *reason, context);
      return std::nullopt;
    }
    const std::string subnet = space->second.subnet().to_string();
    // The owner is the task id, so a task that already holds an address in this space gets the
    // same one back and not a second.
    const auto address = space->second.allocate(task.id.str());
    if (!address) {
      fail_task(task,
                alloc_errors::SubnetFull{subnet, network.spec.annotations.name,
                                         space->second.capacity(), task.id},
                context);
      return std::nullopt;
    }
    VORN_INFO(kPlanTarget)
        .in(span)
        .field("task_id", task.id.str())
        .field("network", network.spec.annotations.name)
        .field("address", address->to_string())
        .field("subnet", subnet)
        .field("mac", core::derived_mac(*address).to_string())
        .message("task address allocated");
    attachment.addresses.push_back(
        fmt::format("{}/{}", address->to_string(), space->second.subnet().prefix_len()));
  }
  return attachments;
}

void Pass::allocate_task(const core::Task& task, const core::Service* service,
                         const PlanContext& context) {
  const std::string& id = task.id.str();
  if (failed.contains(id)) return;
  // The deferral counts for one version of the task. Deferred at version 7, it is skipped while it
  // stays at 7 and tried again once it is at 8.
  if (const auto d = deferred.find(id);
      d != deferred.end() && d->second == task.meta.version.value) {
    return;
  }
  // Checked before attachments_for, so a task waiting for its service's endpoint takes no address
  // meanwhile.
  if (service != nullptr && unsettled_endpoints.contains(service->id.str())) {
    VORN_DEBUG(kPlanTarget)
        .in(span)
        .field("task_id", id)
        .field("service", service->spec.annotations.name)
        .message("task allocation waiting for its service's endpoint");
    if (auto reason = reason_for(service->id.str())) note_waiting(task, *reason, context);
    return;
  }
  auto attachments = attachments_for(task, service, context);
  if (!attachments) return;
  std::optional<core::Endpoint> endpoint = task.endpoint;
  if (task.service_id) {
    const auto resolved = endpoints.find(task.service_id->str());
    // For a task of a service the resolved endpoint replaces the stored one, even with nothing
    // when none was resolved. A task without a service keeps its own.
    endpoint = resolved != endpoints.end() ? resolved->second : std::nullopt;
  }
  // The network allocator is the only voter a task needs before it may move on, so a task that
  // got this far always does.
  VORN_INFO(kPlanTarget)
      .in(span)
      .field("task_id", id)
      .field("service_id", task_service_id(task))
      .field("slot", task.slot)
      .field("attachments", std::uint64_t{attachments->size()})
      .field("from", core::to_string(core::TaskState::New))
      .field("to", core::to_string(core::TaskState::Pending))
      .message("task allocated");
  if (room_for_action()) {
    // The attachments are moved away here, so the log entry above has to read their count first.
    actions.push_back(update_task(
        task, allocation_done(std::move(*attachments), std::move(endpoint), context.now),
        context.now));
  }
}

// Walks the tasks once, releasing the addresses of ended ones and allocating for new ones. A full
// transaction skips new tasks but does not end the walk, so ended tasks further on still give
// their addresses back.
void Pass::allocate_tasks(const std::vector<Shared<core::Task>>& tasks,
                          const std::vector<Shared<core::Service>>& services,
                          const PlanContext& context) {
  // Holds plain pointers into the services the caller passes, so the map must not outlive this
  // call.
  std::map<std::string, const core::Service*> by_id;
  for (const auto& service : services) by_id.emplace(service->id.str(), service.get());
  for (const auto& shared : tasks) {
    const core::Task& task = *shared;
    if (core::is_terminal(task.status.state)) {
      if (holds_addresses(task)) deallocate_task(task, context);
      continue;
    }
    // Only a new task that is meant to become ready or running is allocated; one already asked to
    // stop would take an address for nothing.
    if (task.status.state != core::TaskState::New ||
        (task.desired_state != core::DesiredState::Ready &&
         task.desired_state != core::DesiredState::Running)) {
      continue;
    }
    // The transaction is full: the rest is planned over the applied result, so allocating it
    // now would only claim addresses and log allocations that nothing proposes.
    if (!room_for_action()) continue;
    // Stays null when the task has no service or the service is not in the list; allocate_task
    // accepts both.
    const core::Service* service = nullptr;
    if (task.service_id) {
      if (const auto found = by_id.find(task.service_id->str()); found != by_id.end()) {
        service = found->second;
      }
    }
    allocate_task(task, service, context);
  }
}

}  // namespace vorn::orchestrator::allocator
