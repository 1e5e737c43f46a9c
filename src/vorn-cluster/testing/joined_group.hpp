// Test support: managers in one process that form their cluster the way managers do. The first
// starts a single-node cluster (RaftNode::start_with_services); every other one enters through
// RaftNode::join_with_services, each through the member before it, and is promoted by the leader.
// Every member serves its internal gRPC server on its own 127.0.0.1 port over real mutual TLS
// (certificates from one test root), with timers scaled down (100 ms heartbeats, 1 to 2 s
// elections).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster::testutil {

// Runs `work` on the runtime and waits for its result (at most 120 s).
using vorn::testing::run_on;

// A port on 127.0.0.1 reserved for this test process.
std::uint16_t free_port();

struct GroupTimings {
  std::chrono::milliseconds heartbeat = kHeartbeat;
  std::chrono::milliseconds election_min = kElectionMin;
  std::chrono::milliseconds election_max = kElectionMax;
};

class JoinedGroup {
 public:
  struct Member {
    std::filesystem::path dir;
    std::shared_ptr<ca::LiveIdentity> live;
    core::Id node_id;
    std::uint16_t port = 0;
    std::string addr;
    std::optional<RaftNode> node;
  };

  using Timings = GroupTimings;

  // Prepares `size` members (directories, identities, ports) without starting any.
  JoinedGroup(Runtime& rt, std::size_t size, Timings timings = Timings(),
              std::string cluster_id = "test-cluster");
  ~JoinedGroup();

  // Starts member 0 as a new cluster and joins the others, member i through member i-1, each
  // promoted before the next joins.
  void form();

  RaftNodeConfig config(std::size_t i) const;
  // Starts member i as a new (or resumed) cluster.
  void start(std::size_t i);
  // Joins member i through `through` (an address); throws the join's NodeError.
  void join(std::size_t i, const std::string& through);
  // Stops member i (RaftNode::shutdown).
  void stop(std::size_t i);

  std::size_t size() const { return members_.size(); }
  Member& member(std::size_t i) { return *members_.at(i); }
  bool running(std::size_t i) const { return members_.at(i)->node.has_value(); }
  ManagerContext context(std::size_t i) { return *member(i).node->slot().get(); }
  const ca::RootCa& root() const { return root_; }
  const std::string& cluster_id() const { return cluster_id_; }
  Runtime& runtime() { return rt_; }

  // The running member that leads with its own term applied, waiting up to `limit`.
  std::optional<std::size_t> wait_for_leader(std::chrono::milliseconds limit);
  // Waits until member i's membership has `voters` voters, its entry is applied on member i and
  // member i knows a leader.
  bool wait_for_voters(std::size_t i, std::size_t voters, std::chrono::milliseconds limit);

 private:
  Runtime& rt_;
  Timings timings_;
  std::string cluster_id_;
  ca::RootCa root_;
  TempDir dir_;
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace vorn::cluster::testutil
