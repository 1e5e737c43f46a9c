// Managers in one process with a dispatcher each, served on their internal gRPC listeners over
// real mutual TLS (cluster::testutil::ManagerGroup), worker identities with their node objects,
// and a thread-safe sink that keeps what reached it: the sessions of real agents and scripted
// nodes against real consensus, with leaders that can be stopped hard.
//
//   Runtime rt;
//   DispatcherGroup group(rt, 3);
//   auto workers = group.add_workers(20);
//   group.propose({...tasks assigned to workers[i].node_id...});
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/transport/peer_channels.hpp"
#include "vorn-dispatcher/agent/agent_state.hpp"
#include "vorn-dispatcher/agent/sink.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"

namespace vorn::dispatcher::testing {

// The cluster id of the group's certificates and of its cluster object.
inline constexpr std::string_view kGroupClusterId = "groupcluster0000000000001";

// Forwards every call to the dispatcher installed; UNAVAILABLE while none is.
class SwitchedDispatcher final : public proto::v1::Dispatcher {
 public:
  void install(std::shared_ptr<proto::v1::Dispatcher> dispatcher);
  void clear();

  boost::asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> session(
      proto::Request<proto::v1::SessionRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> heartbeat(
      proto::Request<proto::v1::HeartbeatRequest> request) override;
  boost::asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>> update_task_status(
      proto::Request<proto::v1::UpdateTaskStatusRequest> request) override;
  boost::asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> assignments(
      proto::Request<proto::v1::AssignmentsRequest> request) override;

 private:
  std::shared_ptr<proto::v1::Dispatcher> installed() const;
  mutable std::mutex mutex_;
  std::shared_ptr<proto::v1::Dispatcher> installed_;
};

// A node of the group's cluster: its identity (a worker certificate of the group's root), its
// stored node object's id and its mutual-TLS channels to the managers.
struct GroupWorker {
  core::Id node_id;
  ca::NodeIdentity identity;
  std::shared_ptr<ca::LiveIdentity> live;
  cluster::transport::PeerChannels channels;
};

// An agent channel source over a worker's mutual-TLS channels; there is no co-located socket.
class WorkerChannels {
 public:
  explicit WorkerChannels(cluster::transport::PeerChannels channels)
      : channels_(std::move(channels)) {}
  std::shared_ptr<grpc::Channel> mtls(const std::string& addr) const;
  std::shared_ptr<grpc::Channel> local(const std::string& path) const;

 private:
  cluster::transport::PeerChannels channels_;
};

// A Session request with a node description naming `hostname` and, when given, the node's data
// (underlay) address.
proto::v1::SessionRequest session_request(std::string hostname,
                                          std::optional<std::string> data_addr = std::nullopt);
// Task n, assigned to `node`, to run.
core::Task assigned_task(std::uint64_t n, const core::Id& node);

// Connects every channel (TLS handshake included) with at most `at_once` handshakes in flight:
// the listener resets handshakes past 16 at once from one address, and every scripted node of
// this process dials from 127.0.0.1. Throws when one does not connect within 30 s.
void connect_channels(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                      std::size_t at_once = 8);

class DispatcherGroup {
 public:
  DispatcherGroup(Runtime& rt, std::size_t managers, DispatcherSettings settings = {},
                  ca::TlsListenerLimits limits = {});
  ~DispatcherGroup();
  DispatcherGroup(const DispatcherGroup&) = delete;
  DispatcherGroup& operator=(const DispatcherGroup&) = delete;

  cluster::testutil::ManagerGroup& managers() { return *group_; }
  // The running member that leads with its term applied; throws when none does within `limit`.
  std::size_t leader(std::chrono::milliseconds limit = std::chrono::seconds(30));
  cluster::ClusterStore store(std::size_t i) { return group_->context(i).store; }
  // Every member as a peer of weight 1, as the managers list names them.
  std::vector<ManagerPeer> peers() const;

  // `count` worker identities, their node objects written (in transactions of 100).
  std::vector<GroupWorker> add_workers(std::size_t count);
  // Writes on the current leader, again on the next one when leadership moved; throws when it
  // cannot be written within 30 s.
  std::uint64_t propose(std::vector<core::StoreAction> actions);
  // Stops member i hard: its dispatcher's loops, then its server and consensus node.
  void stop(std::size_t i);
  // Reopens a stopped member from its directory on its port, with a new dispatcher.
  void reopen(std::size_t i);
  // Member i's listener serves `other` in place of its dispatcher (a comparison service on the
  // same listener), then its dispatcher again.
  void serve_instead(std::size_t i, std::shared_ptr<proto::v1::Dispatcher> other);
  void serve_dispatcher(std::size_t i);
  // Member i's dispatcher; none while it is stopped.
  const std::optional<Dispatcher>& dispatcher(std::size_t i) const { return dispatchers_.at(i); }

 private:
  void start_dispatcher(std::size_t i);

  Runtime& rt_;
  DispatcherSettings settings_;
  std::vector<std::shared_ptr<SwitchedDispatcher>> switches_;
  std::unique_ptr<cluster::testutil::ManagerGroup> group_;
  struct Loops {
    CancellationToken token;
    std::vector<JoinHandle<void>> handles;
  };
  std::vector<std::optional<Loops>> loops_;
  std::vector<std::optional<Dispatcher>> dispatchers_;
};

// What reached one node's sink: tasks applied (the latest of each, with the time it first
// arrived) and removed. Safe to read from any thread while the agent runs.
class KeepingSink final : public AssignmentSink {
 public:
  Awaitable<WorkerResult<DrivenTasks>> init(TaskIdSet live) override;
  Awaitable<TaskIdSet> task_ids() override;
  Awaitable<WorkerResult<>> apply_task(core::Task task) override;
  Awaitable<WorkerResult<>> remove_task(core::Id id) override;
  Awaitable<WorkerResult<>> apply_network(NetworkAssignment network) override;
  Awaitable<WorkerResult<>> remove_network(core::Id id) override;
  Awaitable<void> networks_synced(std::vector<NetworkAssignment> networks) override;
  void put_config(core::Config) override {}
  void remove_config(const core::Id&) override {}
  void put_secret(core::Secret) override {}
  void remove_secret(const core::Id&) override {}
  void reset_configs(std::vector<core::Config>) override {}
  void reset_secrets(std::vector<core::Secret>) override {}

  bool holds(const core::Id& task) const;
  std::vector<core::Id> removed() const;
  std::size_t applied_count() const;
  // How many snapshots were applied (each asks for the task ids once).
  std::size_t snapshots() const;
  // When `task` first reached the sink, if it did.
  std::optional<std::chrono::steady_clock::time_point> arrived(const core::Id& task) const;
  // Waits until `task` is held, at most `limit`.
  bool wait_for(const core::Id& task, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<core::Id, core::Task> tasks_;
  std::map<core::Id, std::chrono::steady_clock::time_point> arrived_;
  std::vector<core::Id> removed_;
  std::size_t applied_ = 0;
  std::size_t snapshots_ = 0;
};

}  // namespace vorn::dispatcher::testing
