// The membership rules that need no cluster: the address recorded for a joiner, the reachable
// quorum a removal must leave, the raft id draw, and the error texts with their gRPC statuses.
#include "vorn-cluster/node/membership.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "vorn-proto/redirect.hpp"

namespace vorn::cluster {
namespace {

namespace asio = boost::asio;
using proto::StatusCode;

TEST(ResolveJoinAddr, EdgeCases) {
  // The peer's port 55555 belongs to the joiner's end of the connection, not to its listener, so
  // it must not show up in a result: addresses built from the peer end in 2377 or 4000.
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("10.0.0.5"), 55555);
  const asio::ip::tcp::endpoint peer6(asio::ip::make_address("fd00::5"), 55555);
  const std::string no_address =
      "the joiner sent no address and the connection has no peer address to substitute; set the "
      "advertise address explicitly on the joining node";
  struct Case {
    std::string requested;
    std::optional<asio::ip::tcp::endpoint> peer;
    std::string expected;  // the address, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", peer, "10.0.0.5:2377", true},
      {"  ", peer6, "[fd00::5]:2377", true},
      {"", std::nullopt, no_address, false},
      {"0.0.0.0:4000", peer, "10.0.0.5:4000", true},
      {"[::]:4000", peer, "10.0.0.5:4000", true},
      {"0.0.0.0:4000", std::nullopt, no_address, false},
      {"  10.0.0.7:2377 ", peer, "10.0.0.7:2377", true},
      {"10.0.0.7:2377", std::nullopt, "10.0.0.7:2377", true},
      {"[fe80::1]:2377", peer, "[fe80::1]:2377", true},
      {"mgr-2:2377", peer, "mgr-2:2377", true},
      {"mgr-2:+2377", peer, "mgr-2:+2377", true},
      {"fe80::1", peer, "fe80::1", true},
      {"mgr-2", peer, "join address \"mgr-2\" has no port: expected host:port", false},
      {":2377", peer, "join address \":2377\" is not a usable host:port: empty host", false},
      {"mgr-2:99999", peer,
       "join address \"mgr-2:99999\" is not a usable host:port: number too large to fit in "
       "target type",
       false},
      {"mgr-2:", peer,
       "join address \"mgr-2:\" is not a usable host:port: cannot parse integer from empty string",
       false},
      {"mgr-2:2x", peer,
       "join address \"mgr-2:2x\" is not a usable host:port: invalid digit found in string", false},
      {"mgr\"2", peer, "join address \"mgr\\\"2\" has no port: expected host:port", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_join_addr(c.requested, c.peer, kJoinDefaultPort);
    // This is an ASSERT because the lines below read either the value or the error according to
    // c.ok, and reading the one that r does not hold is not valid.
    ASSERT_EQ(r.has_value(), c.ok) << "'" << c.requested << "'";
    if (c.ok) {
      EXPECT_EQ(*r, c.expected) << "'" << c.requested << "'";
    } else {
      EXPECT_EQ(r.error().message(), c.expected) << "'" << c.requested << "'";
    }
  }
}

// The quorum is a majority of the voters left after the removal, and reachable voters are counted
// among those only. With 1 and 2 up and 3 down, removing 2 leaves 1 and 3: one is reachable, 2/2+1
// = 2 are needed, so it is refused. Removing 3 leaves 1 and 2, both reachable, so it passes.
TEST(QuorumRule, RemovalNeedsAReachableQuorumOfTheRemainingVoters) {
  const std::string tail =
      " are needed for quorum. Bring the unreachable managers back or force-remove them one at "
      "a time";
  struct Case {
    std::string name;
    std::vector<MemberHealth> health;
    std::uint64_t remove;
    std::optional<std::string> refusal;
  };
  // The sole voter gets its own text, since no return of another manager could help it. An empty
  // health list is not that case: it falls to the general text with 0 reachable and 0/2+1 = 1
  // needed, so an unknown voter set refuses the removal.
  const std::vector<Case> cases = {
      {"sole voter removes itself",
       {{1, true}},
       1,
       "refusing to remove raft member 1: it is the only manager of this cluster, and the last "
       "manager cannot be demoted or removed. Promote another node to manager first"},
      {"two voters, the other down: the leader removes it", {{1, true}, {2, false}}, 2, {}},
      {"two voters, the other down: the leader cannot remove itself",
       {{1, true}, {2, false}},
       1,
       "refusing to remove raft member 1: only 0 of the remaining 1 members are reachable, and 1" +
           tail},
      {"three, one silent: removing the answering one",
       {{1, true}, {2, true}, {3, false}},
       2,
       "refusing to remove raft member 2: only 1 of the remaining 2 members are reachable, and 2" +
           tail},
      {"three, one silent: removing the silent one", {{1, true}, {2, true}, {3, false}}, 3, {}},
      {"no voters at all",
       {},
       7,
       "refusing to remove raft member 7: only 0 of the remaining 0 members are reachable, and 1" +
           tail},
  };
  for (const auto& c : cases) {
    auto r = can_remove_member(c.health, c.remove);
    if (!c.refusal) {
      // The streamed r.error() is evaluated only when the expectation fails, so it is not read on
      // a result that holds no error.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      continue;
    }
    // A missing refusal has to end the test here, because the checks below read r.error().
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), MembershipError::Kind::QuorumAtRisk) << c.name;
    EXPECT_EQ(r.error().message(), *c.refusal) << c.name;
    EXPECT_EQ(r.error().to_status().code, StatusCode::kFailedPrecondition) << c.name;
  }
}

// Member 1 is the asking node and counts as reachable with no recorded answer. Member 2 has
// answered, 3 never has, and 4 has answered but was forgotten afterwards, which must leave it the
// same as 3.
TEST(QuorumRule, MemberHealthCountsThisNodeAndRecentAnswersOnly) {
  transport::PeerLiveness liveness;
  liveness.record_success(2);
  liveness.record_success(4);
  liveness.forget(4);
  const std::vector<RaftMember> voters = {{"a:1", 1, true, true},
                                          {"b:1", 2, true, false},
                                          {"c:1", 3, true, false},
                                          {"d:1", 4, true, false}};
  const auto health = member_health(voters, 1, liveness, std::chrono::seconds(20));
  const std::vector<MemberHealth> expected = {{1, true}, {2, true}, {3, false}, {4, false}};
  EXPECT_EQ(health, expected);
  // An answer older than the window does not count.
  const auto stale = member_health(voters, 1, liveness, std::chrono::nanoseconds(0));
  EXPECT_FALSE(stale[1].reachable);
  // The asking node's own entry does not depend on the window, so it stays reachable even when the
  // window is zero.
  EXPECT_TRUE(stale[0].reachable);
}

TEST(RaftIdDraw, RefusesZeroTakenAndRemovedIdsAndGivesUpAfter32Draws) {
  const std::set<std::uint64_t> taken = {5, 6};
  const std::set<std::uint64_t> removed = {7};
  // Traced: 0 is refused as zero, 5 as taken, 7 as removed, 6 as taken, and 9 is returned on the
  // fifth draw. The trailing 10 stays in the queue, which shows that drawing stops at the first
  // free id.
  std::deque<std::uint64_t> script = {0, 5, 7, 6, 9, 10};
  std::size_t draws = 0;
  // The source works on script and draws by reference, so the second half of the test can refill
  // and reset them. The script must hold at least as many values as are drawn, since front() on an
  // empty deque is undefined.
  auto scripted = [&] {
    ++draws;
    const std::uint64_t v = script.front();
    script.pop_front();
    return v;
  };
  EXPECT_EQ(draw_raft_id(taken, removed, scripted), 9u);
  EXPECT_EQ(draws, 5u);

  // 32 refused draws: the 33rd (a free id) is never drawn.
  script.assign(32, 0);
  script.push_back(11);
  // The counter still holds 5 from the first half and would otherwise spoil the count of 32 below.
  draws = 0;
  try {
    (void)draw_raft_id(taken, removed, scripted);
    ADD_FAILURE() << "expected NoFreeRaftId";
  } catch (const MembershipError& e) {
    EXPECT_EQ(e.kind(), MembershipError::Kind::NoFreeRaftId);
    EXPECT_EQ(e.message(), "could not draw an unused raft ID in 32 attempts");
    EXPECT_EQ(e.to_status().code, StatusCode::kInternal);
  }
  EXPECT_EQ(draws, 32u);

  // The cryptographic source covers the whole range: 64 draws are not all below 2^32.
  bool high = false;
  // For a uniform 64-bit source one draw stays below 2^32 with probability 2^-32, so all 64 do so
  // with probability 2^-2048. A failure here therefore means that the upper half of the range is
  // not being used, not bad luck.
  for (int i = 0; i < 64; ++i) high |= random_raft_id() > 0xffffffffull;
  EXPECT_TRUE(high);
}

// A learner is promoted only once its acknowledged position is near the leader's last index,
// not as soon as it acknowledged anything.
TEST(LearnerPromotion, WaitsUntilTheLearnerIsNearTheLeadersLastIndex) {
  struct Case {
    // The two optionals keep two states apart: an empty outer one means the learner is not in the
    // replication map, and an empty inner one means it is there but has acknowledged no log entry.
    std::optional<std::optional<raft::Index>> matched;  // absent: no entry for the learner
    std::uint64_t leader_last;
    bool promote;
  };
  // A learner is promoted when leader_last minus its matched index is at most
  // kPromotionLagEntries. The rows on either side of the bound differ by one entry, so they pin
  // the comparison as inclusive.
  const std::vector<Case> cases = {
      {std::nullopt, 10, false},                  // not a replication target
      {std::optional<raft::Index>{}, 10, false},  // nothing acknowledged yet
      {raft::Index{1}, 10'000, false},            // far behind
      {raft::Index{10'000 - kPromotionLagEntries - 1}, 10'000, false},
      {raft::Index{10'000 - kPromotionLagEntries}, 10'000, true},  // at the bound
      {raft::Index{10'000}, 10'000, true},
  };
  for (const auto& c : cases) {
    raft::RaftMetrics m;
    m.last_log_index = c.leader_last;
    // An engaged replication map is what marks these as a leader's metrics. It is set even for the
    // row without an entry, so that row tests a missing learner and not a follower.
    m.replication.emplace();
    if (c.matched) {
      std::optional<raft::LogId> id;
      // The leader id is the same in every row that has a position, so only the index can change
      // the answer.
      if (*c.matched) id = raft::LogId{raft::LeaderId{2, 1}, **c.matched};
      (*m.replication)[7] = id;
    }
    EXPECT_EQ(learner_is_replicating(m, 7), c.promote)
        << (c.matched && *c.matched ? std::to_string(**c.matched) : "none");
  }
  // Only a leader's metrics carry replication: a follower never promotes.
  raft::RaftMetrics follower;
  follower.last_log_index = 3;
  EXPECT_FALSE(learner_is_replicating(follower, 7));
}

TEST(MembershipErrorStatus, EachVariantHasItsTextAndCode) {
  struct Case {
    MembershipError error;
    StatusCode code;
    std::string text;
  };
  // The two timeouts map to different codes. A commit timeout is a deadline exceeded whose text
  // warns that the change may still have happened, while a failed hand-over is a failed
  // precondition that tells the caller when to retry.
  const std::vector<Case> cases = {
      {MembershipError::health_check_failed("n1", "10.0.0.5:2377", "raft",
                                            Duration::from_seconds(5), "no answer within 5s"),
       StatusCode::kFailedPrecondition,
       "refusing to admit node n1 at 10.0.0.5:2377: its raft health check did not succeed within "
       "5s (no answer within 5s). A member the leader cannot reach would count towards quorum "
       "without being able to vote"},
      {MembershipError::removal_via_leader("(none)", 4, "this node has no internal transport"),
       StatusCode::kFailedPrecondition,
       "the raft leader at (none) could not remove member 4: this node has no internal transport"},
      {MembershipError::not_found("node x does not exist"), StatusCode::kNotFound,
       "node x does not exist"},
      {MembershipError::raft("remove voter", 4, "boom"), StatusCode::kInternal,
       "raft remove voter for member 4: boom"},
      {MembershipError::commit_timeout("remove member", 4, Duration::from_seconds(30)),
       StatusCode::kDeadlineExceeded,
       "raft remove member for member 4 did not commit within 30s; the outcome is unknown. "
       "Re-read the membership before retrying"},
      {MembershipError::hand_over_timeout(Duration::from_seconds(35)),
       StatusCode::kFailedPrecondition,
       "this manager is the leader and could not hand leadership over within 35s; retry the "
       "removal once another manager has been elected"},
      {MembershipError::forward(ForwardError::no_leader()), StatusCode::kInternal,
       "recording the membership change through the leader: no raft leader is known right now, "
       "so the mutation cannot be forwarded; the cluster is electing or has lost quorum"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    const auto status = c.error.to_status();
    EXPECT_EQ(status.code, c.code) << c.text;
    EXPECT_EQ(status.message, c.text);
    EXPECT_TRUE(status.metadata.empty()) << c.text;
  }

  // Not the leader: the redirect names the leader when it is known, and carries nothing else.
  const auto known = MembershipError::not_leader("10.0.0.1:2377").to_status();
  EXPECT_EQ(known.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(known.message, "not the raft leader; the current leader is at 10.0.0.1:2377");
  // This is a round trip: the address given to not_leader must come back through the helper that
  // reads redirects, not just appear in the text.
  EXPECT_EQ(proto::leader_addr_from_status(known), "10.0.0.1:2377");
  const auto unknown = MembershipError::not_leader(std::nullopt).to_status();
  EXPECT_EQ(unknown.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(unknown.message, "not the raft leader; no leader is currently known");
  EXPECT_TRUE(unknown.metadata.empty());
}

}  // namespace
}  // namespace vorn::cluster
