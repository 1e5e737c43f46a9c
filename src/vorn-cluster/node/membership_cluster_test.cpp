// Membership changes on managers over real mutual TLS on loopback, in one process: joining through
// any manager, promotion, cluster information, removal (with the quorum rule, forwarding and
// leadership hand-over), demotion, and the refusals of the Control service and of a join.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/node/node_error.hpp"
#include "vorn-cluster/testing/joined_group.hpp"
#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/testing/scripted_consensus.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/transport/raft_transport.hpp"
#include "vorn-cluster/transport/server.hpp"
#include "vorn-proto/control.hpp"
#include "vorn-proto/raft.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::cluster {
namespace {

namespace asio = boost::asio;
using logging::Level;
using proto::StatusCode;
using testutil::JoinedGroup;
using testutil::ManagerGroup;
using testutil::run_on;

// Runs `work` and returns the MembershipError it throws (failing the test when it throws none).
template <class T>
MembershipError membership_error(Runtime& rt, asio::awaitable<T> work) {
  try {
    (void)run_on(rt, std::move(work));
  } catch (const MembershipError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a MembershipError";
  return MembershipError::not_found("none");
}
template <class T>
NodeError node_error(Runtime& rt, asio::awaitable<T> work) {
  try {
    (void)run_on(rt, std::move(work));
  } catch (const NodeError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a NodeError";
  return NodeError::missing_identity();
}

proto::v1::ControlClient control_client(const std::shared_ptr<ca::LiveIdentity>& live,
                                        const std::string& addr) {
  return proto::v1::ControlClient(transport::PeerChannels::create(live).channel(addr));
}

asio::awaitable<proto::Result<proto::Response<proto::v1::ClusterInfoResponse>>> cluster_info(
    proto::v1::ControlClient client) {
  proto::v1::ClusterInfoRequest request;
  co_return co_await client.cluster_info(request);
}

asio::awaitable<proto::Result<proto::Response<proto::v1::JoinRaftResponse>>> join_raft(
    proto::v1::ControlClient client, std::string node_id, std::string addr) {
  proto::v1::JoinRaftRequest request;
  request.set_node_id(std::move(node_id));
  request.set_addr(std::move(addr));
  co_return co_await client.join_raft(request);
}

std::set<std::uint64_t> voter_ids(const std::vector<RaftMember>& members) {
  std::set<std::uint64_t> out;
  for (const auto& m : members) {
    if (m.voter) out.insert(m.raft_id);
  }
  return out;
}

using vorn::testing::eventually;

// Timers slow enough that a leader keeps office for seconds after its peers stopped, and that a
// busy machine does not turn a late heartbeat into an election in the middle of a test.
constexpr JoinedGroup::Timings kSlow{std::chrono::milliseconds(100),
                                     std::chrono::milliseconds(2000),
                                     std::chrono::milliseconds(4000)};

TEST(MembershipCluster, ManagersJoinThroughAnyManagerAreAdmittedAndPromoted) {
  Runtime rt(Runtime::Options{4, 8});
  logging::ScopedCapture capture;
  JoinedGroup group(rt, 3, kSlow);
  group.form();
  const std::string m1 = group.member(0).addr;
  const std::string m2 = group.member(1).addr;
  const std::string m3 = group.member(2).addr;

  // m2 entered through m1; m3 through m2, which redirected it once to the leader.
  EXPECT_EQ(capture.count({.message = "join redirected to the leader"}), 1u);
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "join redirected to the leader",
                           .fields = {{"from", m2}, {"to", m1}}}),
            1u);
  EXPECT_EQ(capture.count({.message = "admitted to the raft group", .fields = {{"remote", m1}}}),
            2u);
  // The promotion task writes its event once the change is applied on the leader.
  EXPECT_TRUE(
      eventually([&] { return capture.count({.message = "learner promoted to voter"}) == 2; },
                 std::chrono::seconds(5)));
  // Neither joiner has a node object (no CA flow here): each gets a placeholder.
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .target = "vorn_cluster::membership",
                           .message_contains = "creating a placeholder"}),
            2u);

  auto leader = group.wait_for_leader(std::chrono::seconds(5));
  ASSERT_EQ(leader, 0u);
  const auto members = group.context(0).store.raft_members();
  ASSERT_EQ(members.size(), 3u);
  std::set<std::string> addrs;
  for (const auto& m : members) {
    EXPECT_TRUE(m.voter);
    addrs.insert(m.addr);
  }
  EXPECT_EQ(addrs, (std::set<std::string>{m1, m2, m3}));
  {
    const StoreView view = group.context(0).store.view();
    for (std::size_t i = 1; i < 3; ++i) {
      auto node = view.node(group.member(i).node_id);
      ASSERT_TRUE(node);
      ASSERT_TRUE(node->manager_status);
      EXPECT_EQ(node->manager_status->raft_id, group.member(i).node->raft_id());
      EXPECT_EQ(node->manager_status->addr, group.member(i).addr);
      EXPECT_EQ(node->spec.role, core::NodeRole::Manager);
    }
  }

  // ClusterInfo on a follower.
  auto follower_client = control_client(group.member(2).live, m2);
  std::optional<proto::v1::ClusterInfoResponse> info;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = run_on(rt, cluster_info(follower_client));
        if (!r) return false;
        info = r->message;
        return info->caught_up();
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(info->leader_raft_id(), group.member(0).node->raft_id());
  ASSERT_EQ(info->members_size(), 3);
  int leaders = 0;
  for (const auto& m : info->members()) {
    EXPECT_TRUE(m.node_id().empty());
    if (m.leader()) {
      ++leaders;
      EXPECT_EQ(m.raft_id(), info->leader_raft_id());
    }
  }
  EXPECT_EQ(leaders, 1);
  EXPECT_LT(info->members(0).raft_id(), info->members(1).raft_id());
  EXPECT_LT(info->members(1).raft_id(), info->members(2).raft_id());
  ASSERT_TRUE(info->has_cluster());
  const auto stored = group.context(1).store.view().cluster();
  ASSERT_TRUE(stored);
  EXPECT_EQ(info->cluster_id(), stored->id.str());
  EXPECT_EQ(info->cluster().kind(), 1);
  EXPECT_EQ(info->cluster().meta().version().index(), stored->meta.version.value);
  const std::string& payload = info->cluster().payload();
  const auto decoded = cbor::decode<core::StoreObject>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  EXPECT_EQ(decoded, core::StoreObject{*stored});

  // A re-join of an unchanged voter proposes nothing and starts no promotion.
  const auto before = group.member(0).node->raft().metrics().borrow().last_log_index;
  auto rejoin = run_on(
      rt, join_raft(control_client(group.member(2).live, m1), group.member(2).node_id.str(), m3));
  ASSERT_TRUE(rejoin) << rejoin.error().to_string();
  EXPECT_EQ(rejoin->message.raft_id(), group.member(2).node->raft_id());
  EXPECT_EQ(rejoin->message.members_size(), 3);
  EXPECT_EQ(capture.count({.message = "re-join of a known member; nothing to change",
                           .fields = {{"addr", m3}}}),
            1u);
  EXPECT_EQ(group.member(0).node->raft().metrics().borrow().last_log_index, before);
  EXPECT_EQ(capture.count({.message = "learner promoted to voter"}), 2u);

  // A join that claims another node's id is refused before anything else.
  auto claimed = run_on(
      rt, join_raft(control_client(group.member(2).live, m2), group.member(1).node_id.str(), m3));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code, StatusCode::kPermissionDenied);
  EXPECT_EQ(claimed.error().message,
            fmt::format("JoinRaft claims node \"{}\" but the caller's certificate says {}: a node "
                        "may only join as itself",
                        group.member(1).node_id.str(), group.member(2).node_id.str()));
}

TEST(MembershipCluster, AJoinerThatGivesOnlyItsPortIsRecordedAtItsConnectionAddress) {
  Runtime rt(Runtime::Options{4, 8});
  JoinedGroup group(rt, 2, kSlow);
  group.start(0);
  RaftNodeConfig config = group.config(1);
  config.listen_addr = fmt::format("0.0.0.0:{}", group.member(1).port);
  group.member(1).node.emplace(
      run_on(rt, RaftNode::join_with_services(config, group.member(0).addr, ExtraServices())));
  ASSERT_TRUE(group.wait_for_voters(0, 2, std::chrono::seconds(20)));
  const std::uint64_t joined = group.member(1).node->raft_id();
  std::optional<std::string> recorded;
  for (const auto& m : group.context(0).store.raft_members()) {
    if (m.raft_id == joined) recorded = m.addr;
  }
  EXPECT_EQ(recorded, group.member(1).addr);
}

// The size of the proposal that writes `node` (created or updated).
std::uint64_t proposal_bytes(const core::Node& node, bool update) {
  Proposal p{{update ? testutil::update(node) : testutil::create(node)}};
  return encode_proposal(p).size();
}

// A joiner whose member record cannot be written is not left behind as a learner: the admission
// fails, and the learner it added is removed again. Here the joiner's node object is just small
// enough to create and too large once the manager status is added to it.
TEST(MembershipCluster, ALearnerWhoseMemberRecordFailedIsRemovedAgain) {
  Runtime rt(Runtime::Options{4, 8});
  JoinedGroup group(rt, 1, kSlow);
  group.start(0);
  ASSERT_EQ(group.wait_for_leader(std::chrono::seconds(5)), 0u);
  const ManagerContext context = group.context(0);
  const std::string addr = "127.0.0.1:1";

  core::Node joiner = testutil::make_node(4242);
  const auto with_label = [&](std::size_t bytes) {
    core::Node n = joiner;
    n.spec.labels["pad"] = std::string(bytes, 'p');
    return n;
  };
  const auto as_manager = [&](core::Node n) {
    n.spec.role = core::NodeRole::Manager;
    n.manager_status = core::ManagerStatus{1, addr, false, core::Reachability::Reachable};
    return n;
  };
  // Past 64 KiB the label's length prefix no longer grows: both sizes grow with it byte for byte.
  constexpr std::size_t kProbe = 100'000;
  const std::uint64_t create_base = proposal_bytes(with_label(kProbe), false) - kProbe;
  const std::uint64_t update_base = proposal_bytes(as_manager(with_label(kProbe)), true) - kProbe;
  ASSERT_GT(update_base, create_base + 8);
  const std::size_t pad = kMaxProposalBytes - create_base - (update_base - create_base) / 2;
  joiner = with_label(pad);
  ASSERT_LE(proposal_bytes(joiner, false), kMaxProposalBytes);
  ASSERT_GT(proposal_bytes(as_manager(joiner), true), kMaxProposalBytes);
  ASSERT_TRUE(run_on(rt, context.store.propose({testutil::create(joiner)})));

  logging::ScopedCapture capture;
  const auto failed = membership_error(rt, admit_member(context, joiner.id, addr));
  EXPECT_EQ(failed.kind(), MembershipError::Kind::Store) << failed.message();
  EXPECT_EQ(
      capture.count({.level = Level::warn,
                     .message = "recording the new member failed; removing the learner it was "
                                "added as",
                     .fields = {{"node_id", joiner.id.str()}}}),
      1u);
  // The learner was added and is gone again: the leader is the only member, also in the
  // consensus membership itself, and the node object never got a manager status.
  EXPECT_EQ(capture.count({.message = "admitting a new raft member as a learner"}), 1u);
  const auto members = context.store.raft_members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].raft_id, group.member(0).node->raft_id());
  const auto membership = context.raft.metrics().borrow().membership_config.membership;
  EXPECT_EQ(membership.nodes.size(), 1u);
  EXPECT_FALSE(membership.is_joint());
  const StoreView view = context.store.view();
  const auto node = view.node(joiner.id);
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->manager_status);
  EXPECT_EQ(node->spec.role, core::NodeRole::Worker);
}

TEST(MembershipCluster, ARemovedVoterIsBlacklistedRefusedAndCannotJoinFromItsDirectory) {
  Runtime rt(Runtime::Options{4, 8});
  JoinedGroup group(rt, 3, kSlow);
  group.form();
  ASSERT_EQ(group.wait_for_leader(std::chrono::seconds(5)), 0u);
  const std::uint64_t removed = group.member(2).node->raft_id();
  logging::ScopedCapture capture;

  auto after = run_on(rt, remove_member(group.context(0), removed));
  ASSERT_EQ(after.size(), 2u);
  for (const auto& m : after) EXPECT_NE(m.raft_id, removed);
  EXPECT_EQ(capture.count({.message = "raft member removed",
                           .fields = {{"raft_id", std::to_string(removed)}, {"members", "2"}}}),
            1u);
  EXPECT_TRUE(group.context(0).store.removed_raft_ids().contains(removed));
  ASSERT_TRUE(
      eventually([&] { return group.context(1).store.removed_raft_ids().contains(removed); },
                 std::chrono::seconds(5)));
  {
    const StoreView view = group.context(0).store.view();
    auto node = view.node(group.member(2).node_id);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->manager_status);
  }

  // Its consensus messages are refused by the members that remain.
  const std::string text = fmt::format(
      "raft member {} was removed from this cluster: its raft ID is blacklisted and can never be "
      "re-admitted. Wipe its raft directory and re-join with a fresh join token",
      removed);
  proto::v1::RaftClient raft_client(
      transport::PeerChannels::create(group.member(2).live).channel(group.member(1).addr));
  proto::v1::VoteRequest vote;
  vote.set_from(removed);
  auto voted = run_on(rt, raft_client.vote(vote));
  ASSERT_FALSE(voted);
  EXPECT_EQ(voted.error().code, StatusCode::kPermissionDenied);
  EXPECT_EQ(voted.error().message, text);
  proto::v1::AppendEntriesRequest append;
  append.set_from(removed);
  auto appended = run_on(rt, raft_client.append_entries(append));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, text);

  // Its directory refuses a new join before any request is sent (nothing listens on port 1).
  group.stop(2);
  const auto refused =
      node_error(rt, RaftNode::join_with_services(group.config(2), "127.0.0.1:1", ExtraServices()));
  EXPECT_EQ(refused.kind(), NodeError::Kind::DirtyState);
  EXPECT_NE(refused.message().find(fmt::format("raft member ID {} on disk", removed)),
            std::string::npos)
      << refused.message();
}

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> keep_writing(ManagerContext context,
                                                                      std::atomic<bool>& stop,
                                                                      std::uint64_t first) {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  for (std::uint64_t n = first; !stop; ++n) {
    Proposal p{{testutil::create(testutil::make_config(n, fmt::format("w{}", n)))}};
    auto r = co_await propose_via(context, std::move(p), {});
    if (r) {
      ++ok;
    } else {
      ++failed;
    }
  }
  co_return std::make_pair(ok, failed);
}

TEST(MembershipCluster, RemovingTheLeaderUnderWritesHandsLeadershipOverFirst) {
  Runtime rt(Runtime::Options{4, 8});
  JoinedGroup group(rt, 3, kSlow);
  group.form();
  ASSERT_EQ(group.wait_for_leader(std::chrono::seconds(5)), 0u);
  const std::uint64_t old_leader = group.member(0).node->raft_id();
  logging::ScopedCapture capture;

  using Written = std::future<std::pair<std::uint64_t, std::uint64_t>>;
  std::atomic<bool> stop{false};
  Written w1;
  Written w2;
  // However the test ends (a failed assertion, an exception), the writers stop before the group
  // and the flag they read go away; otherwise they write on forever and the runtime never ends.
  struct StopWriters {
    std::atomic<bool>& stop;
    Written& a;
    Written& b;
    ~StopWriters() {
      stop = true;
      for (Written* f : {&a, &b}) {
        if (f->valid()) f->wait_for(std::chrono::seconds(60));
      }
    }
  } stop_writers{stop, w1, w2};
  w1 = asio::co_spawn(rt.executor(), keep_writing(group.context(1), stop, 1), asio::use_future);
  w2 = asio::co_spawn(rt.executor(), keep_writing(group.context(2), stop, 1'000'000),
                      asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto started = std::chrono::steady_clock::now();
  auto after = run_on(rt, remove_member(group.context(0), old_leader));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHandOverWait);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  const auto [ok1, failed1] = w1.get();
  const auto [ok2, failed2] = w2.get();
  EXPECT_GT(ok1 + ok2, 0u);

  EXPECT_EQ(capture.count({.message = "asked to remove the current leader; handing leadership "
                                      "over first",
                           .fields = {{"raft_id", std::to_string(old_leader)}}}),
            1u);
  EXPECT_EQ(capture.count({.message = "leadership handed over",
                           .fields = {{"previous_leader", std::to_string(old_leader)}}}),
            1u);
  EXPECT_EQ(capture.count({.message = "raft member removed by the leader (forwarded)"}), 1u);
  // The member list the new leader sent back: the two others, all marked voters, one leading.
  ASSERT_EQ(after.size(), 2u);
  int leading = 0;
  for (const auto& m : after) {
    EXPECT_NE(m.raft_id, old_leader);
    EXPECT_TRUE(m.voter);
    leading += m.leader ? 1 : 0;
  }
  EXPECT_EQ(leading, 1);
  auto next = group.wait_for_leader(std::chrono::seconds(5));
  ASSERT_TRUE(next);
  EXPECT_NE(*next, 0u);
  EXPECT_EQ(voter_ids(group.context(*next).store.raft_members()), voter_ids(after));
  // The old leader's tick runs again after the hand-over.
  EXPECT_NE(group.member(0).node->raft().metrics().borrow().state, raft::ServerState::Leader);
}

TEST(MembershipCluster, AHandOverThatFindsNoOtherLeaderTimesOutAndTheTickRunsAgain) {
  Runtime rt(Runtime::Options{4, 8});
  JoinedGroup group(rt, 3, kSlow);
  group.form();
  ASSERT_EQ(group.wait_for_leader(std::chrono::seconds(20)), 0u);
  ManagerContext leader = group.context(0);
  // The peers count as reachable for the whole test: the removal reaches the hand-over.
  leader.liveness_window = std::chrono::hours(1);
  group.stop(2);
  group.stop(1);
  ASSERT_TRUE(group.member(0).node->is_leader());
  const auto started = std::chrono::steady_clock::now();
  const auto e = membership_error(rt, remove_member(leader, leader.raft_id));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(e.kind(), MembershipError::Kind::HandOverTimeout);
  EXPECT_EQ(e.message(),
            "this manager is the leader and could not hand leadership over within 35s; retry the "
            "removal once another manager has been elected");
  EXPECT_EQ(e.to_status().code, StatusCode::kFailedPrecondition);
  EXPECT_GE(waited, kHandOverWait);
  EXPECT_EQ(group.context(0).store.raft_members().size(), 3u);
  // Ticking again, the leader sees that no quorum answers and steps down.
  EXPECT_TRUE(
      eventually([&] { return !group.member(0).node->is_leader(); }, std::chrono::seconds(10)));
}

TEST(MembershipCluster, RemovalsKeepAReachableQuorum) {
  Runtime rt(Runtime::Options{4, 8});
  JoinedGroup group(rt, 3, kSlow);
  group.form();
  ASSERT_EQ(group.wait_for_leader(std::chrono::seconds(20)), 0u);
  const std::uint64_t r1 = group.member(0).node->raft_id();
  const std::uint64_t r2 = group.member(1).node->raft_id();
  const std::uint64_t r3 = group.member(2).node->raft_id();
  logging::ScopedCapture capture;

  // Three voters, one silent for longer than the liveness window (4 s here).
  group.stop(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  const auto refused = membership_error(rt, remove_member(group.context(0), r2));
  EXPECT_EQ(refused.kind(), MembershipError::Kind::QuorumAtRisk);
  EXPECT_EQ(refused.message(),
            fmt::format("refusing to remove raft member {}: only 1 of the remaining 2 members are "
                        "reachable, and 2 are needed for quorum. Bring the unreachable managers "
                        "back or force-remove them one at a time",
                        r2));
  // The silent one goes, asked through the follower, which forwards to the leader.
  auto after = run_on(rt, remove_member(group.context(1), r3));
  EXPECT_EQ(voter_ids(after), (std::set<std::uint64_t>{r1, r2}));
  EXPECT_EQ(capture.count({.message = "raft member removed by the leader (forwarded)"}), 1u);

  // Two voters, the other one down: the leader removes it alone.
  group.stop(1);
  auto alone = run_on(rt, remove_member(group.context(0), r2));
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].raft_id, r1);

  // The sole voter never removes itself.
  const auto sole = membership_error(rt, remove_member(group.context(0), r1));
  EXPECT_EQ(sole.message(),
            fmt::format("refusing to remove raft member {}: it is the only manager of this "
                        "cluster, and the last manager cannot be demoted or removed. Promote "
                        "another node to manager first",
                        r1));
  // An unknown member.
  const auto unknown = membership_error(rt, remove_member(group.context(0), 12345));
  EXPECT_EQ(unknown.kind(), MembershipError::Kind::NotFound);
  EXPECT_EQ(unknown.message(), "raft member 12345 is not part of this cluster's membership");
  EXPECT_EQ(unknown.to_status().code, StatusCode::kNotFound);
}

asio::awaitable<void> promote_and_remove(ManagerContext context, std::uint64_t learner,
                                         std::optional<std::uint64_t> voter) {
  using namespace asio::experimental::awaitable_operators;
  if (!voter) {
    co_await promote_to_voter(context, learner);
    co_return;
  }
  auto promoted = promote_to_voter(context, learner);
  auto removed = remove_member(context, *voter);
  (void)co_await (std::move(promoted) && std::move(removed));
}

TEST(MembershipCluster, APromotionRacingAVoterRemovalKeepsBothEffects) {
  Runtime rt(Runtime::Options{4, 8});
  // Slow elections: with a silent voter in the set every manager must answer for a quorum, and a
  // busy machine must not turn a late heartbeat into a change of leader halfway through.
  JoinedGroup group(rt, 3, kSlow);
  group.form();
  ASSERT_EQ(group.wait_for_leader(std::chrono::seconds(20)), 0u);
  const ManagerContext leader = group.context(0);
  const std::set<std::uint64_t> managers = voter_ids(leader.store.raft_members());
  // Members that never answer; with one of them a voter the three managers still form a quorum.
  std::optional<std::uint64_t> previous;
  for (std::uint64_t round = 1; round <= 50; ++round) {
    const std::uint64_t learner = 1'000'000 + round;
    std::map<raft::NodeId, raft::Node> add;
    add.emplace(learner, raft::Node{"127.0.0.1:1"});
    raft::ChangeMembers change{raft::ChangeMembers::AddNodes{std::move(add)}};
    run_on(rt, change_membership(leader, std::move(change), "add learner", learner, true));
    run_on(rt, promote_and_remove(leader, learner, previous));
    std::set<std::uint64_t> expected = managers;
    expected.insert(learner);
    ASSERT_EQ(voter_ids(leader.store.raft_members()), expected) << "round " << round;
    if (previous) {
      ASSERT_TRUE(leader.store.removed_raft_ids().contains(*previous));
    }
    previous = learner;
  }
}

TEST(MembershipCluster, DemotionLeavesConsensusThenRecordsTheWorkerRole) {
  Runtime rt(Runtime::Options{4, 8});
  JoinedGroup group(rt, 3, kSlow);
  group.form();
  ASSERT_EQ(group.wait_for_leader(std::chrono::seconds(5)), 0u);
  const core::Id target = group.member(2).node_id;
  const std::uint64_t raft_id = group.member(2).node->raft_id();
  logging::ScopedCapture capture;

  run_on(rt, demote_to_worker(group.context(0), target));
  EXPECT_EQ(
      capture.count({.message = "demotion phase 1: leaving consensus",
                     .fields = {{"node_id", target.str()}, {"raft_id", std::to_string(raft_id)}}}),
      1u);
  EXPECT_EQ(capture.count({.message = "demotion phase 2: role set to worker",
                           .fields = {{"node_id", target.str()}}}),
            1u);
  EXPECT_EQ(group.context(0).store.raft_members().size(), 2u);
  {
    const StoreView view = group.context(0).store.view();
    auto node = view.node(target);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->spec.role, core::NodeRole::Worker);
    EXPECT_FALSE(node->manager_status);
  }
  // Demoting it again proposes nothing and writes no event.
  capture.clear();
  const auto index = group.member(0).node->raft().metrics().borrow().last_log_index;
  run_on(rt, demote_to_worker(group.context(0), target));
  EXPECT_TRUE(capture.matching({.target = "vorn_cluster::membership"}).empty());
  EXPECT_EQ(group.member(0).node->raft().metrics().borrow().last_log_index, index);

  const core::Id gone = core::Id::generate();
  const auto missing = membership_error(rt, demote_to_worker(group.context(0), gone));
  EXPECT_EQ(missing.message(), fmt::format("node {} does not exist", gone.str()));
  const auto vanished = membership_error(rt, record_worker_role(group.context(0), gone));
  EXPECT_EQ(vanished.kind(), MembershipError::Kind::NotFound);
  EXPECT_EQ(vanished.message(),
            fmt::format("node {} disappeared while it was being demoted", gone.str()));
}

// ---- refusals, against scripted managers ------------------------------------------------------

// A consensus double that follows: scripted metrics, every write refused with a redirect.
std::shared_ptr<testutil::ScriptedConsensus> following_consensus() {
  auto consensus = std::make_shared<testutil::ScriptedConsensus>();
  consensus->answer = raft::err(raft::ClientWriteError{raft::ForwardToLeader{}});
  consensus->metrics_value.state = raft::ServerState::Follower;
  return consensus;
}

// A manager whose store is empty and whose consensus says it follows, with the leader at
// `leader_addr` (none when empty); a real Control service answers.
struct ScriptedManager {
  ScriptedManager(Runtime& rt, ManagerGroup& group) : base(group.context(0)) {
    live = ca::LiveIdentity::create(
        testutil::issue_identity(group.root(), core::NodeRole::Manager, group.cluster_id()));
    auto builder = ServerBuilder::create(
        live, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), slot);
    handle = run_on(rt, ServerBuilder::serve(std::move(builder)));
    addr = handle->addr_text();
  }
  void follow(const std::string& leader_addr) {
    auto consensus = following_consensus();
    if (!leader_addr.empty()) {
      consensus->metrics_value.current_leader = 9;
      consensus->metrics_value.membership_config.membership.nodes[9] = raft::Node{leader_addr};
    }
    ManagerContext context = base;
    context.store = ClusterStore(std::make_shared<StoreCell>(),
                                 EventFeed::channel(kEventFeedCapacity).first, consensus);
    slot.install(std::move(context));
  }
  ManagerContext base;
  std::shared_ptr<ca::LiveIdentity> live;
  ManagerSlot slot;
  std::optional<ServerHandle> handle;
  std::string addr;
};

// Accepts TCP connections at the kernel and never speaks.
struct SilentListener {
  SilentListener()
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        addr(fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port())) {}
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::string addr;
};

TEST(MembershipRefusals, ControlEdgesJoinRedirectsAndSilentPeers) {
  Runtime rt(Runtime::Options{4, 8});
  ManagerGroup group(rt, 1);
  auto joiner = ca::LiveIdentity::create(
      testutil::issue_identity(group.root(), core::NodeRole::Manager, group.cluster_id()));
  const std::string joiner_id =
      ca::PeerIdentity::from_pem(joiner->identity().cert_pem)->node_id.str();

  // A follower that knows no leader and holds no cluster object.
  ScriptedManager lost(rt, group);
  lost.follow("");
  auto refused =
      run_on(rt, join_raft(control_client(joiner, lost.addr), joiner_id, "10.0.0.9:2377"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.error().message, "not the raft leader; no leader is currently known");
  EXPECT_FALSE(refused.error().metadata.get(proto::kLeaderAddrKey));
  auto info = run_on(rt, cluster_info(control_client(joiner, lost.addr)));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->message.cluster_id(), "");
  EXPECT_FALSE(info->message.has_cluster());
  EXPECT_EQ(info->message.leader_raft_id(), 0u);

  // A join redirected twice ends at the second manager.
  ScriptedManager a(rt, group);
  ScriptedManager b(rt, group);
  ScriptedManager c(rt, group);
  a.follow(b.addr);
  b.follow(c.addr);
  auto channels = transport::PeerChannels::create(joiner);
  const auto twice = node_error(rt, join_cluster(channels, a.addr, joiner_id, "127.0.0.1:2377"));
  EXPECT_EQ(twice.kind(), NodeError::Kind::Join);
  EXPECT_EQ(twice.message(),
            fmt::format("joining the cluster through {}: the join was redirected more than once; "
                        "refusing to chase the leader further",
                        b.addr));

  // A silent manager: the join gives up after its wait.
  SilentListener silent;
  const auto unanswered =
      node_error(rt, join_cluster(channels, silent.addr, joiner_id, "127.0.0.1:2377",
                                  std::chrono::milliseconds(500)));
  EXPECT_EQ(unanswered.message(),
            fmt::format("joining the cluster through {}: no answer within 500ms", silent.addr));

  // LeaveRaft redirected again and again: three calls, then the forwarding gives up.
  ScriptedManager loop(rt, group);
  loop.follow(loop.addr);
  ManagerContext asking = group.context(0);
  {
    auto consensus = following_consensus();
    consensus->metrics_value.current_leader = 9;
    consensus->metrics_value.membership_config.membership.nodes[9] = raft::Node{loop.addr};
    asking.store = ClusterStore(std::make_shared<StoreCell>(),
                                EventFeed::channel(kEventFeedCapacity).first, consensus);
  }
  logging::ScopedCapture capture;
  const auto hops = membership_error(rt, remove_member(asking, 5));
  EXPECT_EQ(hops.kind(), MembershipError::Kind::RemovalViaLeader);
  EXPECT_EQ(hops.message(),
            fmt::format("the raft leader at {} could not remove member 5: every manager "
                        "redirected without answering (3 hops)",
                        loop.addr));
  EXPECT_EQ(capture.count({.message = "LeaveRaft redirected to the leader"}), 3u);
  // Without the internal transport nothing is dialled.
  ManagerContext bare = asking;
  bare.channels.reset();
  const auto no_transport = membership_error(rt, remove_member_via_leader(bare, 5));
  EXPECT_EQ(no_transport.message(),
            "the raft leader at (none) could not remove member 5: this node has no internal "
            "transport");

  // The real leader probes a joiner that never completes a TLS handshake: refused (gRPC gives up
  // connecting before the 5 s run out), and the membership is unchanged.
  auto probed =
      run_on(rt, join_raft(control_client(joiner, group.member(0).addr), joiner_id, silent.addr));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().code, StatusCode::kFailedPrecondition);
  const std::string& text = probed.error().message;
  EXPECT_TRUE(
      text.starts_with(fmt::format("refusing to admit node {} at {}: its raft health "
                                   "check did not succeed within 5s (",
                                   joiner_id, silent.addr)))
      << text;
  EXPECT_TRUE(
      text.ends_with("). A member the leader cannot reach would count towards quorum "
                     "without being able to vote"))
      << text;
  EXPECT_EQ(group.context(0).store.raft_members().size(), 1u);
}

TEST(MembershipRefusals, AJoinWithoutIdentityTouchesNothing) {
  Runtime rt(Runtime::Options{2, 2});
  testutil::TempDir tmp;
  RaftNodeConfig config;
  config.raft_dir = tmp.path() / "raft";
  config.listen_addr = "127.0.0.1:2377";
  const auto e = node_error(rt, RaftNode::join_with_services(config, "127.0.0.1:1", {}));
  EXPECT_EQ(e.kind(), NodeError::Kind::MissingIdentity);
  EXPECT_FALSE(std::filesystem::exists(config.raft_dir));
}

}  // namespace
}  // namespace vorn::cluster
