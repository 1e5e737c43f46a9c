/*
 * Checks first what is decided for one service on a seeded store, then how the running loop turns
 * commits into further decisions. The decision tests write services and tasks, call decide() on
 * the current view, and split the returned actions into created and retired tasks. The loop tests
 * run the orchestrator on an in-memory store whose consensus can be told to hold or fail the next
 * write, so that deferral and shutdown can be observed. The last test feeds events by hand,
 * without the loop, to look at the marks alone.
 */
#include "vorn-orchestrator/replicated.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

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

// Passed as the current time to each decision, so that retired_tasks() can require exactly this
// value in updated_at.
const Timestamp kDecidedAt{1'800'000'000, 0};

// The pointers refer into the given actions, so the vector must outlive the result; tests
// therefore keep it in a variable.
std::vector<const core::Task*> created_tasks(const std::vector<core::StoreAction>& actions) {
  std::vector<const core::Task*> out;
  for (const auto& action : actions) {
    if (const auto* c = std::get_if<core::StoreAction::Create>(&action.value)) {
      out.push_back(&std::get<core::Task>(c->object.value));
    }
  }
  return out;
}

// Also checks each update it meets, so any test that asks for the retired tasks verifies their
// desired state and update time on the way. The pointers refer into the given actions.
std::vector<const core::Task*> retired_tasks(const std::vector<core::StoreAction>& actions) {
  std::vector<const core::Task*> out;
  for (const auto& action : actions) {
    if (const auto* u = std::get_if<core::StoreAction::Update>(&action.value)) {
      const auto& task = std::get<core::Task>(u->object.value);
      EXPECT_EQ(task.desired_state, core::DesiredState::Remove);
      EXPECT_EQ(task.meta.updated_at, kDecidedAt);
      out.push_back(&task);
    }
  }
  return out;
}

// Sorts but keeps duplicates, so two tasks created for the same slot would show up as a repeated
// number.
std::vector<std::uint64_t> slots_of(const std::vector<const core::Task*>& tasks) {
  std::vector<std::uint64_t> out;
  for (const auto* t : tasks) out.push_back(t->slot);
  std::sort(out.begin(), out.end());
  return out;
}

class ReconcileActions : public ::testing::Test {
 protected:
  // Only decides: nothing is written, and a second call gives a different answer only after the
  // test has written the actions back.
  std::vector<core::StoreAction> decide(const core::Id& service_id) {
    const cluster::StoreView view = bench.memory.store.view();
    return reconcile_actions(view, service_id, kDecidedAt);
  }
  core::Task on_node(core::Task task, std::uint64_t node) {
    task.node_id = id_n(node);
    return task;
  }

  testutil::LoopHarness bench;
};

// A new service has no occupied slot, so all three replicas are missing and slots 1 to 3 are
// filled. The tasks start in state new with running as the desired state.
TEST_F(ReconcileActions, ANewServiceGetsOneNewTaskPerReplica) {
  const core::Service service = replicated_service(1, "web", 3);
  bench.write({create(service)});
  const auto actions = decide(service.id);
  const auto created = created_tasks(actions);
  ASSERT_EQ(created.size(), 3U);
  EXPECT_EQ(slots_of(created), (std::vector<std::uint64_t>{1, 2, 3}));
  for (const auto* task : created) {
    EXPECT_EQ(task->status.state, core::TaskState::New);
    EXPECT_EQ(task->desired_state, core::DesiredState::Running);
    EXPECT_EQ(task->service_id, service.id);
  }
  EXPECT_EQ(bench.count({.level = Level::info,
                         .target = "vorn_orchestrator::replicated",
                         .message = "creating task",
                         .fields = {{"service", "web"}, {"desired", "running"}}}),
            3U);
}

struct ScaleCase {
  const char* name;
  std::uint64_t replicas;
  // (slot, node, state, desired) of the existing tasks
  std::vector<std::tuple<std::uint64_t, std::uint64_t, core::TaskState, core::DesiredState>> tasks;
  // Slot numbers in ascending order, as slots_of() returns them, with one entry for each task.
  std::vector<std::uint64_t> retired;
  std::vector<std::uint64_t> created;
};

TEST_F(ReconcileActions, ScalesByOccupiedSlots) {
  using S = core::TaskState;
  using D = core::DesiredState;
  // When a service shrinks, a running slot is kept before pending ones, even if its number is
  // higher; among equals the lower numbers stay. A failed task still occupies its slot, so it is
  // not replaced here, whereas one already being removed no longer does. Gaps are filled before
  // new numbers are used: with 1, 2 and 4 taken, the fourth replica gets slot 3.
  const ScaleCase cases[] = {
      {"3 to 1, all running",
       1,
       {{1, 901, S::Running, D::Running},
        {2, 902, S::Running, D::Running},
        {3, 903, S::Running, D::Running}},
       {2, 3},
       {}},
      {"3 to 1, only slot 3 runs",
       1,
       {{1, 901, S::Pending, D::Running},
        {2, 902, S::Pending, D::Running},
        {3, 903, S::Running, D::Running}},
       {1, 2},
       {}},
      {"a failed task keeps its slot",
       2,
       {{1, 901, S::Running, D::Running}, {2, 902, S::Failed, D::Running}},
       {},
       {}},
      {"{1, 2, 4} of 4",
       4,
       {{1, 901, S::Running, D::Running},
        {2, 902, S::Running, D::Running},
        {4, 903, S::Running, D::Running}},
       {},
       {3}},
      {"a slot whose task is being removed is reused",
       2,
       {{1, 901, S::Running, D::Running}, {2, 902, S::Running, D::Remove}},
       {},
       {2}},
      {"slot 0 is always retired",
       1,
       {{0, 901, S::Running, D::Running}, {1, 902, S::Running, D::Running}},
       {0},
       {}},
  };
  // The cases share one store, so each gets its own service number, with task ids starting at a
  // hundred times that number: 100 for the first, 200 for the second.
  std::uint64_t service_n = 1;
  for (const ScaleCase& c : cases) {
    const core::Service service =
        replicated_service(service_n, "s" + std::to_string(service_n), c.replicas);
    std::vector<core::StoreAction> seed{create(service)};
    std::uint64_t task_n = service_n * 100;
    for (const auto& [slot, node, state, desired] : c.tasks) {
      seed.push_back(create(on_node(service_task(service, task_n++, slot, state, desired), node)));
    }
    bench.write(std::move(seed));
    const auto actions = decide(service.id);
    EXPECT_EQ(slots_of(retired_tasks(actions)), c.retired) << c.name;
    EXPECT_EQ(slots_of(created_tasks(actions)), c.created) << c.name;
    // Removals come before creations.
    EXPECT_TRUE(std::is_partitioned(actions.begin(), actions.end(), [](const auto& a) {
      return std::holds_alternative<core::StoreAction::Update>(a.value);
    })) << c.name;
    ++service_n;
  }
}

TEST_F(ReconcileActions, ADeletedServicesTasksAreRetiredUnlessAlreadyRemoved) {
  const core::Service service = replicated_service(1, "web", 5);
  std::vector<core::StoreAction> seed;
  for (std::uint64_t slot = 1; slot <= 5; ++slot) {
    // Slots 1 and 2 are already being removed and must not be updated a second time; the other
    // three remain to be retired.
    seed.push_back(
        create(service_task(service, 10 + slot, slot, core::TaskState::Running,
                            slot <= 2 ? core::DesiredState::Remove : core::DesiredState::Running)));
  }
  bench.write(std::move(seed));  // the service itself is gone
  const auto actions = decide(service.id);
  EXPECT_EQ(slots_of(retired_tasks(actions)), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(actions.size(), 3U);
  // Two tasks were retired earlier, so this is not the first transaction for the service, but with
  // none left it is the last, which is why the line is at info.
  EXPECT_EQ(bench.count({.level = Level::info,
                         .message = "removing task of a deleted service",
                         .fields = {{"service_id", service.id.str()},
                                    {"tasks", "3"},
                                    {"left", "0"},
                                    {"to", "remove"}}}),
            1U)
      << "one line a service and pass";
}

// A huge deleted service is retired a transaction at a time, each pass holding and logging only
// what it commits: 1,000 tasks take five passes of 200 and five lines, not a line per task and
// pass.
TEST_F(ReconcileActions, AHugeDeletedServiceIsRetiredATransactionAtATimeTellingTheFirstAndTheLast) {
  const core::Service service = replicated_service(1, "web", 1000);
  std::vector<core::StoreAction> seed;
  for (std::uint64_t slot = 1; slot <= 1000; ++slot) {
    seed.push_back(create(service_task(service, 10 + slot, slot)));
    // The seed is written in batches of 200, one transaction's worth each.
    if (seed.size() == 200) bench.write(std::exchange(seed, {}));
  }
  std::size_t passes = 0;
  // Writing the actions back plays the part of the commit: the next decision sees those tasks as
  // already retired and moves on to others. The sixth decision is empty and ends the loop
  // uncounted.
  for (auto actions = decide(service.id); !actions.empty(); actions = decide(service.id)) {
    ASSERT_LE(actions.size(), cluster::kMaxProposalActions);
    bench.write(std::move(actions));
    // Stops the test if the passes make no progress, where the loop would otherwise run forever.
    ASSERT_LT(++passes, 10U);
  }
  EXPECT_EQ(passes, 5U);
  // The first transaction and the last are told; the three between only at debug level.
  EXPECT_EQ(bench.count({.level = Level::info, .message = "removing task of a deleted service"}),
            2U);
  // The first pass retires 200 of 1,000 and leaves 800; the fifth, checked next, leaves none.
  EXPECT_EQ(bench.count({.level = Level::info,
                         .message = "removing task of a deleted service",
                         .fields = {{"tasks", "200"}, {"left", "800"}}}),
            1U);
  EXPECT_EQ(bench.count({.level = Level::info,
                         .message = "removing task of a deleted service",
                         .fields = {{"tasks", "200"}, {"left", "0"}}}),
            1U);
  EXPECT_EQ(bench.count({.level = Level::debug, .message = "removing task of a deleted service"}),
            3U);
}

// The service is in the store, so it does not count as deleted; its global mode alone must keep
// its task from being retired and new ones from being created.
TEST_F(ReconcileActions, OtherModesAreNotItsBusiness) {
  core::Service global = replicated_service(1, "g", 1);
  global.spec.mode = core::ServiceMode{core::ServiceMode::Global{}};
  bench.write({create(global), create(service_task(global, 10, 3))});
  EXPECT_TRUE(decide(global.id).empty());
}

TEST_F(ReconcileActions, MoreThan200NewTasksAreCutAt200) {
  const core::Service service = replicated_service(1, "web", 250);
  bench.write({create(service)});
  const auto actions = decide(service.id);
  const auto created = created_tasks(actions);
  // Slots are filled from 1 upwards, so the cut keeps 1 to 200 and leaves the last 50 to a later
  // decision.
  ASSERT_EQ(created.size(), 200U);
  EXPECT_EQ(slots_of(created).back(), 200U);
}

class ReplicatedLoop : public ::testing::Test {
 protected:
  // The test framework creates the fixture without arguments, so these tests run with the default
  // feed capacity.
  explicit ReplicatedLoop(std::size_t capacity = cluster::kEventFeedCapacity) : bench(capacity) {}
  // Settling lets the first full pass finish, so whatever a test writes after this reaches the
  // orchestrator as events.
  void start() {
    loop = bench.spawn(ReplicatedOrchestrator::run(
        ReplicatedOrchestrator(bench.memory.store, bench.clock, 30s), bench.token));
    bench.settle();
  }
  // Counts by the exact number of actions, which lets a test tell the parts of split work from
  // each other.
  std::size_t commits(std::size_t actions) const {
    return bench.count({.message = "committed store transaction",
                        .fields = {{"actions", std::to_string(actions)}}});
  }
  std::size_t deferrals() const { return bench.count({.message = "reconciliation deferred"}); }
  // Also runs after the test that cancels the token itself, so stopping has to work on a loop that
  // has already ended.
  void TearDown() override {
    bench.stop();
    EXPECT_TRUE(loop.is_finished());
  }

  testutil::LoopHarness bench;
  JoinHandle<void> loop;
};

TEST_F(ReplicatedLoop, CreatesTheTasksOfANewServiceAndThenProposesNothingMore) {
  // Started on an empty store, so the service becomes known through its creation event and not
  // through the first full pass.
  start();
  const core::Service service = replicated_service(1, "web", 3);
  bench.write({create(service)});
  bench.settle();
  EXPECT_EQ(bench.live_slots(service.id), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(commits(3), 1U);
  // Its own commit marked the service again; that decision found nothing to do.
  EXPECT_EQ(bench.memory.consensus->writes(), 1U);
  const auto events = bench.capture.matching({.message = "creating task"});
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"orchestrator.replicated"});
}

// The clock is not moved, so the second commit can come only from the events of the first. That
// decision finds slots 1 to 200 occupied and 50 replicas missing, and creates 201 to 250.
TEST_F(ReplicatedLoop, A250ReplicaServiceGets200ThenTheRestAtThatCommitsEnd) {
  start();
  const core::Service service = replicated_service(1, "web", 250);
  bench.write({create(service)});
  bench.settle();
  EXPECT_EQ(bench.live_slots(service.id).size(), 250U);
  EXPECT_EQ(bench.live_slots(service.id).back(), 250U);
  EXPECT_EQ(commits(200), 1U);
  EXPECT_EQ(commits(50), 1U);
}

TEST_F(ReplicatedLoop, LargeSpecificationsAreCutToTheByteLimitNotDeferred) {
  start();
  core::Service service = replicated_service(1, "web", 200);
  // Each task carries the service's task specification, so the 200 tasks hold 200 times 10,240, or
  // 2,048,000 bytes of environment alone. The number of tasks just fits one transaction, which
  // leaves the byte limit as the one that cuts.
  service.spec.task.container.env = {std::string(10 * 1024, 'x')};
  bench.write({create(service)});
  bench.settle();
  EXPECT_EQ(bench.live_slots(service.id).size(), 200U);
  // Every slot is filled and nothing was deferred, so the oversized decision was split before it
  // was proposed, not refused and retried later.
  EXPECT_EQ(deferrals(), 0U);
  EXPECT_EQ(bench.count({.level = Level::warn}), 0U);
}

TEST_F(ReplicatedLoop, ServicesMarkedByOneTransactionAreDecidedInIdOrderOnceEach) {
  start();
  const core::Service a = replicated_service(1, "a", 1);
  const core::Service b = replicated_service(2, "b", 1);
  // Written with b first, so the order seen below must come from the ids and not from the events.
  bench.write({create(b), create(a)});
  bench.settle();
  const auto created = bench.capture.matching({.message = "creating task"});
  ASSERT_EQ(created.size(), 2U);
  EXPECT_EQ(created[0].field_text("service"), "a");
  EXPECT_EQ(created[1].field_text("service"), "b");
  // One commit of one task for each service; the decisions that follow from those commits propose
  // nothing.
  EXPECT_EQ(commits(1), 2U);
}

TEST_F(ReplicatedLoop, ScalingDownRetiresAndDeletingRetiresTheRest) {
  start();
  core::Service service = replicated_service(1, "web", 3);
  bench.write({create(service)});
  bench.settle();
  // Copies the service as the store holds it, so that the update changes the stored version and
  // not the object the test first built.
  core::Service stored = *bench.memory.store.view().service(service.id);
  stored.spec.mode = core::ServiceMode::replicated(1);
  bench.write({update(stored)});
  bench.settle();
  EXPECT_EQ(bench.live_slots(service.id).size(), 1U);
  // No scheduler runs here, so the tasks never got a node and the log line gives their node as
  // none.
  EXPECT_EQ(bench.count({.message = "removing task from a scaled-down slot",
                         .fields = {{"node_id", "none"}}}),
            2U);
  // Removing the service marks it by its id, and the next decision no longer finds it in the view.
  // The one task still wanted is then retired as well.
  bench.write({core::StoreAction::remove(core::ObjectKind::Service, service.id)});
  bench.settle();
  EXPECT_TRUE(bench.live_slots(service.id).empty());
  // The live slots are empty while all three tasks are still stored: retiring raises the desired
  // state and deletes nothing.
  EXPECT_EQ(bench.tasks().size(), 3U);  // deleting them is the reaper's work
}

TEST_F(ReplicatedLoop, TheFullPassRetiresTasksOfServicesItNeverSaw) {
  const core::Service gone = replicated_service(7, "gone", 1);
  // Written before the loop starts and without their service, so only the full pass can come
  // across these tasks. Both name the same service, hence the single one in the log line.
  bench.write({create(service_task(gone, 70, 1)), create(service_task(gone, 71, 2))});
  start();
  EXPECT_TRUE(bench.live_slots(gone.id).empty());
  EXPECT_EQ(bench.count({.level = Level::debug,
                         .message = "full reconciliation pass",
                         .fields = {{"services", "1"}}}),
            1U);
}

TEST_F(ReplicatedLoop, AFailedProposalIsDeferredWithItsError) {
  start();
  // Fails one proposal only. The test's write below does not use it up, so it meets the creation
  // of the task.
  bench.memory.consensus->fail_next(raft::ForwardToLeader{3, std::nullopt});
  const core::Service service = replicated_service(1, "web", 1);
  bench.write({create(service)});
  bench.settle();
  EXPECT_EQ(bench.count({.level = Level::warn,
                         .message = "reconciliation deferred",
                         .fields = {{"service_id", service.id.str()},
                                    {"error",
                                     "replicated reconcile: not the raft leader; current leader "
                                     "is raft node 3"}}}),
            1U);
  // After the failure no event marks the service again, so nothing more happens until time moves
  // on.
  EXPECT_TRUE(bench.live_slots(service.id).empty());
  bench.advance(30s);  // the next full pass decides again
  EXPECT_EQ(bench.live_slots(service.id).size(), 1U);
}

TEST_F(ReplicatedLoop, LeadershipLostWithAProposalInFlightDefersThenStops) {
  start();
  // Holds back writes, so that the cancellation arrives while a proposal is still waiting for its
  // result.
  bench.memory.consensus->hold();
  const core::Service service = replicated_service(1, "web", 2);
  bench.write({create(service)});
  bench.settle();
  ASSERT_EQ(bench.memory.consensus->held_writes(), 1U);
  bench.token.cancel();
  bench.settle();
  EXPECT_FALSE(loop.is_finished());  // the proposal in flight is awaited
  // Has to be set before the release, as the held write would otherwise go through. No leader is
  // named, which gives the error its other wording.
  bench.memory.consensus->fail_next(raft::ForwardToLeader{std::nullopt, std::nullopt});
  bench.memory.consensus->release();
  bench.settle();
  EXPECT_TRUE(loop.is_finished());
  const auto events = bench.capture.matching({.target = "vorn_orchestrator::replicated"});
  // Guards the index below, which would wrap around with fewer than two events.
  ASSERT_GE(events.size(), 2U);
  // The last two lines must come in this order: the result of the proposal is reported before the
  // loop says that it has stopped.
  EXPECT_EQ(events[events.size() - 2].message, "reconciliation deferred");
  EXPECT_EQ(events[events.size() - 2].field_text("error"),
            "replicated reconcile: not the raft leader; no leader is currently known");
  EXPECT_EQ(events.back().message, "replicated orchestrator stopped");
  EXPECT_TRUE(bench.live_slots(service.id).empty());
}

TEST(ReplicatedOrchestrator, ALagDropsTheMarksOfTheTransactionInProgress) {
  testutil::LoopHarness bench;
  ReplicatedOrchestrator orchestrator(bench.memory.store, bench.clock, 30s);
  const core::Service service = replicated_service(1, "web", 1);
  // The service is really in the store and lacks its task, so a mark that survived the lag would
  // lead to a write.
  bench.write({create(service)});
  // The coroutine holds the event by reference, so it must have finished before this lambda
  // returns; settling and the check on the handle see to that.
  auto feed = [&](core::StoreEvent event) {
    auto done = bench.spawn(orchestrator.on_event(event));
    bench.settle();
    ASSERT_TRUE(done.is_finished());
  };
  feed(core::StoreEvent{core::StoreEvent::Created{core::StoreObject{service}}});
  // Called between the mark and the end of the transaction, so the Applied event that follows
  // finds no service to decide.
  orchestrator.on_lag();
  feed(core::StoreEvent{core::StoreEvent::Applied{1}});
  EXPECT_EQ(bench.memory.consensus->writes(), 0U);
  // The same two events without a lag in between lead to one write, which shows that the earlier
  // zero came from the dropped mark.
  feed(core::StoreEvent{core::StoreEvent::Created{core::StoreObject{service}}});
  feed(core::StoreEvent{core::StoreEvent::Applied{1}});
  EXPECT_EQ(bench.memory.consensus->writes(), 1U);
}

}  // namespace
}  // namespace vorn::orchestrator
