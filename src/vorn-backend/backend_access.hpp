// BackendAccess: what the families of the engine backend share. Every cluster-object operation
// reads the local replica of the cluster store and changes it only through proposals to the Raft
// leader. The access never caches the cluster runtime: each call takes the core that the slot
// publishes at that moment, so joins, leaves and role changes need no re-wiring.
//
// The node-local parts (health, logs, exec, images, volumes, address management) are reached
// through the node runtime's interfaces (vorn-node); the runtime holds every one of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/container_index.hpp"
#include "vorn-backend/node_parts.hpp"
#include "vorn-base/async/broadcast.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/node/membership_error.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/transport/forward_error.hpp"

namespace vorn::backend {

using api::BackendError;

inline constexpr std::string_view kTarget = "vornd::backend";
inline constexpr std::string_view kNoRuntime =
    "this node has no cluster runtime; vornd must be restarted";
// The optimistic change loop's attempts.
inline constexpr int kChangeAttempts = 5;
// How long join and leave wait for the cluster supervisor, from the moment they are queued.
inline constexpr std::chrono::seconds kSupervisorWait{120};
// The engine-event channel's capacity.
inline constexpr std::size_t kEventCapacity = 256;

using EventSender = Broadcast<api::EventMessage>::Sender;

// The engine API's error for a failed proposal of the change `what`.
BackendError forward_error(std::string_view what, const cluster::ClusterStore& store,
                           const cluster::ForwardError& error);
// The engine API's error for a failed membership change `what`.
BackendError membership_error(std::string_view what, const cluster::MembershipError& error);

// What a decision of the change loop answers: the actions to propose (none: nothing to change)
// and the value the operation answers once they are committed.
template <class T>
struct Decision {
  std::vector<core::StoreAction> actions;
  T value;
};

// What every family of the engine backend shares: the slot of the cluster role that serves now,
// the node runtime, the clock, the event channel and the container index, and the reads and writes
// of the cluster store built on them. Shared by every request at once; it holds no request's state.
class BackendAccess {
 public:
  template <typename T>
  using Op = boost::asio::awaitable<T>;

  // The slot is shared with the daemon and the cluster supervisor, the node runtime with the
  // daemon; the runtime has every part (the daemon's builder makes each, tests put doubles in).
  BackendAccess(std::shared_ptr<ClusterSlot> slot, std::shared_ptr<const node::NodeRuntime> node,
                std::shared_ptr<Clock> clock);

  // The core published now; 500 without one.
  std::shared_ptr<const ClusterCore> cluster() const;
  // Its manager part; 500 without a runtime, 503 on a worker.
  ManagerCore manager() const;
  cluster::ClusterStore store() const;
  // Every task of this node's task database, each with its last recorded status, by id.
  Op<std::vector<core::Task>> local_tasks() const;
  // One of them, by id, name or id prefix.
  Op<core::Task> local_task(std::string_view reference) const;
  // One transaction through the leader; the applied version, or the error forward_error makes.
  Op<std::uint64_t> propose_via_leader(std::vector<core::StoreAction> actions,
                                       std::string_view what) const;
  // The same with `claims` checked where the transaction commits (a name, an ingress port, a
  // subnet; vorn-cluster/store/store_claims.hpp): the applied version, or the claim another object
  // held then with its holder. Every other failure is thrown as propose_via_leader throws it.
  Op<tl::expected<std::uint64_t, cluster::ProposalRejection::ClaimHeld>> propose_claiming(
      std::vector<core::StoreAction> actions, std::vector<core::StoreClaim> claims,
      std::string_view what) const;
  // The optimistic change loop: `decide` sees a fresh view on each of at most five attempts and
  // only within its call; a version conflict starts the next attempt.
  template <class T>
  Op<T> propose_from_view(std::string what,
                          std::function<Decision<T>(const cluster::StoreView&)> decide) const;

  // The visible containers of the view's contents, kept between reads while they do not change.
  std::shared_ptr<const ContainerIndex> container_index(const cluster::StoreView& view) const {
    return container_index_.of(view);
  }
  const std::shared_ptr<ClusterSlot>& slot() const { return slot_; }
  const node::NodeRuntime& node() const { return *node_; }
  const EventSender& event_sender() const { return events_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  // The clock's wall time as a record's timestamp.
  Timestamp wall_timestamp() const { return Timestamp::from_system_clock(clock_->wall_now()); }
  const std::shared_ptr<const node::TaskRecords>& task_db() const { return task_db_; }

 private:
  // Where every write of the backend goes: the manager core's access (the store on the leader, a
  // forward elsewhere), one transaction, its applied version or why there is none (no mapping).
  Op<cluster::ForwardResult> propose(const ManagerCore& manager, core::Proposal proposal) const;

  std::shared_ptr<ClusterSlot> slot_;
  std::shared_ptr<const node::NodeRuntime> node_;
  std::shared_ptr<const node::TaskRecords> task_db_;
  std::shared_ptr<Clock> clock_;
  ContainerIndexCache container_index_;
  EventSender events_;
};

template <class T>
boost::asio::awaitable<T> BackendAccess::propose_from_view(
    std::string what, std::function<Decision<T>(const cluster::StoreView&)> decide) const {
  for (int attempt = 1; attempt <= kChangeAttempts; ++attempt) {
    const ManagerCore manager_now = manager();
    std::optional<Decision<T>> decision;
    {
      const cluster::StoreView view = manager_now.store.view();
      decision.emplace(decide(view));
    }
    if (decision->actions.empty()) co_return std::move(decision->value);
    core::Proposal proposal{std::move(decision->actions)};
    auto outcome = co_await propose(manager_now, std::move(proposal));
    if (outcome) co_return std::move(decision->value);
    const cluster::ProposalRejection* rejection = outcome.error().rejection();
    if (rejection == nullptr ||
        !std::holds_alternative<cluster::ProposalRejection::SequenceConflict>(rejection->value)) {
      throw forward_error(what, manager_now.store, outcome.error());
    }
    VORN_DEBUG(kTarget)
        .field("what", what)
        .field("attempt", attempt)
        .message("sequence conflict; retrying from a fresh view");
  }
  throw BackendError::conflict(fmt::format(
      "cannot {}: the object kept changing underneath ({} attempts)", what, kChangeAttempts));
}

// The actions of one transaction, built with this rather than as a braced list inside a co_await
// (docs/conventions.md).
template <class... Actions>
std::vector<core::StoreAction> actions_of(Actions&&... actions) {
  std::vector<core::StoreAction> out;
  out.reserve(sizeof...(actions));
  (out.push_back(std::forward<Actions>(actions)), ...);
  return out;
}

// A time stamp as the engine API's time.
api::Time to_api_time(Timestamp t);

}  // namespace vorn::backend
