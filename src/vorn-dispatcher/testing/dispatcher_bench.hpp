// A dispatcher over an in-memory store whose leadership a test switches, with a manual clock, a
// fixed jitter draw and a cluster object: the manager side without Raft or sockets.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"

namespace vorn::dispatcher::testing {

// The memory consensus, answering as leader or follower as the test says; a follower's writes
// are refused as the consensus library refuses them.
class SwitchableConsensus final : public cluster::ConsensusHandle {
 public:
  explicit SwitchableConsensus(std::shared_ptr<cluster::testutil::MemoryConsensus> inner)
      : inner_(std::move(inner)) {}
  boost::asio::awaitable<cluster::ConsensusWriteResult> write(raft::Payload proposal) override {
    if (!leader) {
      ++refused;
      co_return raft::err(
          raft::ClientWriteError{raft::ForwardToLeader{std::nullopt, std::nullopt}});
    }
    co_return co_await inner_->write(std::move(proposal));
  }
  raft::RaftMetrics metrics() const override {
    raft::RaftMetrics m = inner_->metrics();
    if (joining) {
      // Raft node kJoiningId, admitted as a learner and answering the leader.
      m.membership_config.membership.nodes[kJoiningId] = raft::Node{"10.0.0.7:4242"};
      if (!m.reachable) m.reachable.emplace();
      m.reachable->insert(kJoiningId);
    }
    if (!leader) {
      m.state = raft::ServerState::Follower;
      m.current_leader.reset();
      if (knows_leader) {
        m.current_leader = kLeaderId;
        m.membership_config.membership.nodes[kLeaderId] = raft::Node{std::string(kLeaderAddr)};
      }
    } else if (!term_applied) {
      // Newly elected in term 2 at kSelfAddr, its blank entry not applied yet.
      m.current_term = 2;
      m.membership_config.membership.nodes[m.id] = raft::Node{std::string(kSelfAddr)};
    }
    return m;
  }
  static constexpr std::string_view kSelfAddr = "10.0.0.1:4242";
  std::atomic<bool> leader{true};
  std::atomic<bool> term_applied{true};
  // Whether raft node kJoiningId is a learner that answers (a manager being admitted).
  std::atomic<bool> joining{false};
  static constexpr raft::NodeId kJoiningId = 7;
  // As a follower: whether it knows the leader, raft node kLeaderId at kLeaderAddr.
  std::atomic<bool> knows_leader{false};
  static constexpr raft::NodeId kLeaderId = 9;
  static constexpr std::string_view kLeaderAddr = "10.0.0.9:4242";
  std::atomic<std::size_t> refused{0};

 private:
  std::shared_ptr<cluster::testutil::MemoryConsensus> inner_;
};

inline constexpr std::string_view kClusterId = "cluster000000000000000000";

struct DispatcherBench {
  explicit DispatcherBench(DispatcherSettings settings = {})
      : consensus(std::make_shared<SwitchableConsensus>(memory.consensus)),
        store(memory.cell, memory.events, consensus),
        clock(std::make_shared<ManualClock>()),
        dispatcher(Dispatcher::create(store, cluster::testutil::id_n(999), settings, clock,
                                      [] { return 0.5; })) {}

  // The cluster object (with the given removed nodes) and worker nodes 1..n, stored ready.
  void seed(std::size_t workers, std::map<std::string, Timestamp> removed = {}) {
    core::Cluster cluster = core::default_cluster(core::Id::checked(std::string(kClusterId)),
                                                  Timestamp{1'700'000'000, 0});
    cluster.blacklisted_certs = std::move(removed);
    cluster.root_ca_cert = std::vector<std::uint8_t>{'r', 'o', 'o', 't'};
    std::vector<core::StoreAction> actions{cluster::testutil::create(cluster)};
    for (std::size_t n = 1; n <= workers; ++n) {
      core::Node node = cluster::testutil::make_node(n);
      node.status.state = core::NodeState::Ready;
      actions.push_back(cluster::testutil::create(node));
    }
    memory.write(std::move(actions));
  }
  core::Node node(std::uint64_t n) const {
    const cluster::StoreView view = store.view();
    return *view.node(cluster::testutil::id_n(n));
  }
  template <class M>
  proto::Request<M> request_of(std::uint64_t n, M message = {},
                               std::string cluster_id = std::string(kClusterId)) {
    proto::Request<M> request{std::move(message), {}, {}};
    request.extensions.insert(ca::PeerIdentity{cluster::testutil::id_n(n), std::move(cluster_id),
                                               core::NodeRole::Worker});
    return request;
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return vorn::testing::run_until_done(io, std::move(work));
  }

  boost::asio::io_context io;
  cluster::testutil::MemoryStore memory;
  std::shared_ptr<SwitchableConsensus> consensus;
  cluster::ClusterStore store;
  std::shared_ptr<ManualClock> clock;
  Dispatcher dispatcher;
};

}  // namespace vorn::dispatcher::testing
