/*
 * Re-reads the objects a stream marked dirty and hands them to its tracker, and builds the network
 * views that go with them. A view joins the tasks, nodes and gateways of one StoreView and gives
 * each endpoint the underlay address chosen by node_vtep. NetworkViews keeps one slot per network,
 * holding the newest view and, once asked for, its encoded envelope. Building and encoding run
 * without the mutex, so get and envelope_of_view both look at the slot again before they store
 * into it.
 */
#include "vorn-dispatcher/manager/resolve.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-dispatcher/manager/node_update.hpp"

namespace vorn::dispatcher {

namespace {

// A dotted quad, or an IPv4 socket address with its port dropped.
std::optional<core::Ipv4Addr> ipv4_of(std::string_view text) {
  text = trim_whitespace(text);
  if (text.empty()) return std::nullopt;
  if (auto addr = core::Ipv4Addr::parse(text)) return addr;
  const auto colon = text.rfind(':');
  // A leading bracket marks an IPv6 socket address such as "[fe80::1]:4789". A bare "fe80::1" gets
  // past this line with "1" as its port, and is refused at the end because "fe80:" is not an IPv4
  // address.
  if (colon == std::string_view::npos || text.front() == '[') return std::nullopt;
  const std::string_view port = text.substr(colon + 1);
  // The order matters: at most five characters, all digits, before std::stoul runs, so it can
  // neither throw nor overflow. 65535 passes and 65536 does not. The port is checked but not
  // returned.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535) {
    return std::nullopt;
  }
  return core::Ipv4Addr::parse(text.substr(0, colon));
}

// Compares numeric codes, so it depends on the states from Assigned to Running being numbered in
// order of progress.
bool endpoint_state(const core::Task& task) {
  const auto state = core::code(task.status.state);
  return state >= core::code(core::TaskState::Assigned) &&
         state <= core::code(core::TaskState::Running);
}

std::optional<core::Ipv4Addr> first_ipv4_address(const core::NetworkAttachment& attachment) {
  for (const std::string& address : attachment.addresses) {
    if (auto cidr = core::Ipv4Cidr::parse(address)) return cidr->addr();
  }
  return std::nullopt;
}

// The task must have a node, since `node_id` is dereferenced unchecked; network_assignment tests
// that first. `warned` is shared by all tasks of one build and limits the fallback warning to one
// per node.
std::optional<core::Ipv4Addr> task_endpoint_vtep(const cluster::StoreView& view,
                                                 const core::Task& task,
                                                 const core::Network& network,
                                                 std::set<core::Id>& warned) {
  // A node absent from the view is treated like one that has reported no address.
  const auto node = view.node(*task.node_id);
  const auto vtep = node ? node_vtep(*node) : std::nullopt;
  if (!vtep) {
    VORN_WARN(kManagerTarget)
        .field("task_id", task.id.str())
        .field("node_id", task.node_id->str())
        .field("network_id", network.id.str())
        .message(
            "node has reported no underlay address: its VTEP is unknown, so no peer can "
            "program an fdb entry for this task and traffic to it is black-holed. Check "
            "advertise_addr in that node's vornd.toml and that its agent holds a session");
    return std::nullopt;
  }
  // The insert succeeds only for the first task of a node. It comes after the source test, so
  // nodes with a reported address do not enter the set.
  if (vtep->first == VtepSource::StatusAddr && warned.insert(*task.node_id).second) {
    VORN_WARN(kManagerTarget)
        .field("node_id", task.node_id->str())
        .field("network_id", network.id.str())
        .field("vtep", vtep->second.to_string())
        .message(
            "no underlay address reported by this node; falling back to the address its "
            "agent was seen connecting from. That is the control-plane path, not "
            "necessarily the data-plane one; if overlay traffic to this node goes nowhere, "
            "this is why");
  }
  return vtep->second;
}

}  // namespace

std::optional<std::pair<VtepSource, core::Ipv4Addr>> node_vtep(const core::Node& node) {
  if (node.description && node.description->data_addr) {
    if (auto addr = ipv4_of(*node.description->data_addr)) {
      return std::pair{VtepSource::DataAddr, *addr};
    }
  }
  if (node.manager_status) {
    if (auto addr = ipv4_of(node.manager_status->addr)) {
      return std::pair{VtepSource::ManagerAddr, *addr};
    }
  }
  if (auto addr = ipv4_of(node.status.addr)) return std::pair{VtepSource::StatusAddr, *addr};
  return std::nullopt;
}

// Works in two passes, tasks to endpoints and then recorded gateways to attachments. One bad entry
// costs only itself: it is skipped and the rest of the network is still built.
NetworkAssignment network_assignment(const cluster::StoreView& view, const core::Network& network) {
  NetworkAssignment out{network, {}, {}};
  std::set<core::Id> warned;
  for (const auto& task : view.tasks()) {
    // The node test has to come first, because the lines below and task_endpoint_vtep dereference
    // `node_id`.
    if (!task->node_id || !endpoint_state(*task) || task->networks.empty()) continue;
    // A node marked down cannot be reached: its tasks keep their last state until they are
    // orphaned a day later, and naming them meanwhile would send clients nowhere while their
    // replacements run elsewhere. They come back with the node's next ready report.
    if (const auto node = view.node(*task->node_id);
        node && node->status.state == core::NodeState::Down) {
      continue;
    }
    // The first attachment to this network counts; tasks attached only to other networks drop out
    // without a warning.
    const auto attachment =
        std::find_if(task->networks.begin(), task->networks.end(),
                     [&network](const auto& a) { return a.network_id == network.id; });
    if (attachment == task->networks.end()) continue;
    const auto addr = first_ipv4_address(*attachment);
    if (!addr) {
      VORN_WARN(kManagerTarget)
          .field("task_id", task->id.str())
          .field("network_id", network.id.str())
          .field("addresses", fmt::format("[{}]", fmt::join(attachment->addresses, ", ")))
          .message(
              "task is attached to a network with no usable IPv4 address; peers cannot "
              "reach it");
      continue;
    }
    // A task whose node is gone from the view passes the down check above and is dropped here,
    // with the warning about an unknown VTEP.
    const auto vtep = task_endpoint_vtep(view, *task, network, warned);
    if (!vtep) continue;
    out.endpoints.insert_or_assign(
        task->id,
        NetworkEndpoint{task->id, *task->node_id, *addr, *vtep, task->service_annotations.name,
                        task->annotations.name, attachment->aliases, task->status.state});
  }
  for (const auto& [node_id, gateway] : network.node_gateways) {
    const auto addr = core::Ipv4Addr::parse(gateway);
    if (!addr) {
      VORN_WARN(kManagerTarget)
          .field("network_id", network.id.str())
          .field("node_id", node_id.str())
          .field("gateway", gateway)
          .message("a network records a gateway address that is not an IPv4 address; skipped");
      continue;
    }
    // The node's state is not looked at here; a gateway is left out for want of an underlay
    // address, not for being down.
    const auto node = view.node(node_id);
    const auto vtep = node ? node_vtep(*node) : std::nullopt;
    if (!vtep) {
      VORN_WARN(kManagerTarget)
          .field("network_id", network.id.str())
          .field("node_id", node_id.str())
          .field("gateway", gateway)
          .message(
              "the gateway's node has reported no underlay address: peers cannot program "
              "an fdb entry for it, and traffic relayed through it is black-holed");
      continue;
    }
    out.gateways.insert_or_assign(node_id, GatewayAttachment{node_id, *addr, vtep->second});
  }
  return out;
}

// Returns a copy, so the caller can keep the config after the view is closed.
std::optional<core::Config> StoreDeps::config(const core::Id& id) const {
  const cluster::StoreView view = store_.view();
  if (const auto config = view.config(id)) return *config;
  return std::nullopt;
}

std::optional<core::Secret> StoreDeps::secret(const core::Id& id) const {
  const cluster::StoreView view = store_.view();
  if (const auto secret = view.secret(id)) return *secret;
  return std::nullopt;
}

// Gives the slot's view if it was built at this position, otherwise builds one. Two callers may
// build the same position at once; the second lock decides whose object is shared.
std::shared_ptr<const NetworkAssignment> NetworkViews::get(const cluster::StoreView& view,
                                                           const core::Network& network) {
  const auto& applied = view.contents().last_applied;
  // A store that has applied nothing counts as position 0. This cannot match an unfilled slot,
  // because slots are created under the second lock and filled before it is released.
  const std::uint64_t position = applied ? applied->index : 0;
  std::shared_ptr<const NetworkAssignment> kept;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = built_.find(network.id); it != built_.end()) {
      if (it->second.position == position) return it->second.assignment;
      // An older or newer view of the network: not an answer for this position, but a candidate to
      // reuse if the new build turns out equal.
      kept = it->second.assignment;
    }
  }
  // Built and compared outside the lock: streams asking for other networks need not wait for
  // this one.
  auto assignment = std::make_shared<const NetworkAssignment>(network_assignment(view, network));
  if (kept && *kept == *assignment) assignment = kept;
  const std::lock_guard lock(mutex_);
  // Counts every build, including one that is then dropped for an equal or earlier one.
  ++builds_;
  // Creates an empty slot for a network seen for the first time, hence the null tests on
  // `assignment` below.
  Built& slot = built_[network.id];
  // Another caller finished this position first. Its object is returned, so that everyone at one
  // position holds the same pointer.
  if (slot.assignment && slot.position == position) return slot.assignment;
  // A slot only moves forward. If it already holds position 9, a caller with a view at 8 gets its
  // own build back and leaves the slot alone.
  if (!slot.assignment || slot.position < position) {
    // Compares pointers, not contents. A different view starts with no envelope, since the old one
    // encodes the view being replaced.
    if (slot.assignment != assignment) {
      slot = Built{position, assignment, nullptr};
    } else {
      // The kept view stands for this position too, and its envelope with it.
      slot.position = position;
    }
  }
  return assignment;
}

CodecResult<pb::NetworkAssignment> NetworkViews::envelope(const NetworkAssignment& network) {
  return envelope_of_view(network, nullptr);
}

// `network` must not be null; it is dereferenced before any check.
CodecResult<pb::NetworkAssignment> NetworkViews::envelope(
    const std::shared_ptr<const NetworkAssignment>& network) {
  return envelope_of_view(*network, network.get());
}

// Has three outcomes: the slot's stored envelope, a new envelope that is stored for later callers,
// or, for a view that is not the newest, an encoding that is neither stored nor counted.
CodecResult<pb::NetworkAssignment> NetworkViews::envelope_of_view(
    const NetworkAssignment& network, const NetworkAssignment* identity) {
  std::shared_ptr<const NetworkAssignment> shared;
  {
    const std::lock_guard lock(mutex_);
    const auto it = built_.find(network.network.id);
    if (it != built_.end()) {
      // The pointer test comes first and spares a comparison of the whole contents under the lock.
      // With no identity given, the contents decide.
      if (it->second.envelope &&
          (it->second.assignment.get() == identity || *it->second.assignment == network)) {
        return *it->second.envelope;
      }
      // Holding the pointer keeps this view alive after the lock is released, even if the slot
      // moves on.
      shared = it->second.assignment;
    }
  }
  // Compared and encoded outside the lock; the streams shipping the same view at once may each
  // encode it, and the first to finish keeps its envelope for the rest.
  if (!shared || (shared.get() != identity && !(*shared == network))) {
    return encode_network(network);
  }
  auto encoded = encode_network(*shared);
  // A failed encoding goes straight to the caller. Nothing is stored, so the next call tries
  // again.
  if (!encoded) return encoded;
  auto kept = std::make_shared<const pb::NetworkAssignment>(std::move(*encoded));
  const std::lock_guard lock(mutex_);
  ++encodings_;
  const auto it = built_.find(network.network.id);
  // The slot may have changed during encoding. Storing the envelope without checking that it still
  // holds `shared` would pair one view with the bytes of another; if an envelope is already there,
  // it stays.
  if (it != built_.end() && it->second.assignment == shared && !it->second.envelope) {
    it->second.envelope = kept;
  }
  return *kept;
}

std::uint64_t NetworkViews::builds() const {
  const std::lock_guard lock(mutex_);
  return builds_;
}

std::uint64_t NetworkViews::encodings() const {
  const std::lock_guard lock(mutex_);
  return encodings_;
}

// Copies the whole view out, even when it is shared; network_view avoids that copy.
std::optional<NetworkAssignment> StoreDeps::network(const core::Id& id) const {
  const cluster::StoreView view = store_.view();
  const auto network = view.network(id);
  if (!network) return std::nullopt;
  if (views_ != nullptr) return *views_->get(view, *network);
  return network_assignment(view, *network);
}

// Null means the store has no such network, which resolve turns into a forget.
std::shared_ptr<const NetworkAssignment> StoreDeps::network_view(const core::Id& id) const {
  if (views_ == nullptr) return DependencyLookup::network_view(id);
  const cluster::StoreView view = store_.view();
  const auto network = view.network(id);
  if (!network) return nullptr;
  return views_->get(view, *network);
}

// An id that is no longer in the store is forgotten, so a removal needs no marking of its own in
// `dirty`. Each object is read in a separate view, so a batch is not one snapshot: a write may
// land between two reads.
void resolve(const cluster::ClusterStore& store, AssignmentTracker& tracker, Dirty dirty,
             NetworkViews* views) {
  const StoreDeps deps(store, views);
  for (const core::Id& id : dirty.tasks) {
    // The task is copied out and the view closed before the tracker runs, because observe_task is
    // given `deps`, whose lookups open views of their own.
    std::optional<core::Task> task;
    {
      const cluster::StoreView view = store.view();
      if (const auto stored = view.task(id)) task = *stored;
    }
    if (task) {
      tracker.observe_task(*task, deps);
    } else {
      tracker.forget_task(id);
    }
  }
  for (const core::Id& id : dirty.secrets) {
    if (auto secret = deps.secret(id)) {
      tracker.observe_secret(*secret);
    } else {
      tracker.forget_secret(id);
    }
  }
  for (const core::Id& id : dirty.configs) {
    if (auto config = deps.config(id)) {
      tracker.observe_config(*config);
    } else {
      tracker.forget_config(id);
    }
  }
  for (const core::Id& id : dirty.networks) {
    // Passes on the shared pointer rather than a copy, so an unchanged network reaches the tracker
    // as the object it may already hold.
    if (auto network = deps.network_view(id)) {
      tracker.observe_network(std::move(network));
    } else {
      tracker.forget_network(id);
    }
  }
}

}  // namespace vorn::dispatcher
