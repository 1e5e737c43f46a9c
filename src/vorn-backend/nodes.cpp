// The node operations: listing and inspection with each manager's live standing in the Raft
// membership, specification and role changes, and removal with the certificate blacklist.
#include <fmt/format.h>

#include <algorithm>

#include "vorn-backend/swarm.hpp"
#include "vorn-backend/swarm_backend.hpp"

namespace vorn::backend {

namespace {

// The words used in the log field; any role other than Manager reads as a worker.
std::string_view role_word(core::NodeRole role) {
  return role == core::NodeRole::Manager ? "vorn-manager" : "vorn-worker";
}

// The switch has no default, so a compiler that checks enum switches can point out a state added
// later. The return after it answers for a value outside the enumerators.
std::string state_name(core::NodeState state) {
  switch (state) {
    case core::NodeState::Unknown:
      return "Unknown";
    case core::NodeState::Down:
      return "Down";
    case core::NodeState::Ready:
      return "Ready";
    case core::NodeState::Disconnected:
      return "Disconnected";
  }
  return "Unknown";
}

}  // namespace

// Gathers the nodes under a store view that ends with its block, then orders them and lays the
// Raft standing over the results. The members are read before the view is taken, so the two are
// separate readings and not one snapshot.
SwarmBackend::Op<std::vector<api::NodeSummary>> SwarmBackend::list_nodes() const {
  const ManagerCore manager_now = access_.manager();
  const auto members = manager_now.store.raft_members();
  std::vector<api::NodeSummary> out;
  {
    const cluster::StoreView view = manager_now.store.view();
    for (const auto& node : view.nodes()) out.push_back(api::NodeSummary{*node});
  }
  // Ordering by id text makes the answer independent of the order in which the store yields its
  // nodes.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.node.id.str() < b.node.id.str(); });
  for (auto& summary : out) swarm::membership_overlay(summary.node, members);
  co_return out;
}

// Resolves the reference to one node inside a short-lived view, then applies the same membership
// overlay as list_nodes to the local result, so both calls report a manager's standing alike.
SwarmBackend::Op<api::NodeDetail> SwarmBackend::inspect_node(std::string_view reference) const {
  const ManagerCore manager_now = access_.manager();
  const auto members = manager_now.store.raft_members();
  core::Node node;
  {
    const cluster::StoreView view = manager_now.store.view();
    node = swarm::resolve_node(view, reference, access_.cluster()->node_id);
  }
  swarm::membership_overlay(node, members);
  co_return api::NodeDetail{std::move(node)};
}

// Works in two steps, each with its own write: first the role, then name, labels and availability.
// The version is compared once, before either step, against the node as first read.
SwarmBackend::Op<void> SwarmBackend::update_node(std::string_view reference, std::uint64_t version,
                                                 api::NodeSpecUpdate update) const {
  const ManagerCore manager_now = access_.manager();
  core::Node node;
  {
    const cluster::StoreView view = manager_now.store.view();
    node = swarm::resolve_node(view, reference, access_.cluster()->node_id);
  }
  // Optimistic locking: if the stored version is 12 and the caller read 11, someone else wrote in
  // between and the request is refused before anything changes.
  if (node.meta.version.value != version) {
    throw BackendError::conflict(
        fmt::format("node {} has moved on (version {}, you sent {}); re-read it and retry", node.id,
                    node.meta.version.value, version));
  }
  if (update.role != node.spec.role) {
    constexpr std::string_view no_consensus =
        "this node is not a manager; it cannot change a node's role";
    // Asked before the branch, so promotion needs running consensus on this node just as demotion
    // does.
    if (!manager_now.access->consensus_running())
      throw BackendError::internal(std::string(no_consensus));
    // The directions take different paths. A demotion goes through the membership call, which can
    // refuse with a MembershipError, while a promotion only writes the wanted role to the store
    // and the node joins the Raft group later through its own session.
    if (update.role == core::NodeRole::Worker) {
      bool demoted = false;
      try {
        demoted = co_await manager_now.access->demote_to_worker(node.id);
      } catch (const cluster::MembershipError& e) {
        throw membership_error("demote the node", e);
      }
      if (!demoted) throw BackendError::internal(std::string(no_consensus));
      VORN_INFO(swarm::kTarget)
          .field("node_id", node.id.str())
          .message(
              "node demoted to worker; it applies the change through its session (renewed "
              "certificate, worker runtime)");
    } else {
      // A copy, because the proposal consumes the object it is given while node.id is still needed
      // for the log line and the second read.
      core::Node promoted = node;
      promoted.spec.role = core::NodeRole::Manager;
      promoted.meta.updated_at = access_.wall_timestamp();
      auto actions = actions_of(core::StoreAction::update(core::StoreObject{std::move(promoted)}));
      co_await access_.propose_via_leader(std::move(actions), "promote the node");
      VORN_INFO(swarm::kTarget)
          .field("node_id", node.id.str())
          .message(
              "node promoted to manager; it renews its certificate and joins the raft group "
              "through its session, no restart");
    }
  }
  // Empty means there is nothing left to write. It is declared outside the block so that the view
  // is gone before the proposal below is awaited.
  std::optional<core::Node> changed;
  {
    const cluster::StoreView view = manager_now.store.view();
    // Read again, since the role step may have written this node and time has passed while it was
    // awaited. Building on the earlier copy could put the old role back, and the node may have
    // been removed meanwhile.
    auto fresh = view.node(node.id);
    if (!fresh) throw BackendError::not_found(fmt::format("node {} is gone", node.id));
    // Role is left out of the comparison because the first step dealt with it. A request that
    // changes only the role therefore makes no second proposal.
    if (fresh->spec.name != update.name || fresh->spec.labels != update.labels ||
        fresh->spec.availability != update.availability) {
      changed.emplace(*fresh);
      changed->spec.name = update.name;
      changed->spec.labels = update.labels;
      changed->spec.availability = update.availability;
      changed->meta.updated_at = access_.wall_timestamp();
    }
  }
  if (changed) {
    auto actions = actions_of(core::StoreAction::update(core::StoreObject{std::move(*changed)}));
    co_await access_.propose_via_leader(std::move(actions), "update the node");
  }
  VORN_INFO(swarm::kTarget)
      .field("node_id", node.id.str())
      .field("role", role_word(update.role))
      .field("availability", rec::enum_name(update.availability))
      .field("labels", update.labels.size())
      .message("node spec updated");
}

// The order matters: refusals come first, then a manager leaves consensus, and only then is the
// node object removed. An error in the demotion ends the call with the node still in the store and
// no blacklist entry written.
SwarmBackend::Op<void> SwarmBackend::remove_node(std::string_view reference, bool force) const {
  // Keep this handle for the whole coroutine: manager_now below is a reference reached through it
  // and is used again after the demotion has been awaited.
  const auto cluster_now = access_.cluster();
  if (!cluster_now->manager) throw BackendError::not_a_swarm_manager();
  const ManagerCore& manager_now = *cluster_now->manager;
  core::Node node;
  {
    const cluster::StoreView view = manager_now.store.view();
    node = swarm::resolve_node(view, reference, cluster_now->node_id);
  }
  // Checked ahead of `force`, so force does not lift it.
  if (node.id.str() == cluster_now->node_id) {
    throw BackendError::conflict(
        "a node cannot remove itself: run `vorn swarm leave` on it, or remove it from another "
        "manager");
  }
  // Without force only Down passes; Unknown and Disconnected are refused just like Ready.
  if (!force && node.status.state != core::NodeState::Down) {
    throw BackendError::conflict(
        fmt::format("node {} is {}: only a down node can be removed without force", node.id,
                    state_name(node.status.state)));
  }
  // The test is the presence of a manager status, not the role in the spec.
  if (node.manager_status) {
    bool demoted = false;
    try {
      demoted = co_await manager_now.access->demote_to_worker(node.id);
    } catch (const cluster::MembershipError& e) {
      throw membership_error("remove the manager from consensus", e);
    }
    if (!demoted) {
      throw BackendError::internal("this node is not a manager; it cannot remove a member");
    }
  }
  // Fetched after the demotion and through a new view, so the blacklist entry is added to the
  // Cluster object as it stands now and not as it stood before the wait.
  core::Cluster updated;
  {
    const cluster::StoreView view = manager_now.store.view();
    auto stored = view.cluster();
    if (!stored) throw BackendError::internal("this node has no Cluster object");
    updated = *stored;
  }
  const Timestamp now = access_.wall_timestamp();
  // The entry's time lies kBlacklistSeconds ahead of now, with the nanoseconds carried over. An
  // entry already there for this id gets the new time, where a plain insert would keep the old
  // one.
  updated.blacklisted_certs.insert_or_assign(
      node.id.str(), Timestamp{now.seconds + swarm::kBlacklistSeconds, now.nanos});
  updated.meta.updated_at = now;
  // Blacklisting and removal travel in one proposal, so the node is not dropped by one write while
  // its certificate waits for another.
  auto actions = actions_of(core::StoreAction::update(core::StoreObject{std::move(updated)}),
                            core::StoreAction::remove(core::ObjectKind::Node, node.id));
  co_await access_.propose_via_leader(std::move(actions), "remove the node");
  VORN_INFO(swarm::kTarget)
      .field("node_id", node.id.str())
      .field("force", force)
      .message("node removed and its certificate blacklisted");
}

}  // namespace vorn::backend
