/*
 * Exercises the reaper at three levels: the decision on a seeded store, the marking and deadline
 * without a loop, and the running loop on a clock moved by hand. The decision tests write tasks
 * through the bench, pass removed ids and slots to decide(), and compare the ids of the returned
 * deletions in order; nothing is committed, so the store stays as seeded. The loop tests seed the
 * store before start(), so that the first full scan finds the work, or write afterwards to produce
 * events. After that they alternate settle(), which lets the loop run, with advance(), which moves
 * time towards the batch deadline.
 */
#include "vorn-orchestrator/reaper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using logging::Level;
using namespace std::chrono_literals;
using testutil::create;
using testutil::id_n;
using testutil::replicated_service;
using testutil::service_task;
using testutil::update;
using S = core::TaskState;
using D = core::DesiredState;

// The state given here replaces the one service_task() set, and it defaults to failed. A case that
// needs another state, such as pending, has to pass it to both calls.
core::Task finished_at(core::Task task, std::int64_t second, S state = S::Failed) {
  task.status.state = state;
  task.status.timestamp = Timestamp{second, 0};
  return task;
}

// Keeps the order of the actions, so comparisons check the order of deletion as well as the ids.
// std::get throws on any other kind of action, which makes a stray create or update fail the test.
std::vector<core::Id> removed_ids(const std::vector<core::StoreAction>& actions) {
  std::vector<core::Id> out;
  for (const auto& action : actions) {
    out.push_back(std::get<core::StoreAction::Remove>(action.value).id);
  }
  return out;
}

// With max_attempts 3 the limit is 3 + 1 = 4. At the largest 64-bit value the limit must stay
// there: adding one would wrap to 0, and a slot would then keep no history.
TEST(HistoryLimit, IsMaxAttemptsPlusOneOrFive) {
  core::Service service = replicated_service(1, "web", 1);
  EXPECT_EQ(history_limit(nullptr), 5U);
  EXPECT_EQ(history_limit(&service), 5U);
  service.spec.task.restart.max_attempts = 3;
  EXPECT_EQ(history_limit(&service), 4U);
  service.spec.task.restart.max_attempts = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(history_limit(&service), std::numeric_limits<std::uint64_t>::max());
}

class ReapActions : public ::testing::Test {
 protected:
  // Takes a new view on each call, so a test has to write its seed first.
  std::vector<core::StoreAction> decide(const std::vector<core::Id>& removed,
                                        const std::vector<SlotTuple>& slots) {
    const cluster::StoreView view = bench.memory.store.view();
    return reap_actions(view, removed, slots);
  }
  testutil::LoopHarness bench;
};

TEST_F(ReapActions, PrunesTheOldestFinishedTasksBeyondTheLimit) {
  core::Service service = replicated_service(1, "web", 1);
  service.spec.task.restart.max_attempts = 3;
  std::vector<core::StoreAction> seed{create(service)};
  // The ids run against time: task 10 finishes at second 100 and task 15 at second 50. Pruning by
  // id instead of by time would therefore pick the wrong tasks. Six finished tasks against a limit
  // of 4 leave two to delete.
  for (std::uint64_t i = 0; i < 6; ++i) {
    seed.push_back(create(finished_at(service_task(service, 10 + i, 1), 100 - i * 10)));
  }
  // Must not count towards the limit: with it the slot would have seven entries and three would go
  // instead of two.
  seed.push_back(create(service_task(service, 20, 1, S::Running, D::Running)));  // live
  bench.write(std::move(seed));
  const auto actions = decide({}, {SlotTuple{service.id, 1, std::nullopt}});
  // Oldest first: task 15 (second 50), then 14 (second 60).
  EXPECT_EQ(removed_ids(actions), (std::vector<core::Id>{id_n(15), id_n(14)}));
  // Pruning logs a line for each task, hence two here, whereas removed tasks are summed up in one
  // line a service.
  EXPECT_EQ(bench.count({.level = Level::info,
                         .target = "vorn_orchestrator::reaper",
                         .message = "pruning task history",
                         .fields = {{"limit", "4"}, {"state", "failed"}, {"slot", "1"}}}),
            2U);
}

TEST_F(ReapActions, AStandaloneContainerKeepsItsFirstTaskBeyondTheLimit) {
  // Seven finished tasks in one slot, five kept: a container keeps its first task (created first,
  // its status the oldest) beside them, so only the next oldest goes; a service without the
  // container label prunes its first task as any other.
  for (const bool container : {true, false}) {
    SCOPED_TRACE(container ? "container" : "service");
    core::Service service = replicated_service(container ? 1 : 2, "box", 1);
    // The presence of this label is the one difference between the two rounds that matters to the
    // decision; the limit is 5 in both.
    if (container) service.spec.annotations.labels["vorn.autostart"] = "true";
    std::vector<core::StoreAction> seed{create(service)};
    // Both rounds write to the same store, so services and tasks need ids of their own: tasks 10
    // to 16 for the container, 30 to 36 for the service.
    const std::uint64_t base = container ? 10 : 30;
    for (std::uint64_t i = 0; i < 7; ++i) {
      // Status times run from second 100 to 160 and creation times from 50 to 56, so the first
      // task is the oldest by either measure. Seven less five makes two surplus tasks, base and
      // base + 1; sparing base must not push the deletion on to base + 2.
      core::Task task = finished_at(service_task(service, base + i, 1), 100 + i * 10);
      task.meta.created_at = Timestamp{static_cast<std::int64_t>(50 + i), 0};
      seed.push_back(create(std::move(task)));
    }
    bench.write(std::move(seed));
    const auto actions = decide({}, {SlotTuple{service.id, 1, std::nullopt}});
    if (container) {
      EXPECT_EQ(removed_ids(actions), (std::vector<core::Id>{id_n(base + 1)}));
    } else {
      EXPECT_EQ(removed_ids(actions), (std::vector<core::Id>{id_n(base), id_n(base + 1)}));
    }
  }
}

TEST_F(ReapActions, HistoryCandidatesAndTies) {
  const core::Service service = replicated_service(1, "web", 1);
  std::vector<core::StoreAction> seed{create(service)};
  // Six finished tasks at one instant: the lower ids go first.
  for (std::uint64_t i = 0; i < 6; ++i) {
    // Ids fall from 30 to 25 as the tasks are created, so neither the order of creation nor that
    // of the seed can pass for the order by id.
    seed.push_back(create(finished_at(service_task(service, 30 - i, 1), 500, S::Complete)));
  }
  // Never got past pending but no longer wanted: history.
  seed.push_back(
      create(finished_at(service_task(service, 40, 1, S::Pending, D::Shutdown), 100, S::Pending)));
  // Assigned up to running is never history.
  seed.push_back(
      create(finished_at(service_task(service, 41, 1, S::Assigned, D::Shutdown), 1, S::Assigned)));
  bench.write(std::move(seed));
  // Six completed tasks and the pending one make seven candidates, two over the limit of 5. Task
  // 40 goes first with second 100, then 25 as the lowest id among those at second 500. Task 41 has
  // the earliest time of all, second 1, and would head the list if assigned tasks counted.
  const auto actions = decide({}, {SlotTuple{service.id, 1, std::nullopt}});
  EXPECT_EQ(removed_ids(actions), (std::vector<core::Id>{id_n(40), id_n(25)}));
}

TEST_F(ReapActions, UsesTheAppliedTimeWhenSet) {
  const core::Service service = replicated_service(1, "web", 1);
  std::vector<core::StoreAction> seed{create(service)};
  for (std::uint64_t i = 0; i < 6; ++i) {
    seed.push_back(create(finished_at(service_task(service, 10 + i, 1), 100 + i)));
  }
  // By its status timestamp, second 1, this task would be the oldest; its applied time, second
  // 1000, makes it the newest. Seven tasks less five leaves two to prune, so 10 and 11 go.
  // Ordering by the timestamp alone would give 16 and 10.
  core::Task late = finished_at(service_task(service, 16, 1), 1);
  late.status.applied_at = Timestamp{1000, 0};
  seed.push_back(create(late));
  bench.write(std::move(seed));
  const auto actions = decide({}, {SlotTuple{service.id, 1, std::nullopt}});
  EXPECT_EQ(removed_ids(actions), (std::vector<core::Id>{id_n(10), id_n(11)}));
}

TEST_F(ReapActions, DeletesRemovedTasksThatStoppedOrNeverStartedFirst) {
  const core::Service service = replicated_service(1, "web", 1);
  std::vector<core::StoreAction> seed{create(service)};
  struct Case {
    std::uint64_t n;
    S state;
    bool deletable;
  };
  const Case cases[] = {{10, S::New, true},      {11, S::Pending, true},  {12, S::Assigned, false},
                        {13, S::Running, false}, {14, S::Shutdown, true}, {15, S::Complete, true},
                        {16, S::Orphaned, true}};
  // Expected ids are collected in the order of the cases, because the deletions must follow the
  // order in which the removed ids were given.
  std::vector<core::Id> ids, expected;
  for (const Case& c : cases) {
    seed.push_back(create(service_task(service, c.n, 1, c.state, D::Remove)));
    ids.push_back(id_n(c.n));
    if (c.deletable) expected.push_back(id_n(c.n));
  }
  ids.push_back(id_n(99));  // gone already: nothing to do
  bench.write(std::move(seed));
  // The slot is passed as well, but at most five of its tasks can count as history, which is
  // within the default limit of 5. The actions therefore come from the removed list alone.
  const auto actions = decide(ids, {SlotTuple{service.id, 1, std::nullopt}});
  EXPECT_EQ(removed_ids(actions), expected);
  EXPECT_EQ(bench.count({.message = "deleting removed task",
                         .fields = {{"service_id", service.id.str()},
                                    {"tasks", std::to_string(expected.size())},
                                    {"left", "0"}}}),
            1U);
}

// Tasks of a global service share slot 0 on every node, so the node id in the tuple is what tells
// their histories apart.
TEST_F(ReapActions, SlotZeroKeepsAHistoryPerNode) {
  core::Service service = replicated_service(1, "g", 1);
  service.spec.mode = core::ServiceMode{core::ServiceMode::Global{}};
  std::vector<core::StoreAction> seed{create(service)};
  for (std::uint64_t node : {900, 901}) {
    for (std::uint64_t i = 0; i < 6; ++i) {
      core::Task task = finished_at(service_task(service, node * 10 + i, 0), 100 + i);
      task.node_id = id_n(node);
      seed.push_back(create(task));
    }
  }
  bench.write(std::move(seed));
  // Node 900 has six finished tasks, one over the limit, so its oldest, 9000, goes. If the nodes
  // shared one history, twelve tasks would be counted and seven deleted. Node 901 is also one over
  // but is not marked, so it stays untouched.
  const auto actions = decide({}, {SlotTuple{service.id, 0, id_n(900)}});
  EXPECT_EQ(removed_ids(actions), (std::vector<core::Id>{id_n(9000)}));
}

// Calls observe() with no loop running, so no flush clears the marks and the deadline can be read
// after each step.
TEST(TaskReaper, ArmsTheBatchOnceAndForcesTheFlushAtTheForceAtCount) {
  testutil::LoopHarness bench;
  TaskReaper reaper(bench.memory.store, bench.clock, 30s, 250ms, 1000);
  const core::Service service = replicated_service(1, "web", 1);
  const Clock::time_point start = bench.clock->now();
  // Each event names a new slot, so each adds one mark. The clock ends at start + 999ms, far
  // beyond the batch period, which would show if a later mark had moved the deadline.
  for (std::uint64_t slot = 1; slot <= 999; ++slot) {
    reaper.observe(core::StoreEvent{
        core::StoreEvent::Created{core::StoreObject{service_task(service, slot, slot)}}});
    bench.clock->advance(1ms);
  }
  EXPECT_EQ(reaper.dirty_slots().size(), 999U);
  // Armed by the first mark, never pushed back.
  EXPECT_EQ(reaper.flush_deadline().at(), start + 250ms);
  reaper.observe(core::StoreEvent{
      core::StoreEvent::Created{core::StoreObject{service_task(service, 1000, 1000)}}});
  // The 1000th mark reaches force_at, and the deadline becomes the current time, start + 999ms.
  EXPECT_EQ(reaper.flush_deadline().at(), bench.clock->now());
}

class ReaperLoop : public ::testing::Test {
 protected:
  // Settling without moving the clock lets the first full scan and its flushes finish before the
  // test goes on.
  void start() {
    loop = bench.spawn(TaskReaper::run(
        TaskReaper(bench.memory.store, bench.clock, 30s, 250ms, 1000), bench.token));
    bench.settle();
  }
  // Runs after each test of this fixture and expects exactly one stop message, so a test that
  // never calls start() would fail here.
  void TearDown() override {
    bench.stop();
    EXPECT_TRUE(loop.is_finished());
    EXPECT_EQ(bench.count({.level = Level::debug, .message = "task reaper stopped"}), 1U);
  }
  // Matches the label of the reaper's own proposals and the exact number of actions, so commits of
  // other sizes are not counted.
  std::size_t commits(std::size_t actions) const {
    return bench.count({.message = "committed store transaction",
                        .fields = {{"what", "reap tasks"}, {"actions", std::to_string(actions)}}});
  }
  testutil::LoopHarness bench;
  JoinHandle<void> loop;
};

TEST_F(ReaperLoop, ARemovedTaskWaitsUntilItHasStopped) {
  const core::Service service = replicated_service(1, "web", 1);
  bench.write({create(service), create(service_task(service, 10, 1, S::Running, D::Remove))});
  start();
  // The first scan has seen the task and left it, since it is still running.
  EXPECT_EQ(bench.tasks().size(), 1U);
  core::Task stopped = bench.tasks().front();
  stopped.status.state = S::Shutdown;
  bench.write({update(stopped)});
  bench.settle();
  // Stops one millisecond short of the 250ms batch period: the event has marked the task, but the
  // flush is not yet due.
  bench.advance(249ms);
  EXPECT_EQ(bench.tasks().size(), 1U);
  bench.advance(1ms);
  EXPECT_TRUE(bench.tasks().empty());
  EXPECT_EQ(bench.count({.level = Level::info,
                         .message = "deleting removed task",
                         .fields = {{"service_id", service.id.str()}, {"tasks", "1"}}}),
            1U);
}

TEST_F(ReaperLoop, MoreThan200DeletionsFlushAgainAtOnce) {
  const core::Service service = replicated_service(1, "web", 1);
  std::vector<core::StoreAction> seed;
  for (std::uint64_t n = 1; n <= 350; ++n) {
    seed.push_back(create(service_task(service, 1000 + n, n, S::Shutdown, D::Remove)));
    // Written in batches of 175 because 350 creations are more than the 200 actions of one
    // transaction.
    if (seed.size() == 175) bench.write(std::exchange(seed, {}));
  }
  bench.write(std::move(seed));
  start();  // the first full scan, with no time passing
  // No time has been advanced, so the 150 tasks beyond the first transaction must have gone by a
  // flush that was due at once, not one batch period later.
  EXPECT_TRUE(bench.tasks().empty());
  EXPECT_EQ(commits(200), 1U);
  EXPECT_EQ(commits(150), 1U);
  // Each decision takes a transaction's worth and logs one line for the service: the 200 lowest
  // ids with 150 left (at debug level: more follows), then those 150.
  const auto deleted = bench.capture.matching({.message = "deleting removed task"});
  ASSERT_EQ(deleted.size(), 2U);
  EXPECT_EQ(deleted[0].level, Level::debug);
  EXPECT_EQ(deleted[1].level, Level::info);
  EXPECT_EQ(deleted[0].field_text("tasks"), "200");
  EXPECT_EQ(deleted[0].field_text("left"), "150");
  EXPECT_EQ(deleted[1].field_text("tasks"), "150");
  EXPECT_EQ(deleted[1].field_text("left"), "0");
}

TEST_F(ReaperLoop, AFailedFlushIsDeferredAndRetriedByTheNextEvent) {
  const core::Service service = replicated_service(1, "web", 1);
  // Set before the seed is written: bench.write() does not use up the failure, which stays in
  // place for the reaper's first proposal.
  bench.memory.consensus->fail_next(raft::ForwardToLeader{3, std::nullopt});
  bench.write({create(service), create(service_task(service, 10, 1, S::Shutdown, D::Remove))});
  start();
  EXPECT_EQ(bench.count({.level = Level::warn,
                         .message = "task reaping deferred",
                         .fields = {{"error",
                                     "reap tasks: not the raft leader; current leader is raft "
                                     "node 3"}}}),
            1U);
  EXPECT_EQ(bench.tasks().size(), 1U);
  // This event concerns another task in another slot. Task 10 can go with the flush it arms only
  // if the failed flush left its mark in place; the next full pass is 30 seconds away.
  bench.write({create(service_task(service, 11, 2, S::Running, D::Running))});
  bench.settle();
  bench.advance(250ms);
  EXPECT_EQ(bench.tasks().size(), 1U);  // only the running one is left
}

}  // namespace
}  // namespace vorn::orchestrator
