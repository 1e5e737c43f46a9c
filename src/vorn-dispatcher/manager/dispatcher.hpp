// The manager side of the node sessions: one Dispatcher per manager runtime, a cheap handle on
// the shared state every RPC, session stream and background loop holds. It serves sessions only
// while its manager leads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/notify.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/random.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-dispatcher/manager/liveness.hpp"
#include "vorn-dispatcher/manager/manager_list.hpp"
#include "vorn-dispatcher/manager/node_writes.hpp"
#include "vorn-dispatcher/manager/resolve.hpp"
#include "vorn-dispatcher/manager/settings.hpp"
#include "vorn-dispatcher/manager/status_writer.hpp"
#include "vorn-dispatcher/status.hpp"
#include "vorn-proto/dispatcher.hpp"

namespace vorn::dispatcher {

struct SessionEntry {
  std::string session_id;
  // Cancelling it ends the session's streams.
  CancellationToken cancel;
};

struct Inner {
  Inner(cluster::ClusterStore store_handle, core::Id manager_id, DispatcherSettings fixed,
        std::shared_ptr<Clock> time, FractionSource fractions)
      : store(std::move(store_handle)),
        node_id(std::move(manager_id)),
        settings(fixed),
        clock(std::move(time)),
        fraction(std::move(fractions)),
        liveness(fixed.heartbeat),
        status_writer(node_id, store, clock),
        node_writes(store, clock) {}

  cluster::ClusterStore store;
  core::Id node_id;
  DispatcherSettings settings;
  std::shared_ptr<Clock> clock;
  FractionSource fraction;
  // Plain mutexes, each held only for one table operation, never across a suspension and never
  // two at once.
  mutable std::mutex liveness_mutex;
  Liveness liveness;
  mutable std::mutex sessions_mutex;
  std::map<core::Id, SessionEntry> sessions;
  // Statuses received and not yet written, newest per task.
  mutable std::mutex statuses_mutex;
  StatusQueue statuses;
  // Wakes the status loop before its interval ends.
  Notify status_wake;
  // Raised by every status queued: an idle status loop waits for it rather than for a timer.
  Notify status_queued;
  // Used by the status loop alone, one status at a time.
  StatusWriter status_writer;
  // The networks every stream ships, built once per store position.
  NetworkViews network_views;
  // The managers every session stream sends, built once per store position.
  ManagerLists manager_lists;
  // Every change the dispatcher makes to node objects, batched into shared transactions.
  NodeWrites node_writes;
};

class Dispatcher {
 public:
  static Dispatcher create(cluster::ClusterStore store, core::Id node_id,
                           DispatcherSettings settings,
                           std::shared_ptr<Clock> clock = Clock::system(),
                           FractionSource fraction = thread_fraction);

  // The loops of the dispatcher on `executor`, stopped by cancelling `token`: [sweep, status].
  std::vector<JoinHandle<void>> spawn(const boost::asio::any_io_executor& executor,
                                      CancellationToken token) const;
  // What the cluster server's deferred dispatcher installs.
  std::shared_ptr<proto::v1::Dispatcher> service() const;

  std::size_t open_sessions() const;
  // Makes the session the node's only one; the replaced one's token is cancelled after the
  // table lock is released.
  void replace_session(const core::Id& node_id, std::string session_id, CancellationToken cancel);
  // Takes the node's entry out of the table and cancels it; false when there was none.
  bool drop_session(const core::Id& node_id);
  // Takes every entry out and cancels each once; answers how many there were.
  std::size_t drop_all_sessions();

  // Who calls: the identity the server attached, authorized against the cluster object.
  proto::Result<ca::PeerIdentity> identify(const proto::Extensions& extensions) const;
  // The full admission of Heartbeat, UpdateTaskStatus and Assignments: identity, leadership,
  // then the session the caller presents.
  proto::Result<core::Id> authorize(const proto::Extensions& extensions,
                                    std::string_view session_id) const;

  boost::asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> session(
      proto::Request<proto::v1::SessionRequest> request) const;
  boost::asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> heartbeat(
      proto::Request<proto::v1::HeartbeatRequest> request) const;
  // Queues the readable statuses of the caller's own tasks and lists every other one as
  // refused; the call fails as a whole only in admission.
  boost::asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>> update_task_status(
      proto::Request<proto::v1::UpdateTaskStatusRequest> request) const;
  // The node's assignments: a snapshot, then increments, until its session ends.
  boost::asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> assignments(
      proto::Request<proto::v1::AssignmentsRequest> request) const;

  Inner& inner() const { return *inner_; }

 private:
  explicit Dispatcher(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Leads, and has applied an entry of the current term.
bool leads_applied_term(const cluster::RaftStatus& status);
// Nothing when this manager leads with its term applied; otherwise the redirect naming the
// leader (itself while its term is not applied yet; the metadata key is there, empty, when no
// leader is known).
std::optional<proto::Status> require_leader(const cluster::ClusterStore& store);
proto::Status rejection_status(const SessionRejection& rejection);

}  // namespace vorn::dispatcher
