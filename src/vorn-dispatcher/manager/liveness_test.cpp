/*
 * Drives Liveness along a made-up timeline, passing each instant by hand, so a day of silence is
 * tested without waiting. Most cases register a node at 0 s, sweep just before and exactly at a
 * deadline, and then read the reports and the maps. The expected times rest on the default
 * settings, which work out to a 5 s period, a 15 s grace, a 30 s leadership grace and 24 hours
 * until orphaning.
 */
#include "vorn-dispatcher/manager/liveness.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-core/testing/fixtures.hpp"

namespace vorn::dispatcher {
namespace {

using core::testing::id_of;
using std::chrono::milliseconds;

Instant at(Nanos since_start) { return Instant{} + since_start; }

TEST(HeartbeatDictate, JitterBoundsAndTheOneMillisecondFloor) {
  const FractionSource half = [] { return 0.5; };
  EXPECT_EQ((HeartbeatConfig{5s, Nanos::zero()}.dictate(half)), 5s);
  // 400 us less the full 100 us of jitter is 300 us, which the floor lifts to 1 ms.
  EXPECT_EQ((HeartbeatConfig{400us, 100us}.dictate([] { return 0.0; })), 1ms);
  EXPECT_EQ((HeartbeatConfig{5s, 500ms}.dictate([] { return 0.0; })), 4500ms);
  EXPECT_EQ((HeartbeatConfig{5s, 500ms}.dictate(half)), 5s);

  const HeartbeatConfig daemon{5s, 500ms};
  const FractionSource thread = thread_fraction;
  // Many random draws check that the lower bound is inclusive and the upper one is not.
  for (int i = 0; i < 100'000; ++i) {
    const Nanos period = daemon.dictate(thread);
    ASSERT_GE(period, 4500ms);
    ASSERT_LT(period, 5500ms);
  }
}

class LivenessTest : public ::testing::Test {
 protected:
  // Built anew for each test, so no node or mark carries over from one to the next.
  Liveness liveness{HeartbeatSettings{}};
  const core::Id node = id_of('n');
};

TEST_F(LivenessTest, ASilentNodeIsDownAtThreePeriodsAndReportedOnce) {
  liveness.register_session(node, "s1", 5s, at(0s));
  EXPECT_TRUE(liveness.sweep(at(14900ms)).down.empty());
  EXPECT_EQ(liveness.sweep(at(15s)).down, std::vector<core::Id>{node});
  EXPECT_TRUE(liveness.sweep(at(16s)).down.empty());
  // The later sweep at 16 s did not move the start of the outage.
  EXPECT_EQ(liveness.down().at(node), at(15s));
}

TEST_F(LivenessTest, HeartbeatsRenewAndADownNodeMustRegisterAgain) {
  liveness.register_session(node, "s1", 5s, at(0s));
  EXPECT_EQ(std::get<Nanos>(liveness.heartbeat(node, "s1", 4s, at(10s))), 4s);
  // The heartbeat at 10 s brought a 4 s period, so the deadline is 10 + 3 * 4 = 22 s; the old
  // period would have given 25 s.
  EXPECT_TRUE(liveness.sweep(at(21900ms)).down.empty());
  EXPECT_EQ(liveness.sweep(at(22s)).down.size(), 1U);

  const auto rejected = liveness.heartbeat(node, "s1", 5s, at(23s));
  const auto& stale = std::get<StaleSession>(std::get<SessionRejection>(rejected));
  EXPECT_EQ(stale.presented, "s1");
  // Both ids are the same because the refusal comes from the node being down, not from a wrong
  // session.
  EXPECT_EQ(stale.held, "s1");

  liveness.register_session(node, "s2", 5s, at(24s));
  EXPECT_FALSE(liveness.down().contains(node));
  EXPECT_FALSE(liveness.validate(node, "s2"));
  EXPECT_TRUE(std::holds_alternative<StaleSession>(*liveness.validate(node, "s1")));
}

TEST_F(LivenessTest, ADownNodeIsOrphanedOnceAfterTheDownPeriodAndAfreshAfterRegistering) {
  liveness.register_session(node, "s1", 5s, at(0s));
  liveness.sweep(at(15s));
  // The node is down now, so the next work is its orphaning, a full 24 hours away.
  EXPECT_EQ(liveness.next_deadline(at(15s)), Nanos(86'400s));
  EXPECT_TRUE(liveness.sweep(at(15s) + 86'399s).orphan.empty());
  EXPECT_EQ(liveness.sweep(at(15s) + 86'400s).orphan, std::vector<core::Id>{node});
  EXPECT_TRUE(liveness.sweep(at(15s) + 86'401s).orphan.empty());
  // Once orphaned, the only node leaves nothing to wait for.
  EXPECT_EQ(liveness.next_deadline(at(15s) + 86'401s), std::nullopt);

  liveness.register_session(node, "s2", 5s, at(100'000s));
  EXPECT_FALSE(liveness.orphaned().contains(node));
  // This sweep falls on the new deadline, 100,000 s plus 15 s, and so fixes the start of the
  // second outage.
  liveness.sweep(at(100'015s));
  EXPECT_TRUE(liveness.sweep(at(100'015s) + 86'399s).orphan.empty()) << "the 24 hours start anew";
}

TEST_F(LivenessTest, ExpectedNodesHaveNoSessionUntilTheyRegister) {
  liveness.register_session(node, "s1", 5s, at(0s));
  EXPECT_FALSE(liveness.expect(node, at(1s)));
  EXPECT_TRUE(liveness.expect(id_of('m'), at(1s)));
  // The node has an entry but no session, so it gets the same answer as the wholly unknown one
  // below.
  EXPECT_TRUE(std::holds_alternative<NotRegistered>(*liveness.validate(id_of('m'), "")));
  EXPECT_TRUE(std::holds_alternative<NotRegistered>(*liveness.validate(id_of('x'), "s")));
  // Expected at 1 s, plus the 30 s leadership grace.
  EXPECT_EQ(liveness.nodes().at(id_of('m')).deadline, at(31s));
}

TEST_F(LivenessTest, LeadershipGainGivesLiveNodesThirtySecondsAndKeepsDownNodesDown) {
  liveness.register_session(node, "s1", 5s, at(0s));
  liveness.register_session(id_of('d'), "s2", 5s, at(0s));
  // Moves the deadline of n to 16 s, so the sweep at 15 s takes only d.
  liveness.heartbeat(node, "s1", 5s, at(1s));
  liveness.sweep(at(15s));  // d is down, n has 1 s left
  logging::ScopedCapture capture;
  liveness.leadership_gained(at(15s));
  EXPECT_EQ(liveness.nodes().at(node).deadline, at(45s));
  EXPECT_EQ(liveness.nodes().at(node).state, NodeEntry::State::Unknown);
  EXPECT_EQ(liveness.nodes().at(id_of('d')).state, NodeEntry::State::Down);
  // The count is 1 because the down node is passed over.
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .message = "leadership changed: nodes moved to unknown state with a "
                                      "doubled grace period",
                           .fields = {{"nodes", "1"}, {"grace_ms", "30000"}}}),
            1U);
  // The session outlives the change of leadership, so its old id is enough to become alive again
  // without registering.
  EXPECT_EQ(std::get<Nanos>(liveness.heartbeat(node, "s1", 5s, at(16s))), 5s);
  EXPECT_EQ(liveness.nodes().at(node).state, NodeEntry::State::Alive);
}

TEST_F(LivenessTest, AfterAStallSilenceCountsFromTheResumeAndDownNodesStayDown) {
  liveness.register_session(node, "s1", 5s, at(0s));
  liveness.register_session(id_of('d'), "s2", 5s, at(0s));
  liveness.expect(id_of('m'), at(0s));
  liveness.heartbeat(node, "s1", 5s, at(5s));
  liveness.sweep(at(15s));  // d is down; n's deadline is 20 s
  // The two are n and m. The deadline of m, 30 s, has passed as well, but no sweep ran after it,
  // so m is not down and still gets a fresh grace.
  EXPECT_EQ(liveness.resume_after_stall(at(40s)), 2U);
  EXPECT_EQ(liveness.nodes().at(node).deadline, at(55s));
  EXPECT_EQ(liveness.nodes().at(id_of('m')).deadline, at(70s)) << "the leadership grace";
  EXPECT_EQ(liveness.nodes().at(id_of('d')).state, NodeEntry::State::Down);
  EXPECT_TRUE(liveness.sweep(at(40s)).down.empty());
  EXPECT_TRUE(liveness.sweep(at(54900ms)).down.empty());
  // Only n is due here; m has until 70 s.
  EXPECT_EQ(liveness.sweep(at(55s)).down, std::vector<core::Id>{node}) << "still silent";
}

TEST_F(LivenessTest, NextDeadlineAndLeadershipLoss) {
  EXPECT_EQ(liveness.next_deadline(at(0s)), std::nullopt);
  liveness.register_session(node, "s1", 5s, at(0s));
  liveness.expect(id_of('m'), at(0s));
  // The deadlines are 15 s for n and 30 s for m; the nearer one is 5 s away.
  EXPECT_EQ(liveness.next_deadline(at(10s)), Nanos(5s));
  EXPECT_EQ(liveness.next_deadline(at(20s)), Nanos::zero());
  const auto sessions = liveness.leadership_lost();
  // m was only expected and holds no session, so it is not in the answer.
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0], std::make_pair(node, std::string("s1")));
  EXPECT_TRUE(liveness.nodes().empty());
  EXPECT_EQ(liveness.next_deadline(at(20s)), std::nullopt);
}

TEST_F(LivenessTest, ForgetRemovesEveryTrace) {
  liveness.register_session(node, "s1", 5s, at(0s));
  // Puts the node into down_ as well, so that forget has more than one map to clear.
  liveness.sweep(at(15s));
  ASSERT_TRUE(liveness.forget(node));
  EXPECT_FALSE(liveness.forget(node));
  EXPECT_TRUE(liveness.down().empty());
  // Half the maximum times three overflows and must stop at the maximum.
  EXPECT_EQ(saturating_times(Nanos::max() / 2, 3), Nanos::max());
}

}  // namespace
}  // namespace vorn::dispatcher
