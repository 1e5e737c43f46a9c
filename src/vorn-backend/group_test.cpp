// Three managers formed the way managers form a cluster, each with its own backend: writes made on
// a follower reach the leader once, and the membership refusals and removals.
#include <gtest/gtest.h>

#include <thread>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-cluster/testing/joined_group.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using api::BackendError;
using Kind = BackendError::Kind;
using cluster::testutil::JoinedGroup;

// One backend per member of a joined group.
class ThreeManagers : public ::testing::Test {
 protected:
  // Builds one backend per member after the group has formed, since each ClusterCore takes its
  // node id, address and store from a live member. The vectors are filled in member order, so
  // index i means the same manager in group_, nodes_, controls_ and backends_.
  void SetUp() override {
    group_.form();
    for (std::size_t i = 0; i < group_.size(); ++i) {
      auto [slot, control] = ClusterSlot::create();
      auto& member = group_.member(i);
      auto published = std::make_shared<ClusterCore>();
      published->node_id = member.node_id.str();
      published->advertise_addr = member.addr;
      published->manager =
          ManagerCore{member.node->store(), cluster::manager_access(member.node->slot()), {}};
      published->control_available = true;
      slot->publish(std::move(published));
      auto node = std::make_shared<node::NodeRuntime>(*net::parse_subnet("10.88.0.0/16"));
      // The directory is set first because the task database and the doubles below both take their
      // paths from it. Its index suffix keeps the three managers' files apart under one temporary
      // directory.
      node->state_dir = dir_.path() / fmt::format("state{}", i);
      node->task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(node->state_dir));
      SeamDoubles(node->state_dir / "parts").parts()(*node);
      backends_.push_back(std::make_unique<DaemonBackend>(slot, node));
      controls_.push_back(std::move(control));
      nodes_.push_back(std::move(node));
    }
  }
  void TearDown() override { backends_.clear(); }

  // The index is only a snapshot taken at the call, after waiting up to 20 seconds, so tests keep
  // it in a local instead of asking again for each step.
  std::size_t leader() {
    auto index = group_.wait_for_leader(std::chrono::seconds(20));
    if (!index) throw std::runtime_error("no leader");
    return *index;
  }
  // The next index, wrapping round: with three members and leader 2, this gives 0.
  std::size_t follower() { return (leader() + 1) % group_.size(); }
  const DaemonBackend& backend(std::size_t i) { return *backends_.at(i); }

  // Waits until member i's store holds the node in that state.
  void make_ready(std::size_t leader_index, const core::Id& id) {
    // A failed proposal is retried after 50 ms, up to 50 times. Each attempt reads the node again,
    // so it never proposes a copy left over from an earlier attempt.
    for (int attempt = 0; attempt < 50; ++attempt) {
      core::Node node;
      {
        // The inner scope ends the view before the proposal runs; the node is copied out because
        // it must outlive it.
        const cluster::StoreView view = group_.member(leader_index).node->store().view();
        auto stored = view.node(id);
        if (!stored) throw std::runtime_error("no node object");
        node = *stored;
      }
      node.status.state = core::NodeState::Ready;
      auto outcome =
          run_on(rt_, group_.member(leader_index)
                          .node->store()
                          .propose({core::StoreAction::update(core::StoreObject{node})}));
      if (outcome) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("could not mark the node ready");
  }

  // Members are destroyed in reverse order, so the runtime and the directory come first and
  // outlive the group and backends that use them.
  Runtime rt_{Runtime::Options{.worker_threads = 4, .blocking_threads = 4}};
  TempDir dir_;
  JoinedGroup group_{rt_, 3};
  std::vector<std::shared_ptr<node::NodeRuntime>> nodes_;
  std::vector<ControlReceiver> controls_;
  std::vector<std::unique_ptr<DaemonBackend>> backends_;
};

TEST_F(ThreeManagers, AFollowersCreateLandsOnceAndEveryManagerSeesIt) {
  const std::size_t f = follower();
  core::SecretSpec spec;
  spec.annotations.name = "from-follower";
  const std::string id = run_on(rt_, backend(f).create_secret(spec));
  const std::size_t l = leader();
  const auto on_leader = run_on(rt_, backend(l).list_secrets());
  // Exactly one secret: a forwarded create that was applied twice would show up here as two.
  ASSERT_EQ(on_leader.size(), 1U);
  EXPECT_EQ(on_leader[0].id.str(), id);
  // The third member applies it too.
  const std::size_t third = 3 - f - l;
  bool seen = false;
  // Replication to the third member is not immediate, so this polls for about 5 seconds. Its index
  // comes from 0 + 1 + 2 = 3: with follower 1 and leader 0 it is 2, which needs f and l to differ.
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = run_on(rt_, backend(third).list_secrets()).size() == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen);
}

TEST_F(ThreeManagers, LeaveWithoutForceAndRemovingItselfAreRefused) {
  const std::size_t l = leader();
  BackendError e = error_of([&] { run_on(rt_, backend(l).swarm_leave(false)); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_TRUE(e.message().starts_with("this node is one of 3 managers: ")) << e.message();
  // Force is set here, which shows that it does not override the rule against self-removal.
  e = error_of([&] { run_on(rt_, backend(l).remove_node(group_.member(l).node_id.str(), true)); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_TRUE(e.message().starts_with("a node cannot remove itself")) << e.message();
  // The listing shows three managers, one leader, each reachable.
  const auto nodes = run_on(rt_, backend(l).list_nodes());
  ASSERT_EQ(nodes.size(), 3U);
  int leaders = 0;
  for (const auto& n : nodes) {
    // Asserted, not expected, because the next lines dereference it.
    ASSERT_TRUE(n.node.manager_status);
    EXPECT_EQ(n.node.manager_status->reachability, core::Reachability::Reachable);
    leaders += n.node.manager_status->leader ? 1 : 0;
  }
  EXPECT_EQ(leaders, 1);
}

TEST_F(ThreeManagers, AReadyManagerIsRemovedOnlyWithForceDemotedAndBlacklisted) {
  const std::size_t l = leader();
  const std::size_t victim = (l + 1) % 3;
  const core::Id victim_id = group_.member(victim).node_id;
  // The node must be Ready first, as the refusal below depends on that state and quotes it.
  make_ready(l, victim_id);
  BackendError e = error_of([&] { run_on(rt_, backend(l).remove_node(victim_id.str(), false)); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(
      e.message(),
      fmt::format("node {} is Ready: only a down node can be removed without force", victim_id));
  // Same node and state as the refused call, so force alone makes the difference.
  run_on(rt_, backend(l).remove_node(victim_id.str(), true));
  const cluster::ClusterStore& store = group_.member(l).node->store();
  EXPECT_EQ(store.raft_members().size(), 2U);
  const cluster::StoreView view = store.view();
  EXPECT_EQ(view.node(victim_id), nullptr);
  const auto& blacklist = view.cluster()->blacklisted_certs;
  ASSERT_EQ(blacklist.count(victim_id.str()), 1U);
  const std::int64_t ahead = blacklist.at(victim_id.str()).seconds - Timestamp::now().seconds;
  // The entry lies 97 days ahead, 8380800 seconds. The clock is read again after the removal, so
  // the remainder can only have shrunk; up to 60 seconds of test time is allowed.
  EXPECT_GE(ahead, 97 * 86400 - 60);
  EXPECT_LE(ahead, 97 * 86400);
}

}  // namespace
}  // namespace vorn::backend
