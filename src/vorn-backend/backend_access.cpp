/*
 * Reads the cluster store and the node's task database for the engine API, sends changes to the
 * leader, and turns failures into the BackendError a client gets. A write takes one ManagerCore
 * from manager(), keeps it across the proposal, and on failure gives that same core's store to
 * forward_error. The two proposing operations differ in one outcome: a held claim comes back as a
 * value from propose_claiming, while propose_via_leader throws it like other refusals. Neither
 * retries; that is left to propose_from_view in the header.
 */
#include "vorn-backend/backend_access.hpp"

#include <fmt/format.h>

#include "vorn-backend/names.hpp"
#include "vorn-base/assert.hpp"

namespace vorn::backend {

namespace asio = boost::asio;

// `what` is a verb phrase that completes "cannot ...": with "start container web", a version
// conflict reads "cannot start container web: the object changed underneath (...)". The checks run
// from the most specific cause to the least, so their order decides the answer.
BackendError forward_error(std::string_view what, const cluster::ClusterStore& store,
                           const cluster::ForwardError& error) {
  using Kind = cluster::ForwardError::Kind;
  // A rejection means the proposal was judged and turned down, so the answer is about the objects:
  // not found for a missing one, a conflict for the rest.
  if (const cluster::ProposalRejection* rejection = error.rejection()) {
    if (const auto* missing =
            std::get_if<cluster::ProposalRejection::NotFound>(&rejection->value)) {
      return BackendError::not_found(fmt::format("cannot {}: no such {} {}", what,
                                                 core::to_string(missing->kind), missing->id));
    }
    // Arrives here from the operations that propose once. propose_from_view handles this rejection
    // itself by trying again from a new view.
    if (std::holds_alternative<cluster::ProposalRejection::SequenceConflict>(rejection->value)) {
      return BackendError::conflict(
          fmt::format("cannot {}: the object changed underneath ({})", what, error.message()));
    }
    return BackendError::conflict(fmt::format("cannot {}: {}", what, rejection->to_string()));
  }
  // Tested before outcome_unknown() below, so these two kinds are answered as unavailable whatever
  // the outcome.
  if (error.kind() == Kind::Storage || error.kind() == Kind::Lagging) {
    return BackendError::unavailable(fmt::format("cannot {}: {}", what, error.message()));
  }
  // With an unknown outcome the text must not claim that writes are refused, since the change may
  // have been made; the error's own message is used then.
  if (error.kind() == Kind::NoLeader) {
    // A refusal for want of a leader is worth retrying later: 503, as for a full disk.
    if (error.outcome_unknown()) {
      return BackendError::unavailable(fmt::format("cannot {}: {}", what, error.message()));
    }
    return BackendError::unavailable(fmt::format(
        "cannot {}: this cluster has no raft leader right now; writes are refused until one is "
        "elected",
        what));
  }
  // The client is told to read again first because a blind retry could make the same change twice.
  if (error.outcome_unknown()) {
    return BackendError::internal(
        fmt::format("cannot {}: the outcome is unknown, the change may have been made ({}). "
                    "Re-read before retrying",
                    what, error.message()));
  }
  // The address is the one the store knows while the error is built, which may differ from the
  // leader the forward went to.
  return BackendError::internal(fmt::format("cannot {}: forwarding to the leader at {} failed ({})",
                                            what, store.leader_addr().value_or("unknown"),
                                            error.message()));
}

BackendError membership_error(std::string_view what, const cluster::MembershipError& error) {
  using Kind = cluster::MembershipError::Kind;
  // Kinds not named here are answered as conflicts, so a newly added kind becomes one too unless
  // it gets its own case.
  switch (error.kind()) {
    case Kind::NotLeader:
      // Refused for want of a leader here: worth retrying later.
      return BackendError::unavailable(
          fmt::format("cannot {}: this manager is not the raft leader; retry against {}", what,
                      error.leader_addr().value_or("the current leader")));
    case Kind::NotFound:
      return BackendError::not_found(fmt::format("cannot {}: {}", what, error.message()));
    default:
      return BackendError::conflict(fmt::format("cannot {}: {}", what, error.message()));
  }
}

// The two parts are added: 5 s and 250000000 ns become 5.25 s after the epoch of api::Time.
api::Time to_api_time(Timestamp t) {
  return api::Time(std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos));
}

BackendAccess::BackendAccess(std::shared_ptr<ClusterSlot> slot,
                             std::shared_ptr<const node::NodeRuntime> node,
                             std::shared_ptr<Clock> clock)
    : slot_(std::move(slot)),
      node_(std::move(node)),
      task_db_(node_->task_db),
      clock_(std::move(clock)),
      // Subscribers make their own receivers; the first one goes at once.
      events_(Broadcast<api::EventMessage>::channel(kEventCapacity).first) {
  VORN_ASSERT(slot_ != nullptr, "the engine backend is built without a cluster slot");
  VORN_ASSERT(node_ != nullptr, "the engine backend is built without a node runtime");
}

// The caller shares ownership of the core, so it stays valid for as long as the result is held,
// even when the slot publishes another meanwhile.
std::shared_ptr<const ClusterCore> BackendAccess::cluster() const {
  auto cluster_now = slot_->current();
  if (!cluster_now) throw BackendError::internal(std::string(kNoRuntime));
  return cluster_now;
}

// Returned as a copy, so an operation can keep one store and one access across its suspensions.
// Calling this twice within an operation may give two different cores.
ManagerCore BackendAccess::manager() const {
  auto cluster_now = cluster();
  if (!cluster_now->manager) throw BackendError::not_a_swarm_manager();
  return *cluster_now->manager;
}

cluster::ClusterStore BackendAccess::store() const { return manager().store; }

BackendAccess::Op<std::vector<core::Task>> BackendAccess::local_tasks() const {
  std::vector<node::TaskRecord> records;
  try {
    records = co_await task_db_->records();
  } catch (const node::TaskRecordsError& e) {
    throw BackendError::internal(
        fmt::format("cannot read this node's local task db: {}", e.message()));
  }
  std::vector<core::Task> tasks;
  tasks.reserve(records.size());
  for (auto& record : records) {
    // A record keeps the last status beside the task, so it is put into the task first; the next
    // line moves the whole task out.
    record.task.status = std::move(record.status);
    tasks.push_back(std::move(record.task));
  }
  // The database lists by id already; the order is part of this answer, so it is kept here.
  std::sort(tasks.begin(), tasks.end(),
            [](const core::Task& a, const core::Task& b) { return a.id.str() < b.id.str(); });
  co_return tasks;
}

BackendAccess::Op<core::Task> BackendAccess::local_task(std::string_view reference) const {
  // The copy keeps the text valid across the suspension below. It is made only when the body
  // starts to run, so the caller's characters must live until the awaitable is awaited.
  const std::string wanted(reference);
  const std::vector<core::Task> tasks = co_await local_tasks();
  co_return names::resolve_local(tasks, wanted);
}

// Not a coroutine of its own: it hands over the access's, so a write costs no frame here.
BackendAccess::Op<cluster::ForwardResult> BackendAccess::propose(const ManagerCore& manager,
                                                                 core::Proposal proposal) const {
  // The caller must hold `manager` until the returned awaitable has finished, as both proposing
  // operations do with a local, since the work runs on its access.
  return manager.access->propose(std::move(proposal), cluster::CallerIdentity{});
}

BackendAccess::Op<std::uint64_t> BackendAccess::propose_via_leader(
    std::vector<core::StoreAction> actions, std::string_view what) const {
  // Copied because the phrase is needed after the suspension, when an error is built.
  const std::string phrase(what);
  const ManagerCore manager_now = manager();
  core::Proposal proposal{std::move(actions)};
  auto outcome = co_await propose(manager_now, std::move(proposal));
  if (!outcome) throw forward_error(phrase, manager_now.store, outcome.error());
  co_return *outcome;
}

BackendAccess::Op<tl::expected<std::uint64_t, cluster::ProposalRejection::ClaimHeld>>
BackendAccess::propose_claiming(std::vector<core::StoreAction> actions,
                                std::vector<core::StoreClaim> claims, std::string_view what) const {
  const std::string phrase(what);
  const ManagerCore manager_now = manager();
  core::Proposal proposal{std::move(actions), std::move(claims)};
  auto outcome = co_await propose(manager_now, std::move(proposal));
  if (outcome) co_return *outcome;
  // Null when the failure was not a refusal of the proposal, such as a missing leader; that goes
  // on to the throw below.
  if (const cluster::ProposalRejection* rejection = outcome.error().rejection()) {
    // A held claim is an expected answer that the caller can act on, for example by choosing
    // another name. It is copied out because `held` points into `outcome`, which ends with this
    // coroutine.
    if (const auto* held = std::get_if<cluster::ProposalRejection::ClaimHeld>(&rejection->value)) {
      co_return tl::unexpected(*held);
    }
  }
  throw forward_error(phrase, manager_now.store, outcome.error());
}

}  // namespace vorn::backend
