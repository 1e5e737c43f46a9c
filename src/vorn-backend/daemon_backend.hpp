// DaemonBackend: the daemon's engine backend. Every cluster-object operation of the engine API
// reads the local replica of the cluster store and changes it only through proposals to the Raft
// leader. The backend never caches the cluster runtime: each call takes the core that the slot
// publishes at that moment, so joins, leaves and role changes need no re-wiring.
//
// The node-local parts (health, logs, exec, images, volumes, address management) are reached
// through the node runtime's interfaces (vorn-node); the runtime holds every one of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-api/backend.hpp"
#include "vorn-backend/container_index.hpp"
#include "vorn-backend/containers.hpp"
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

// Points inside a container wait where tests and benchmarks step in; the daemon sets none.
struct WaitSeams {
  // Runs once the container is resolved, before the store is taken again for the watch.
  std::function<void()> before_watch;
  // Runs after every lookup of the waited task (its view already released), before the answer is
  // decided.
  std::function<boost::asio::awaitable<void>()> after_lookup;
};

struct BackendOptions {
  // The supervisor wait, the container waits and polls run on it.
  std::shared_ptr<Clock> clock = Clock::system();
  WaitSeams wait_seams;
};

class DaemonBackend final : public api::Backend {
 public:
  // The slot is shared with the daemon and the cluster supervisor, the node runtime with the
  // daemon; the runtime has every part (the daemon's builder makes each, tests put doubles in).
  DaemonBackend(std::shared_ptr<ClusterSlot> slot, std::shared_ptr<const node::NodeRuntime> node,
                BackendOptions options = {});

  // ---- the frame ----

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

  // The swarm status as this node tells it; a manager reads its nodes from `view`, which it must
  // hand in.
  api::SwarmStatus swarm_status_of(const ClusterCore& cluster_now,
                                   const cluster::StoreView* view) const;
  // The container counts of the system information as a worker tells them, from its task
  // database; the image count is left at zero.
  Op<api::Counts> local_container_counts() const;
  // How many images the image store holds; zero when it cannot be read.
  Op<std::int64_t> image_count() const;
  // The image store's listing; empty when it cannot be read.
  Op<std::shared_ptr<const std::vector<image::PulledImage>>> stored_images() const;
  // Stored reference text to what the container records show of its image, from a listing.
  static containers::ImageFactsMap image_facts(const std::vector<image::PulledImage>& stored);
  // Not found when the image store holds `reference` for another platform than `platform`.
  boost::asio::awaitable<void> check_stored_platform(const image::ImageReference& reference,
                                                     const core::Platform& platform) const;
  // This node's address plan, or none when it cannot be opened.
  Op<std::shared_ptr<const LocalIpam>> ipam() const;
  // The id `docker images` shows for the image a container names; empty when none is recorded.
  Op<std::string> image_id_of(const std::string& image) const;
  // The run defaults of the stored image a container names; none when the store holds no such
  // image or cannot be read.
  Op<std::optional<image::ImageConfig>> image_config_of(const std::string& image) const;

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
  const node::TaskRecords& task_db() const { return *task_db_; }
  const node::Datasets& datasets() const { return node_->datasets; }
  const std::string& network_name() const { return node_->network_name; }
  const std::filesystem::path& state_dir() const { return node_->state_dir; }

  // ---- the operations: every family's list (vorn-api/backend.hpp), each defined in the module of
  // its objects ----

  VORN_BACKEND_OPERATIONS(VORN_OVERRIDE_OPERATION)

  // ---- helpers shared by the operation modules ----

  // Turns autolock on or off, proposing only a change; the detail of the cluster as read after.
  Op<api::SwarmDetail> swarm_set_autolock_impl(bool enabled) const;
  // Removes a network that no task or service uses.
  Op<void> remove_network_impl(std::string_view reference) const;
  // The task ids of the visible standalone containers that are stopped and whose service has no
  // live visible task.
  std::set<std::string> stopped_container_ids() const;
  Op<api::PrunedVolumes> prune_volumes_impl(bool all) const;
  // The volumes the store's tasks name (this node's task database on a worker), each with the ids
  // of the containers that name it; with `templates` also those services' task templates name
  // (with no container).
  Op<std::map<std::string, std::vector<std::string>>> volume_users(bool templates) const;
  // Makes on this node every named volume of `container` it does not hold yet, and names and
  // makes every anonymous one, labelled anonymous; the names made. On a failure the ones made go
  // again and the error is thrown.
  Op<std::vector<std::string>> make_container_volumes(core::ContainerSpec& container) const;
  // The mount points of the volumes among `mounts` that this node holds, by name; none when the
  // volumes cannot be listed.
  Op<api::Labels> volume_mountpoints(const std::vector<core::Mount>& mounts) const;
  // Removes the anonymous volumes among a removed container's `mounts` that no other container
  // names, waiting (at most containers::kVolumeReleaseWait) while the node still holds one mounted;
  // what cannot go stays, with a WARN.
  Op<void> remove_anonymous_volumes(const std::vector<core::Mount>& mounts) const;
  // Removes the volumes a create made for a container that was not created, but none a stored
  // task names; failures are logged.
  Op<void> remove_made_volumes(const std::vector<std::string>& made) const;
  Op<api::PrunedNetworks> prune_networks_impl() const;
  // The network and the container's task, resolved in one view.
  std::pair<core::Network, core::Task> resolve_attachment(std::string_view network,
                                                          std::string_view container) const;

 private:
  // Where every write of the backend goes: the manager core's access (the store on the leader, a
  // forward elsewhere), one transaction, its applied version or why there is none (no mapping).
  Op<cluster::ForwardResult> propose(const ManagerCore& manager, core::Proposal proposal) const;
  // Queues a join or leave for the cluster supervisor and waits for its answer, at most 120 s.
  Op<core::Id> control_join(api::SwarmJoinOptions options) const;
  Op<void> control_leave(bool force) const;
  // Proposes the updated cluster object (the settings changes).
  Op<void> change_cluster(core::Cluster updated, std::string_view what) const;
  // Sends a signal other than KILL to the main process of a live container of this node through
  // its agent; the container keeps running. Refused (400) for a container of another node.
  Op<void> deliver_signal(
      const std::string& reference, int number,
      const std::function<cluster::Shared<core::Task>(const cluster::StoreView&)>& live_task) const;

  // The store could not take the stop or kill of a container (`refusal`: its log cannot be
  // written, or no leader is known): a live container of this node is stopped here all the
  // same, with `signal` and, unless that was KILL, KILL after `grace`. The store learns of the
  // exit from the agent once it takes writes again. False, doing nothing, for a container that
  // runs elsewhere or is not live.
  Op<bool> stop_on_this_node(const std::string& reference, int signal,
                             std::chrono::nanoseconds grace, const BackendError& refusal) const;
  // Where the end of task `id`'s container is now: what the store shows, or, with
  // `ask_this_node`, for a task of this node, this node's own record of it when the store has not
  // heard of its end yet (or cannot be read).
  Op<containers::TaskEnd> task_end(const core::Id& id, bool ask_this_node) const;
  // Looks at the store every 100 ms, for at most `bound`, until the task's end has come as far
  // as `wanted`; how far it came (this node's own record asked last when the store never told).
  Op<containers::TaskEnd> await_end(core::Id id, std::chrono::nanoseconds bound,
                                    containers::TaskEnd wanted) const;

  std::shared_ptr<ClusterSlot> slot_;
  std::shared_ptr<const node::NodeRuntime> node_;
  std::shared_ptr<const node::TaskRecords> task_db_;
  std::shared_ptr<Clock> clock_;
  ContainerIndexCache container_index_;
  ContainerListCache container_lists_;
  EventSender events_;
  WaitSeams wait_seams_;
};

template <class T>
boost::asio::awaitable<T> DaemonBackend::propose_from_view(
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
