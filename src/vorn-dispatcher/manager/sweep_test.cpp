/*
 * Drives the dispatcher's sweep against a test bench with a hand-moved clock and a switchable raft
 * role, then checks node and task states, session tokens, store writes and log records. Some tests
 * run one sweep pass or a leadership hook directly, while others spawn the endless loop and step
 * it second by second. Nodes register with a 5 s heartbeat period and are marked down after 15 s
 * of silence, and a node that is merely expected gets 30 s. The clock steps are chosen around
 * these two limits, so changing either limit means reworking the timelines here.
 */
#include "vorn-dispatcher/manager/sweep.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-dispatcher/testing/dispatcher_bench.hpp"

namespace vorn::dispatcher {
namespace {

using cluster::testutil::id_n;
using logging::Level;
using testing::DispatcherBench;

// GoogleTest builds a new fixture for each test, so clock, store, sessions and raft role start
// afresh and no test depends on the order in which they run.
class SweepTest : public ::testing::Test {
 protected:
  // Registers node n as its Session call would, with a session token of its own.
  CancellationToken register_node(std::uint64_t n, std::string session_id) {
    // The token handed to the dispatcher and the one returned share their cancellation state,
    // which is how a test sees that the dispatcher voided this session.
    CancellationToken token;
    {
      // The inner scope ends the lock before replace_session is called, so that call runs without
      // liveness_mutex held. The liveness entry therefore exists before the session does.
      Inner& inner = bench.dispatcher.inner();
      const std::lock_guard lock(inner.liveness_mutex);
      inner.liveness.register_session(id_n(n), session_id, 5s, bench.clock->now());
    }
    bench.dispatcher.replace_session(id_n(n), std::move(session_id), token);
    return token;
  }
  // Runs a single pass to its end without the loop around it, so neither the one-second sleep nor
  // the loop's leadership and stall checks take part.
  void pass() { bench.run(sweep_pass(bench.dispatcher)); }

  DispatcherBench bench;
};

TEST_F(SweepTest, ASilentNodeIsMarkedDownOnceAndItsSessionVoided) {
  bench.seed(2);
  const CancellationToken silent = register_node(1, "s1");
  const CancellationToken alive = register_node(2, "s2");
  bench.clock->advance(10s);
  // At 10 s only node 2 renews its deadline. At the pass, at 15 s, node 1 has been silent for 15 s
  // and is due, while node 2 has been silent for just 5 s. A node is thus down at exactly three
  // periods, not only after them.
  bench.dispatcher.inner().liveness.heartbeat(id_n(2), "s2", 5s, bench.clock->now());
  bench.clock->advance(5s);
  // The capture starts after the setup, so the counts below cover only what the passes log.
  logging::ScopedCapture capture;
  pass();
  EXPECT_TRUE(silent.is_cancelled());
  EXPECT_FALSE(alive.is_cancelled());
  EXPECT_EQ(bench.node(1).status.state, core::NodeState::Down);
  EXPECT_EQ(bench.node(1).status.message, "heartbeat failure");
  EXPECT_EQ(bench.node(2).status.state, core::NodeState::Ready);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "node marked down: heartbeat failure",
                           .fields = {{"node_id", id_n(1).str()}}}),
            1U);
  // The write count is taken after the first pass, so an equal count after the second shows that a
  // node already down is not written again. The warning count without a message covers warnings of
  // every text, and stays at the one from the first pass.
  const std::size_t writes = bench.memory.consensus->writes();
  pass();
  EXPECT_EQ(bench.memory.consensus->writes(), writes) << "later passes write nothing";
  EXPECT_EQ(capture.count({.level = Level::warn}), 1U);
}

// A manager being admitted (a promotion) is a raft learner that answers the leader while its
// agent cannot reach a dispatcher yet: it is held, not marked down, and is marked down once it is
// no such learner and stays silent.
TEST_F(SweepTest, AManagerJoiningTheRaftGroupIsNotMarkedDownForItsSilence) {
  bench.seed(2);
  // The stored node needs a manager status naming the raft member that the bench reports as
  // joining. That is how the sweep can connect a silent node with a learner.
  core::Node joining = bench.node(1);
  joining.manager_status =
      core::ManagerStatus{testing::SwitchableConsensus::kJoiningId, "10.0.0.7:4242", false,
                          core::Reachability::Reachable};
  bench.memory.write({cluster::testutil::update(joining)});
  const CancellationToken session = register_node(1, "s1");
  bench.consensus->joining = true;
  // 16 s is past the 15 s limit, so only the joining state can keep the node from being marked
  // down in this pass.
  bench.clock->advance(16s);
  logging::ScopedCapture capture;
  pass();
  EXPECT_FALSE(session.is_cancelled());
  EXPECT_EQ(bench.node(1).status.state, core::NodeState::Ready);
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "not marking a node down while it joins the raft group as a "
                                      "manager; its session follows once it has the cluster's "
                                      "state",
                           .fields = {{"node_id", id_n(1).str()}}}),
            1U);

  // Another 16 s pass after the join has ended, which is more than one full 15 s window. The node
  // is therefore due whether the hold left its old deadline in place or started a new window.
  bench.consensus->joining = false;
  bench.clock->advance(16s);
  pass();
  EXPECT_EQ(bench.node(1).status.state, core::NodeState::Down);
  EXPECT_TRUE(session.is_cancelled());
}

TEST_F(SweepTest, AFailedDownWriteIsCorrectedByTheSamePassesComparison) {
  bench.seed(1);
  register_node(1, "s1");
  bench.clock->advance(15s);
  // Only the next write fails, which is the one that marks the node down. The comparison of stored
  // states with held sessions comes later in the same pass, finds Ready where it expects Down, and
  // its own write goes through. Both log records are needed to show that this second path did the
  // work.
  bench.memory.consensus->fail_next(raft::ForwardToLeader{3, std::nullopt});
  logging::ScopedCapture capture;
  pass();
  EXPECT_EQ(capture.count({.level = Level::warn, .message = "cannot record the node as down"}), 1U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "node status disagreed with the session this manager "
                                      "holds; corrected",
                           .fields = {{"from", "Ready"}, {"to", "Down"}}}),
            1U);
  EXPECT_EQ(bench.node(1).status.state, core::NodeState::Down);
}

TEST_F(SweepTest, ARemovedNodeIsForgottenBeforeAnyMarking) {
  bench.seed(1);
  const CancellationToken token = register_node(1, "s1");
  // The node is gone from the store and also past its 15 s deadline, so both rules could apply to
  // it. Forgetting has to come first: otherwise the pass would try to mark a node that no longer
  // exists, and the check for zero warnings would fail.
  bench.memory.write({cluster::testutil::remove(core::ObjectKind::Node, 1)});
  bench.clock->advance(15s);
  logging::ScopedCapture capture;
  pass();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(bench.dispatcher.inner().liveness.nodes().empty());
  EXPECT_EQ(capture.count({.message = "node object is gone; dropping its session and liveness "
                                      "bookkeeping"}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::warn}), 0U);
}

// No agent reports on the tasks of a removed node again: the pass that forgets the node orphans
// its live tasks, and leaves its ended ones and those of other nodes as they are.
TEST_F(SweepTest, ARemovedNodesLiveTasksAreOrphaned) {
  bench.seed(2);
  register_node(1, "s1");
  register_node(2, "s2");
  // Builds a create action for task n on the given node, so one store write can place tasks in
  // several states on both nodes.
  const auto task_on = [](std::uint64_t n, std::uint64_t node, core::TaskState state) {
    core::Task task = cluster::testutil::make_task(n);
    task.node_id = id_n(node);
    task.status.state = state;
    return cluster::testutil::create(task);
  };
  // Of the three tasks on node 1, Running and Assigned are live and Complete has ended, which
  // gives the count of 2 in the log. Task 13 is live too, but belongs to node 2.
  bench.memory.write(
      {task_on(10, 1, core::TaskState::Running), task_on(11, 1, core::TaskState::Assigned),
       task_on(12, 1, core::TaskState::Complete), task_on(13, 2, core::TaskState::Running)});
  // The clock does not move in this test, so no heartbeat deadline can have passed, and the
  // orphaning can come only from the removal.
  bench.memory.write({cluster::testutil::remove(core::ObjectKind::Node, 1)});
  logging::ScopedCapture capture;
  pass();
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "node removed: tasks orphaned",
                           .fields = {{"node_id", id_n(1).str()}, {"tasks", "2"}}}),
            1U);
  const cluster::StoreView view = bench.store.view();
  for (std::uint64_t n : {10, 11}) {
    EXPECT_EQ(view.task(id_n(n))->status.state, core::TaskState::Orphaned) << n;
    EXPECT_EQ(view.task(id_n(n))->status.message, "node removed; task orphaned") << n;
  }
  EXPECT_EQ(view.task(id_n(12))->status.state, core::TaskState::Complete);
  EXPECT_EQ(view.task(id_n(13))->status.state, core::TaskState::Running);
}

TEST_F(SweepTest, LeadershipGainMovesStoredReadyNodesToUnknownAndSeedsExpectations) {
  bench.seed(3);
  // The three nodes cover three cases: node 1 is Ready and gets an expectation, node 2 is stored
  // as Down and gets none, and node 3 is drained and gets none. This is why exactly one liveness
  // entry is expected.
  core::Node down = bench.node(2);
  down.status.state = core::NodeState::Down;
  core::Node drained = bench.node(3);
  drained.spec.availability = core::Availability::Drain;
  bench.memory.write({cluster::testutil::update(down), cluster::testutil::update(drained)});
  logging::ScopedCapture capture;
  bench.run(on_leadership_gained(bench.dispatcher));
  const auto& nodes = bench.dispatcher.inner().liveness.nodes();
  EXPECT_EQ(nodes.size(), 1U);
  EXPECT_TRUE(nodes.contains(id_n(1)));
  // The deadline is 30 s, twice the 15 s that a registered node gets with its 5 s period.
  EXPECT_EQ(capture.count({.message = "leadership gained with no session for this node: it must "
                                      "re-register within the grace period or be marked down "
                                      "and have its tasks evicted",
                           .fields = {{"node_id", id_n(1).str()},
                                      {"stored_state", "Ready"},
                                      {"deadline_ms", "30000"}}}),
            1U);
  EXPECT_EQ(bench.node(1).status.state, core::NodeState::Unknown);
  EXPECT_EQ(bench.node(1).status.message,
            "node moved to unknown state due to a leadership change in the cluster");
  EXPECT_EQ(bench.node(2).status.state, core::NodeState::Down);
}

// A node recorded by the issue of its certificate while this manager leads, whose agent never
// opens a session, is marked down after the window a node gets at leadership gain instead of
// staying unknown for good; one whose agent registers in time is ready, and a drained one is
// left as the leadership gain leaves it.
TEST_F(SweepTest, ANodeThatNeverRegistersAfterItsCertificateIsMarkedDownAfterTheGrace) {
  bench.seed(1);
  // Nodes 2 to 4 start as Unknown without a session: node 2 never registers, node 3 registers in
  // time, and node 4 is drained.
  std::vector<core::StoreAction> issued;
  for (std::uint64_t n : {2, 3, 4}) {
    core::Node node = cluster::testutil::make_node(n);
    node.status.state = core::NodeState::Unknown;
    node.status.message = "certificate issued; waiting for the first session";
    if (n == 4) node.spec.availability = core::Availability::Drain;
    issued.push_back(cluster::testutil::create(node));
  }
  bench.memory.write(std::move(issued));
  logging::ScopedCapture capture;
  // This pass at 0 s opens the 30 s window, so the later steps are counted from here.
  pass();
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "a node this manager has not heard from yet: it must "
                                      "register within the grace period or be marked down",
                           .fields = {{"node_id", id_n(2).str()}, {"deadline_ms", "30000"}}}),
            1U);
  // Node 3 registers at 10 s and then falls under the 15 s rule for sessions instead of the 30 s
  // window.
  bench.clock->advance(10s);
  register_node(3, "s3");
  pass();
  bench.clock->advance(10s);
  // This heartbeat at 20 s keeps node 3 alive to the end. Without it node 3 would have been silent
  // for 19 s at the next pass and would be marked down.
  bench.dispatcher.inner().liveness.heartbeat(id_n(3), "s3", 5s, bench.clock->now());
  bench.clock->advance(9s);
  pass();
  // The pass runs at 29 s, one second before the window of node 2 ends. The next one runs at 31 s,
  // one second after it, when node 3 has been silent for 11 s.
  EXPECT_EQ(bench.node(2).status.state, core::NodeState::Unknown) << "marked before its window";
  bench.clock->advance(2s);
  pass();
  EXPECT_EQ(bench.node(2).status.state, core::NodeState::Down);
  EXPECT_EQ(bench.node(2).status.message, "heartbeat failure");
  EXPECT_EQ(bench.node(3).status.state, core::NodeState::Ready);
  EXPECT_EQ(bench.node(4).status.state, core::NodeState::Unknown);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "node marked down: heartbeat failure",
                           .fields = {{"node_id", id_n(2).str()}}}),
            1U);
  // The count covers all four passes, so it also shows that a node already expected is not
  // announced again and its window is not restarted.
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "a node this manager has not heard from yet: it must "
                                      "register within the grace period or be marked down"}),
            2U)
      << "each node is expected once";
}

TEST_F(SweepTest, LeadershipLossVoidsEverySessionOnceAndWritesNothing) {
  bench.seed(2);
  const CancellationToken a = register_node(1, "s1");
  const CancellationToken b = register_node(2, "s2");
  const std::size_t writes = bench.memory.consensus->writes();
  logging::ScopedCapture capture;
  // The hook is called directly rather than through bench.run, as it finishes without waiting on
  // anything. It writes nothing because a manager that has lost leadership can no longer commit to
  // the store.
  on_leadership_lost(bench.dispatcher);
  EXPECT_TRUE(a.is_cancelled() && b.is_cancelled());
  EXPECT_EQ(bench.dispatcher.open_sessions(), 0U);
  EXPECT_TRUE(bench.dispatcher.inner().liveness.nodes().empty());
  EXPECT_EQ(bench.memory.consensus->writes(), writes);
  EXPECT_EQ(capture.count({.message = "lost leadership: every agent session was voided",
                           .fields = {{"sessions", "2"}}}),
            1U);
}

TEST_F(SweepTest, AFollowerWakesEverySecondAndTouchesNothing) {
  bench.seed(1);
  bench.consensus->leader = false;
  CancellationToken token;
  // The loop runs as a spawned task and makes progress only when the io context is polled, so the
  // test decides when each wake-up takes place.
  auto loop = vorn::spawn(bench.io.get_executor(), sweep_loop(bench.dispatcher, token));
  for (int second = 0; second < 3; ++second) {
    // An io context that has run out of work stays stopped, and poll would then return at once.
    // Restarting it lets the loop continue after the clock has fired its sleep.
    bench.io.restart();
    bench.io.poll();
    ASSERT_EQ(bench.clock->pending_sleeps(), 1U) << second;
    // 999 ms must leave the same sleep pending, and the last millisecond completes it. Together
    // they pin the interval to one second.
    bench.clock->advance(999ms);
    bench.io.poll();
    ASSERT_EQ(bench.clock->pending_sleeps(), 1U) << "still the same sleep";
    bench.clock->advance(1ms);
  }
  const std::size_t writes = bench.memory.consensus->writes();
  // The loop has no end of its own, so it is cancelled and then joined before the bench it refers
  // to goes away.
  token.cancel();
  const auto joined = bench.run(loop.join());
  EXPECT_TRUE(joined);
  EXPECT_EQ(bench.memory.consensus->writes(), writes);
}

// A leader whose own process did not run for 20 s (SIGSTOP, a stalled machine) heard no
// heartbeat meanwhile: its sweep, waking 19 s late, marks no node down for that silence, and a
// node that then stays silent is marked down a full grace after the resume.
TEST_F(SweepTest, ALeaderStalledPastTheGraceMarksNoNodeDownForItsOwnStall) {
  bench.seed(2);
  CancellationToken token;
  auto loop = vorn::spawn(bench.io.get_executor(), sweep_loop(bench.dispatcher, token));
  // The first poll takes the loop to its first sleep at 0 s, before the nodes register. The loop
  // is thus already leading and sweeping when their sessions appear.
  bench.io.restart();
  bench.io.poll();
  const CancellationToken first = register_node(1, "s1");
  const CancellationToken second = register_node(2, "s2");
  bench.clock->advance(1s);
  bench.io.restart();
  bench.io.poll();
  ASSERT_EQ(bench.node(1).status.state, core::NodeState::Ready);
  logging::ScopedCapture capture;
  // The loop swept at 1 s and was due again at 2 s, but wakes at 21 s. Both nodes have then been
  // silent for 21 s, past the 15 s limit, so only the stall rule keeps them up.
  bench.clock->advance(20s);
  bench.io.restart();
  bench.io.poll();
  EXPECT_EQ(bench.node(1).status.state, core::NodeState::Ready);
  EXPECT_EQ(bench.node(2).status.state, core::NodeState::Ready);
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "this manager did not run for a while: node heartbeat "
                                      "deadlines start again",
                           .fields = {{"nodes", "2"}}}),
            1U);
  // Node 2 heartbeats after the resume, node 1 stays silent.
  for (int second_of = 1; second_of <= 16; ++second_of) {
    bench.clock->advance(1s);
    if (second_of % 4 == 0) {
      Inner& inner = bench.dispatcher.inner();
      const std::lock_guard lock(inner.liveness_mutex);
      inner.liveness.heartbeat(id_n(2), "s2", 5s, bench.clock->now());
    }
    bench.io.restart();
    bench.io.poll();
    if (second_of == 14) {
      ASSERT_EQ(bench.node(1).status.state, core::NodeState::Ready) << "within its grace";
    }
  }
  EXPECT_EQ(bench.node(1).status.state, core::NodeState::Down);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_EQ(bench.node(2).status.state, core::NodeState::Ready);
  EXPECT_FALSE(second.is_cancelled());
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "this manager did not run for a while: node heartbeat "
                                      "deadlines start again"}),
            1U)
      << "a sweep on time is no stall";
  token.cancel();
  EXPECT_TRUE(bench.run(loop.join()));
}

// A new leader whose own term has no applied entry sweeps as a follower: its store may still
// lack its predecessor's last writes. Once an entry of its term is applied it takes over.
TEST_F(SweepTest, ALeaderSweepsOnlyOnceAnEntryOfItsTermIsApplied) {
  bench.seed(1);
  // The manager is the leader here, but nothing of its own term is applied yet, so the loop must
  // neither write nor expect nodes.
  bench.consensus->term_applied = false;
  CancellationToken token;
  auto loop = vorn::spawn(bench.io.get_executor(), sweep_loop(bench.dispatcher, token));
  const std::size_t writes = bench.memory.consensus->writes();
  for (int second = 0; second < 3; ++second) {
    bench.io.restart();
    bench.io.poll();
    bench.clock->advance(1s);
  }
  bench.io.restart();
  bench.io.poll();
  EXPECT_EQ(bench.memory.consensus->writes(), writes);
  EXPECT_EQ(bench.node(1).status.state, core::NodeState::Ready);
  EXPECT_TRUE(bench.dispatcher.inner().liveness.nodes().empty());

  // On the next wake-up the loop takes over as at a leadership gain, which moves the stored Ready
  // node without a session to Unknown.
  bench.consensus->term_applied = true;
  bench.clock->advance(1s);
  bench.io.restart();
  bench.io.poll();
  EXPECT_EQ(bench.node(1).status.state, core::NodeState::Unknown);
  token.cancel();
  EXPECT_TRUE(bench.run(loop.join()));
}

TEST_F(SweepTest, OrphaningGoesInBatchesOfTwoHundredAndLeavesOtherStatesAlone) {
  bench.seed(1);
  const auto task_in = [](std::uint64_t n, core::TaskState state) {
    core::Task task = cluster::testutil::make_task(n);
    task.node_id = id_n(1);
    task.status.state = state;
    return cluster::testutil::create(task);
  };
  // Three writes of 150 create 450 running tasks with ids from 1000 to 1449, clear of the ids 1 to
  // 3 used below.
  for (std::uint64_t batch = 0; batch < 3; ++batch) {
    std::vector<core::StoreAction> actions;
    for (std::uint64_t i = 0; i < 150; ++i) {
      actions.push_back(task_in(1000 + batch * 150 + i, core::TaskState::Running));
    }
    bench.memory.write(std::move(actions));
  }
  // New and Pending come before assignment and Failed has already ended, so orphaning must pass
  // over all three.
  bench.memory.write({task_in(1, core::TaskState::New), task_in(2, core::TaskState::Pending),
                      task_in(3, core::TaskState::Failed)});
  logging::ScopedCapture capture;
  bench.run(orphan_tasks(bench.dispatcher, id_n(1)));
  const auto orphaned =
      capture.matching({.level = Level::warn, .message = "node down too long: tasks orphaned"});
  // 450 tasks give two full batches of 200 and a last one of 50, with one log record for each
  // batch.
  ASSERT_EQ(orphaned.size(), 3U);
  EXPECT_EQ(orphaned[0].field_text("tasks"), "200");
  EXPECT_EQ(orphaned[1].field_text("tasks"), "200");
  EXPECT_EQ(orphaned[2].field_text("tasks"), "50");
  const cluster::StoreView view = bench.store.view();
  std::size_t count = 0;
  // Counting over the whole store shows that the batches together neither skipped a task nor
  // touched one of the other three.
  for (const auto& task : view.tasks()) {
    if (task->status.state != core::TaskState::Orphaned) continue;
    ++count;
    EXPECT_EQ(task->status.message, "node is down; task orphaned");
    EXPECT_EQ(task->status.applied_by, id_n(999));
    EXPECT_EQ(task->meta.updated_at, task->status.timestamp);
  }
  EXPECT_EQ(count, 450U);
  EXPECT_EQ(view.task(id_n(1))->status.state, core::TaskState::New);
  EXPECT_EQ(view.task(id_n(2))->status.state, core::TaskState::Pending);
  EXPECT_EQ(view.task(id_n(3))->status.state, core::TaskState::Failed);
}

}  // namespace
}  // namespace vorn::dispatcher
