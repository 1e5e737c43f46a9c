/*
 * Exercises the job planner by itself, then the loop around it, over the harness's in-memory store
 * and a clock the tests advance by hand. Planner cases write a service, nodes and runs, call
 * decide() and read its creates and stops back; commit() writes them so that the next decide()
 * sees their effect. Loop cases either spawn the orchestrator and play the agent that ends its
 * runs, or drive single steps on an instance they keep in order to inspect its marks and reports.
 * The fixture's service has to exist before a run is built or a plan is asked for, since both
 * start from the copy read back from the store.
 */
#include "vorn-orchestrator/jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "vorn-orchestrator/restart.hpp"
#include "vorn-orchestrator/testing/cluster_objects.hpp"
#include "vorn-orchestrator/testing/harness.hpp"
#include "vorn-orchestrator/update.hpp"

namespace vorn::orchestrator {
namespace {

using logging::Level;
using namespace std::chrono_literals;
using testutil::cluster_node;
using testutil::create;
using testutil::id_n;
using testutil::service_in_mode;
using testutil::update;

// The direct plan calls here decide at this one instant, and run_of subtracts a run's age from it,
// so the order of creation does not depend on when the tests run.
const Timestamp kJobPlanAt{1'800'000'000, 0};

// The concurrency limit comes first and the number of completions second: (2, 5) is five slots,
// two alive at a time.
core::ServiceMode replicated_job(std::optional<std::uint64_t> concurrent,
                                 std::optional<std::uint64_t> total) {
  return core::ServiceMode::replicated_job(concurrent, total);
}

// The slots keep the order of the actions, so comparing the result with a list also checks which
// run starts first. Runs of a global job show up as slot 0.
std::vector<std::uint64_t> started_slots(const jobs::Decision& decision) {
  std::vector<std::uint64_t> out;
  for (const auto& action : decision.actions) {
    if (const auto* c = std::get_if<core::StoreAction::Create>(&action.value)) {
      out.push_back(std::get<core::Task>(c->object.value).slot);
    }
  }
  return out;
}

// Each update in a decision must be a task headed for Shutdown. The check sits here so that a test
// comparing ids covers it too; it does not end the test, and the id is collected either way.
std::vector<core::Id> stopped_tasks(const jobs::Decision& decision) {
  std::vector<core::Id> out;
  for (const auto& action : decision.actions) {
    if (const auto* u = std::get_if<core::StoreAction::Update>(&action.value)) {
      const auto& task = std::get<core::Task>(u->object.value);
      EXPECT_EQ(task.desired_state, core::DesiredState::Shutdown);
      out.push_back(task.id);
    }
  }
  return out;
}

// A job service and the runs the test gives it.
class JobPlan : public ::testing::Test {
 protected:
  // The service is read back after the write, so runs built from it carry the specification
  // version that the store holds.
  void make_job(core::ServiceMode mode, core::RestartPolicy policy = {}) {
    core::Service s = service_in_mode(1, "j", std::move(mode));
    s.spec.task.restart = policy;
    bench.write({create(s)});
    reread();
  }
  // `service` is a copy, so a later write to the store does not change it. Call this after
  // updating service 1, or run_of goes on building runs of the previous specification.
  void reread() { service = *bench.memory.store.view().service(id_n(1)); }
  // A run of the current specification (or of `from`) in `slot`, created `age` before the plan.
  core::Task run_of(std::uint64_t slot, core::TaskState state,
                    core::DesiredState desired = core::DesiredState::Running,
                    std::optional<core::Id> node = std::nullopt, std::chrono::nanoseconds age = 1h,
                    const core::Service* from = nullptr) {
    // Passing `from` gives the run that service's version, which is how a test makes a run of
    // another specification. A larger age means an earlier creation: 3h sorts before 1h among
    // ended runs.
    core::Task task = build_task(from ? *from : service, slot, node,
                                 *kJobPlanAt.checked_sub(*Duration::from_chrono(age)));
    // The two states are set independently. A terminal state with Running still desired is a run
    // that ended by itself; a live state with Shutdown desired is one told to stop but not yet
    // ended.
    task.status.state = state;
    task.desired_state = desired;
    return task;
  }
  // Each call reads a fresh view and writes nothing, so without a commit the store stays as it
  // was. The plan does log its creates while deciding, so an extra call can raise the counts that
  // creates_logged returns.
  jobs::Decision decide() {
    const cluster::StoreView view = bench.memory.store.view();
    return jobs::plan(view, service.id, kJobPlanAt);
  }
  // Applies the plan's actions, as the loop would have proposed them.
  void commit(jobs::Decision decision) {
    // The decision is taken by value and its actions are moved into the store, so a caller that
    // passes it with std::move has to read its slots and notes first.
    if (!decision.actions.empty()) bench.write(std::move(decision.actions));
  }
  // The agent ends every live wanted run of the slot.
  void end_runs(std::uint64_t slot, core::TaskState state) {
    std::vector<core::StoreAction> changes;
    for (core::Task task : bench.tasks()) {
      // The desired state is not looked at, so a run that was told to stop ends here as well; the
      // test of a new specification ends its old run this way. Slots are matched across all tasks
      // in the bench, whichever service they belong to.
      if (task.slot != slot || core::is_terminal(task.status.state)) continue;
      task.status.state = state;
      changes.push_back(update(task));
    }
    bench.write(std::move(changes));
  }
  // The logged reason tells a retry from a first run, which the slot of a create action alone does
  // not show.
  std::size_t creates_logged(std::string_view reason) const {
    return bench.count({.target = "vorn_orchestrator::jobs",
                        .message = "creating a job task",
                        .fields = {{"reason", std::string(reason)}}});
  }

  testutil::LoopHarness bench;
  core::Service service;
};

TEST_F(JobPlan, RunsStartWithinTheConcurrencyLimitUntilEverySlotCompleted) {
  make_job(replicated_job(2, 5));
  jobs::Decision decision = decide();
  EXPECT_EQ(started_slots(decision), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(creates_logged("starting a run"), 2U);
  commit(std::move(decision));
  EXPECT_TRUE(decide().actions.empty());  // two runs alive: the budget is used
  end_runs(1, core::TaskState::Complete);
  decision = decide();
  // The end of slot 1 frees one of the two places. A slot with a completed run is done and is not
  // started again, so the place goes to slot 3, the lowest one that never ran.
  EXPECT_EQ(started_slots(decision), (std::vector<std::uint64_t>{3}));
  EXPECT_FALSE(decision.notes.completed);
  commit(std::move(decision));
  // Starts go in ascending order, so each slot is alive when its turn comes: ending 2 starts 4,
  // ending 3 starts 5, and ending 4 and 5 starts nothing more.
  for (std::uint64_t slot = 2; slot <= 5; ++slot) {
    end_runs(slot, core::TaskState::Complete);
    commit(decide());
  }
  decision = decide();
  EXPECT_TRUE(decision.actions.empty());
  EXPECT_EQ(decision.notes.completed, 5U);
  EXPECT_EQ(decision.notes.spec_version, service.spec_version);
}

TEST_F(JobPlan, EveryRunCarriesTheIterationOfTheSpecificationItRuns) {
  make_job(replicated_job(3, 3));
  // A version of zero could equal an iteration that was never filled in, and the comparison below
  // would then prove nothing.
  ASSERT_GT(service.spec_version, 0U);
  const jobs::Decision decision = decide();
  std::size_t runs = 0;
  for (const auto& action : decision.actions) {
    const auto* c = std::get_if<core::StoreAction::Create>(&action.value);
    if (c == nullptr) continue;
    ++runs;
    EXPECT_EQ(std::get<core::Task>(c->object.value).job_iteration, service.spec_version);
  }
  EXPECT_EQ(runs, 3U);
}

TEST(JobPlanCounts, WithoutCountsAJobRunsOnce) {
  // Absent and zero counts both come out as one slot with room for one run. Each mode gets its own
  // bench because both write a service with the same id.
  for (auto mode : {replicated_job(std::nullopt, std::nullopt), replicated_job(0, 0)}) {
    testutil::LoopHarness bench;
    const core::Service s = service_in_mode(1, "j", mode);
    bench.write({create(s)});
    const cluster::StoreView view = bench.memory.store.view();
    EXPECT_EQ(started_slots(jobs::plan(view, s.id, kJobPlanAt)), (std::vector<std::uint64_t>{1}));
  }
}

struct BudgetCase {
  const char* name;
  core::RestartPolicy policy;
  // Counts the first run too: with 2 attempts, the first run and both retries must fail, which
  // makes 3. Condition none allows no retry, so 1 failure is enough.
  std::size_t failures_before_exhausted;
};

TEST_F(JobPlan, FailedRunsAreRetriedWithinTheBudgetThenTheUnitIsExhausted) {
  const BudgetCase cases[] = {
      {"on-failure, 2 attempts", core::RestartPolicy{core::RestartCondition::OnFailure, {}, 2, {}},
       3},
      {"condition none", core::RestartPolicy{core::RestartCondition::None, {}, 0, {}}, 1},
  };
  std::uint64_t n = 0;
  for (const BudgetCase& c : cases) {
    // Without this the retry count at the end of a case would include the retries of the case
    // before.
    bench.capture.clear();
    core::Service s = service_in_mode(10 + n, "j" + std::to_string(n), replicated_job(2, 2));
    s.spec.task.restart = c.policy;
    bench.write({create(s)});
    service = *bench.memory.store.view().service(s.id);
    ++n;
    // Starts both slots. Slot 2 stays alive through all the failures, so one place is left and
    // only slot 1 can use it.
    commit(decide());
    for (std::size_t failure = 1; failure <= c.failures_before_exhausted; ++failure) {
      std::vector<core::StoreAction> ended;
      for (const auto& shared : bench.memory.store.view().tasks_of(service.id)) {
        core::Task task = *shared;
        // Failed runs of earlier rounds stay in the store, so they are skipped; the size check
        // below then shows that slot 1 has exactly one live run per round.
        if (task.slot != 1 || core::is_terminal(task.status.state)) continue;
        task.status.state = core::TaskState::Failed;
        ended.push_back(update(task));
      }
      ASSERT_EQ(ended.size(), 1U) << c.name;
      bench.write(std::move(ended));
      const jobs::Decision decision = decide();
      // With a limit of 3, failures 1 and 2 each lead to a new run of slot 1 and an empty
      // exhausted list; failure 3 starts nothing and names the unit.
      if (failure < c.failures_before_exhausted) {
        EXPECT_EQ(started_slots(decision), (std::vector<std::uint64_t>{1})) << c.name;
        EXPECT_TRUE(decision.notes.exhausted.empty()) << c.name;
      } else {
        EXPECT_TRUE(started_slots(decision).empty()) << c.name;
        ASSERT_EQ(decision.notes.exhausted.size(), 1U) << c.name;
        EXPECT_EQ(decision.notes.exhausted[0], (jobs::UnitKey{1, std::nullopt})) << c.name;
        EXPECT_FALSE(decision.notes.completed) << c.name;
      }
      commit(decision);
    }
    EXPECT_EQ(creates_logged("retrying a failed run"), c.failures_before_exhausted - 1) << c.name;
    // The other slot goes on and completes; the job never does.
    end_runs(2, core::TaskState::Complete);
    const jobs::Decision last = decide();
    EXPECT_FALSE(last.notes.completed) << c.name;
    // The plan names the exhausted unit again each time it is asked, since it keeps no memory
    // between calls. Reporting it only once is the work of log_notes.
    EXPECT_EQ(last.notes.exhausted.size(), 1U) << c.name;
  }
}

TEST_F(JobPlan, ARetryStartsBeforeAUnitThatNeverRan) {
  // There is a single place, and key order alone would give it to slot 1. Slot 2 has a failed run,
  // and retries go first. Under condition Any, zero attempts still lets the run be retried.
  make_job(replicated_job(1, 2), core::RestartPolicy{core::RestartCondition::Any, {}, 0, {}});
  bench.write({create(run_of(2, core::TaskState::Failed))});
  const jobs::Decision decision = decide();
  EXPECT_EQ(started_slots(decision), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(creates_logged("retrying a failed run"), 1U);
  EXPECT_EQ(creates_logged("starting a run"), 0U);
}

TEST_F(JobPlan, ANewSpecificationStopsTheOldRunsAndStartsOverOnceTheyEnded) {
  make_job(replicated_job(2, 2));
  const core::Task first = run_of(1, core::TaskState::Running);
  bench.write({create(first), create(run_of(2, core::TaskState::Complete))});
  core::Service changed = service;
  changed.spec.task.container.image = "busybox:1.36";
  bench.write({update(changed)});
  reread();
  jobs::Decision decision = decide();
  // Slot 1's old run is stopped and still counts; slot 2's old run had ended: it runs again.
  EXPECT_EQ(stopped_tasks(decision), std::vector<core::Id>{first.id});
  // The limit is 2 and the stopping run of slot 1 still takes one place, so one is left for slot
  // 2. Its completed run belongs to the old specification and does not make the slot done.
  EXPECT_EQ(started_slots(decision), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(bench.count({.message = "job updated: stopping the old run",
                         .fields = {{"task_id", first.id.str()}, {"to", "shutdown"}}}),
            1U);
  commit(std::move(decision));
  EXPECT_TRUE(started_slots(decide()).empty());  // the old run is still stopping
  end_runs(1, core::TaskState::Shutdown);
  // The run that ended as Shutdown is of the old specification, so slot 1 starts fresh under the
  // new one and its restart budget is untouched.
  EXPECT_EQ(started_slots(decide()), (std::vector<std::uint64_t>{1}));
}

TEST_F(JobPlan, AGlobalJobRunsOnEveryReadyNodeAndLeavesAPausedOnesTaskAlone) {
  make_job(core::ServiceMode::global_job());
  bench.write({create(cluster_node(11)), create(cluster_node(12)), create(cluster_node(13)),
               create(cluster_node(14, core::NodeState::Ready, core::Availability::Pause))});
  bench.write({create(run_of(0, core::TaskState::Running, core::DesiredState::Running, id_n(14)))});
  // Node 14 is ready but paused, so its run leaves the units: it is neither stopped nor started
  // again. The other three nodes get one run each, in the order of their ids.
  const jobs::Decision decision = decide();
  EXPECT_TRUE(stopped_tasks(decision).empty());
  std::vector<core::Id> nodes;
  for (const auto& action : decision.actions) {
    const auto& task =
        std::get<core::Task>(std::get<core::StoreAction::Create>(action.value).object.value);
    EXPECT_EQ(task.slot, 0U);
    nodes.push_back(*task.node_id);
  }
  EXPECT_EQ(nodes, (std::vector<core::Id>{id_n(11), id_n(12), id_n(13)}));
}

TEST_F(JobPlan, ADrainedNodeLosesItsGlobalRunAndLeavesTheShape) {
  make_job(core::ServiceMode::global_job());
  bench.write({create(cluster_node(11)),
               create(cluster_node(12, core::NodeState::Ready, core::Availability::Drain))});
  const core::Task stranded =
      run_of(0, core::TaskState::Running, core::DesiredState::Running, id_n(12));
  bench.write({create(run_of(0, core::TaskState::Complete, core::DesiredState::Running, id_n(11))),
               create(stranded)});
  const jobs::Decision decision = decide();
  EXPECT_EQ(stopped_tasks(decision), std::vector<core::Id>{stranded.id});
  EXPECT_TRUE(started_slots(decision).empty());
  // The drained node is no longer part of the shape, so node 11 is the only unit and its run is
  // complete. The job counts as completed in the same plan that stops the stranded run, without
  // waiting for that run to end.
  EXPECT_EQ(decision.notes.completed, 1U);
  EXPECT_EQ(bench.count({.message = "stopping a global job task",
                         .fields = {{"reason", "node is no longer eligible for this global job"},
                                    {"node_id", id_n(12).str()}}}),
            1U);
}

TEST_F(JobPlan, AReplicatedRunOnADownNodeIsStoppedAndItsSlotRunsAgainAtOnce) {
  make_job(replicated_job(1, 1));
  bench.write({create(cluster_node(11, core::NodeState::Down))});
  const core::Task stranded =
      run_of(1, core::TaskState::Running, core::DesiredState::Running, id_n(11));
  bench.write({create(stranded)});
  const jobs::Decision decision = decide();
  EXPECT_EQ(stopped_tasks(decision), std::vector<core::Id>{stranded.id});
  // The limit is 1, yet the replacement starts in the same decision as the stop, because a run on
  // a node that is down no longer holds its slot or its place. A run of an old specification, by
  // contrast, holds both until it has ended.
  EXPECT_EQ(started_slots(decision), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(bench.count({.message = "stopping a job task; its slot is retried elsewhere",
                         .fields = {{"reason", "node can no longer run this task"}}}),
            1U);
}

TEST_F(JobPlan, NodeStopsComeFirstAndTheListIsCutAt200) {
  // Both counts lie far above 200, so only the cap on one transaction limits the list: 30 stops
  // leave room for 170 starts.
  make_job(replicated_job(1000, 1000));
  std::vector<core::StoreAction> seed{create(cluster_node(11, core::NodeState::Down))};
  for (std::uint64_t slot = 1; slot <= 30; ++slot) {
    seed.push_back(
        create(run_of(slot, core::TaskState::Running, core::DesiredState::Running, id_n(11))));
  }
  bench.write(std::move(seed));
  const jobs::Decision decision = decide();
  ASSERT_EQ(decision.actions.size(), 200U);
  EXPECT_EQ(stopped_tasks(decision).size(), 30U);
  const auto slots = started_slots(decision);
  ASSERT_EQ(slots.size(), 170U);
  EXPECT_EQ(slots.front(), 1U);  // the stopped runs' slots count as empty
  EXPECT_EQ(slots.back(), 170U);
  // Stops have to precede starts, because the list is cut at its end: what falls off is then a
  // start, which a later plan can make, and not a stop.
  EXPECT_TRUE(std::is_partitioned(
      decision.actions.begin(), decision.actions.end(),
      [](const auto& a) { return std::holds_alternative<core::StoreAction::Update>(a.value); }));
}

// The unit map as plain values: per unit its key and the ids of its four lists.
using UnitIds = std::tuple<jobs::UnitKey, std::vector<core::Id>, std::vector<core::Id>,
                           std::vector<core::Id>, std::vector<core::Id>>;
// The ids are copied out because the lists are ranges of the map's own array. Callers pass a
// temporary map over a temporary task list, and both are gone once the full expression ends.
std::vector<UnitIds> unit_ids(const jobs::UnitMap& units) {
  auto ids = [](jobs::RunRefs refs) {
    std::vector<core::Id> out;
    for (const core::Task* task : refs) out.push_back(task->id);
    return out;
  };
  std::vector<UnitIds> out;
  for (const auto& [key, unit] : units) {
    out.emplace_back(key, ids(unit.current), ids(unit.stale), ids(unit.stopping),
                     ids(unit.ended_runs));
  }
  return out;
}

TEST_F(JobPlan, TheUnitMapIsTheSameForEveryOrderOfTheTasks) {
  make_job(replicated_job(2, 5));
  core::Service old = service;
  old.spec_version = service.spec_version + 1;  // any other version is an old specification
  const core::Id n1 = id_n(71);
  const core::Id n2 = id_n(72);
  // Slot 1: two live runs (input order kept), a stopping one and three ended ones whose ages
  // decide their order; slot 3: a stale run and an old ended run that leaves the job; two
  // node-keyed units; a slot far beyond the others takes the comparing sort instead of counting.
  std::vector<core::Task> runs{
      run_of(1, core::TaskState::Running),
      run_of(1, core::TaskState::Pending),
      run_of(1, core::TaskState::Running, core::DesiredState::Shutdown),
      run_of(1, core::TaskState::Failed, core::DesiredState::Running, std::nullopt, 3h),
      run_of(1, core::TaskState::Failed, core::DesiredState::Running, std::nullopt, 1h),
      run_of(1, core::TaskState::Failed, core::DesiredState::Running, std::nullopt, 2h),
      run_of(3, core::TaskState::Running, core::DesiredState::Running, std::nullopt, 1h, &old),
      run_of(3, core::TaskState::Complete, core::DesiredState::Running, std::nullopt, 1h, &old),
      run_of(0, core::TaskState::Running, core::DesiredState::Running, n2),
      run_of(0, core::TaskState::Complete, core::DesiredState::Running, n1),
      run_of(2, core::TaskState::Running, core::DesiredState::Remove),
  };
  // Builds a new list for each order. The far run is always last and is built anew on each call,
  // so it gets a fixed id that the expected values can name.
  auto tasks_in = [&](const std::vector<std::size_t>& order, std::uint64_t far_slot) {
    TaskList tasks;
    for (std::size_t i : order) tasks.push_back(std::make_shared<const core::Task>(runs[i]));
    core::Task far = run_of(far_slot, core::TaskState::Running);
    far.id = id_n(99);
    tasks.push_back(std::make_shared<const core::Task>(far));
    return tasks;
  };
  auto id_of = [&](std::size_t i) { return runs[i].id; };
  for (const std::uint64_t far_slot : {std::uint64_t{9}, std::uint64_t{1} << 40}) {
    // The ended runs of slot 1 were created 3h, 1h and 2h before the plan, so oldest first gives
    // indexes 3, 5, 4. Run 10 is to be removed and fits none of the lists, so slot 2 has no unit;
    // run 7 ended under the other version and is dropped from slot 3.
    const std::vector<UnitIds> want{
        {jobs::UnitKey{0, n1}, {}, {}, {}, {id_of(9)}},
        {jobs::UnitKey{0, n2}, {id_of(8)}, {}, {}, {}},
        {jobs::UnitKey{1, std::nullopt},
         {id_of(0), id_of(1)},
         {},
         {id_of(2)},
         {id_of(3), id_of(5), id_of(4)}},
        {jobs::UnitKey{3, std::nullopt}, {}, {id_of(6)}, {}, {}},
        {jobs::UnitKey{far_slot, std::nullopt}, {id_n(99)}, {}, {}, {}},
    };
    std::vector<std::size_t> order(runs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    EXPECT_EQ(unit_ids(jobs::bucketize(tasks_in(order, far_slot), service.spec_version, {})), want)
        << "far slot " << far_slot;
    // Reversed, the live runs of slot 1 change places: their order is the input's.
    std::reverse(order.begin(), order.end());
    std::vector<UnitIds> reversed = want;
    // Only the two live runs change places. The ended runs are ordered by creation time, so
    // reversing the input leaves them as they were.
    std::swap(std::get<1>(reversed[2])[0], std::get<1>(reversed[2])[1]);
    EXPECT_EQ(unit_ids(jobs::bucketize(tasks_in(order, far_slot), service.spec_version, {})),
              reversed)
        << "far slot " << far_slot;
  }
  // Excluded tasks leave their unit.
  std::vector<std::size_t> order(runs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Run 8 is the only task on node n2, so excluding it removes the whole unit: five units become
  // four, and slot 1 moves up to index 1.
  const auto units =
      unit_ids(jobs::bucketize(tasks_in(order, 9), service.spec_version, {id_of(8)}));
  ASSERT_EQ(units.size(), 4U);
  EXPECT_EQ(std::get<0>(units[1]), (jobs::UnitKey{1, std::nullopt}));
}

TEST_F(JobPlan, OtherModesGetNothingHereAndJobsNothingFromTheOtherLoops) {
  make_job(core::ServiceMode::replicated(3));
  EXPECT_TRUE(decide().actions.empty());
  // A job, with a failed run and a new specification: neither the updater nor the restart
  // supervisor acts on it.
  core::Service job = service;
  job.spec.mode = replicated_job(1, 1);
  // Condition Any leaves the restart supervisor a failed run that the policy would let it retry,
  // and the image change below leaves the updater a new specification to roll out. Only the job
  // mode keeps them both idle.
  job.spec.task.restart = core::RestartPolicy{core::RestartCondition::Any, {}, 0, {}};
  bench.write({update(job)});
  reread();
  // Written before the image changes, so the failed run belongs to the specification that is then
  // replaced.
  bench.write({create(run_of(1, core::TaskState::Failed))});
  core::Service changed = service;
  changed.spec.task.container.image = "busybox:1.36";
  bench.write({update(changed)});
  {
    const cluster::StoreView view = bench.memory.store.view();
    const update::Plan rolled = update::plan(view, service.id, kJobPlanAt);
    EXPECT_TRUE(rolled.actions.empty());
    EXPECT_FALSE(rolled.wake);
  }
  RestartSupervisor supervisor(bench.memory.store, bench.clock, 30s);
  auto pass = bench.spawn(supervisor.full_pass());
  bench.settle();
  ASSERT_TRUE(pass.is_finished());
  // Both sets must be empty: the supervisor has neither scheduled a restart for the failed run nor
  // noted it as dealt with.
  EXPECT_TRUE(supervisor.pending().empty());
  EXPECT_TRUE(supervisor.handled().empty());
}

class JobsLoop : public JobPlan {
 protected:
  void start() {
    // The orchestrator is moved into the coroutine and cannot be inspected afterwards. Tests that
    // read its marks or reports build their own and do not call start().
    loop = bench.spawn(
        JobsOrchestrator::run(JobsOrchestrator(bench.memory.store, bench.clock, 30s), bench.token));
    bench.settle();
  }
  void TearDown() override {
    // Tests that drive their own orchestrator never set `loop`. For the others, this also checks
    // that the loop ends once the bench is stopped.
    if (!loop) return;
    bench.stop();
    EXPECT_TRUE(loop.is_finished());
  }
  // The agent: every live run ends as `state`.
  void agent_ends_runs(core::TaskState state) {
    // Each round ends what is alive and lets the loop start the next runs. Five slots with a limit
    // of 2 take rounds of 2, 2 and 1, and a fourth that finds nothing and returns. The bound keeps
    // a job that is retried without end from hanging the test.
    for (int round = 0; round < 20; ++round) {
      std::vector<core::StoreAction> ended;
      for (core::Task task : bench.tasks()) {
        if (core::is_terminal(task.status.state) ||
            task.desired_state > core::DesiredState::Running) {
          continue;
        }
        task.status.state = state;
        ended.push_back(update(task));
      }
      if (ended.empty()) return;
      bench.write(std::move(ended));
      bench.settle();
    }
  }
  std::size_t completions() const {
    return bench.count({.level = Level::info, .message = "job completed"});
  }

  JoinHandle<void> loop;
};

TEST_F(JobsLoop, ACompletedJobIsReportedOnceAndAgainAfterANewSpecification) {
  make_job(replicated_job(2, 5));
  start();
  agent_ends_runs(core::TaskState::Complete);
  EXPECT_EQ(bench.count({.message = "job completed", .fields = {{"units", "5"}}}), 1U);
  // The step equals the reconcile interval, so each one brings a full pass that finds the job
  // complete again. The count must stay at 1 because completions are remembered by service and
  // specification version.
  bench.advance(30s);
  bench.advance(30s);
  EXPECT_EQ(completions(), 1U);
  core::Service changed = service;
  // Raises the specification version while the work stays the same, so the same five units run
  // again and their completion is a new one to report.
  changed.spec.task.force_update = 1;
  bench.write({update(changed)});
  bench.settle();
  agent_ends_runs(core::TaskState::Complete);
  EXPECT_EQ(completions(), 2U);
  std::size_t runs = 0;
  for (const auto& task : bench.tasks()) runs += task.service_id == service.id ? 1 : 0;
  // Five runs for each of the two versions; the completed runs of the first stay in the store.
  EXPECT_EQ(runs, 10U);
}

TEST_F(JobsLoop, AnExhaustedUnitIsReportedOnceAndADeletedJobLeavesTheReports) {
  make_job(replicated_job(1, 1), core::RestartPolicy{core::RestartCondition::OnFailure, {}, 1, {}});
  JobsOrchestrator orchestrator(bench.memory.store, bench.clock, 30s);
  // The step refers to the local orchestrator, so it has to finish before the test returns; the
  // check inside makes sure of that after each step.
  auto run = [&](boost::asio::awaitable<void> step) {
    auto done = bench.spawn(std::move(step));
    bench.settle();
    ASSERT_TRUE(done.is_finished());
  };
  // One attempt allows the first run and one retry, so two rounds of start and fail use up the
  // budget.
  for (int attempt = 0; attempt < 2; ++attempt) {
    run(orchestrator.reconcile(service.id));
    end_runs(1, core::TaskState::Failed);
  }
  // Each pass finds the unit exhausted again. There must still be two failed runs and one warning
  // after all three.
  for (int pass = 0; pass < 3; ++pass) run(orchestrator.full_pass());
  std::size_t failed = 0;
  for (const auto& task : bench.tasks()) failed += task.status.state == core::TaskState::Failed;
  EXPECT_EQ(failed, 2U);
  EXPECT_EQ(
      bench.count({.level = Level::warn,
                   .message = "job unit failed past its restart budget; the job has failed there",
                   .fields = {{"slot", "1"}, {"node_id", "none"}}}),
      1U);
  EXPECT_EQ(orchestrator.reported_failures().size(), 1U);
  bench.write({core::StoreAction::remove(core::ObjectKind::Service, service.id)});
  // The full pass drops the reports of services that are no longer jobs in the store, so the set
  // does not keep growing with deleted ones.
  run(orchestrator.full_pass());
  EXPECT_TRUE(orchestrator.reported_failures().empty());
}

TEST_F(JobsLoop, ANodeThatTurnsReadyGetsItsGlobalRunAtThatTransactionsEnd) {
  make_job(core::ServiceMode::global_job());
  bench.write({create(cluster_node(11, core::NodeState::Unknown))});
  start();
  // The node's state is not known to be ready, so it is no place for a run yet.
  EXPECT_TRUE(bench.tasks().empty());
  core::Node node = *bench.memory.store.view().node(id_n(11));
  node.status.state = core::NodeState::Ready;
  bench.write({update(node)});
  // The clock is not advanced, so the run comes from the event of the node's update and not from
  // the periodic pass.
  bench.settle();
  ASSERT_EQ(bench.tasks().size(), 1U);
  EXPECT_EQ(bench.tasks()[0].node_id, id_n(11));
  agent_ends_runs(core::TaskState::Complete);
  EXPECT_EQ(bench.count({.message = "job completed", .fields = {{"units", "1"}}}), 1U);
}

TEST_F(JobsLoop, ALagDropsTheMarksAndAFullPassPlansEveryJob) {
  make_job(replicated_job(1, 1));
  JobsOrchestrator orchestrator(bench.memory.store, bench.clock, 30s);
  auto run = [&](boost::asio::awaitable<void> step) {
    auto done = bench.spawn(std::move(step));
    bench.settle();
    ASSERT_TRUE(done.is_finished());
  };
  // An update only marks the service; planning waits for the Applied event that closes the
  // transaction.
  run(orchestrator.observe(
      core::StoreEvent{core::StoreEvent::Updated{core::StoreObject{service}, {}}}));
  EXPECT_EQ(orchestrator.dirty().size(), 1U);
  orchestrator.on_lag();
  // With the marks gone, the end of a transaction has nothing to plan, so no task appears. The
  // full pass below makes up for the lost events because it reads the jobs from the store, not
  // from the marks.
  run(orchestrator.observe(core::StoreEvent{core::StoreEvent::Applied{1}}));
  EXPECT_TRUE(bench.tasks().empty());
  run(orchestrator.full_pass());
  EXPECT_EQ(bench.tasks().size(), 1U);
  EXPECT_EQ(bench.count({.level = Level::debug,
                         .message = "full jobs reconciliation pass",
                         .fields = {{"services", "1"}}}),
            1U);
}

TEST_F(JobsLoop, AFinallyFailedProposalStillReportsItsNotes) {
  make_job(replicated_job(1, 2), core::RestartPolicy{core::RestartCondition::None, {}, 0, {}});
  // Slot 1 is exhausted after this one failure, which gives the plan something to note, while slot
  // 2 has never run and gives it a create to propose. Without that create there would be no
  // proposal to fail.
  bench.write({create(run_of(1, core::TaskState::Failed))});
  JobsOrchestrator orchestrator(bench.memory.store, bench.clock, 30s);
  // Makes the next proposal fail with the answer that raft node 3 leads; that number returns in
  // the error text checked at the end.
  bench.memory.consensus->fail_next(raft::ForwardToLeader{3, std::nullopt});
  auto done = bench.spawn(orchestrator.reconcile(service.id));
  bench.settle();
  ASSERT_TRUE(done.is_finished());
  const auto events = bench.capture.matching({.target = "vorn_orchestrator::jobs"});
  // Two events are needed for the index below, as size() - 2 would wrap around on a shorter list.
  // The warning has to come just before the deferral, so the failed proposal does not swallow the
  // notes.
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events[events.size() - 2].message,
            "job unit failed past its restart budget; the job has failed there");
  EXPECT_EQ(events.back().message, "job reconciliation deferred");
  EXPECT_EQ(events.back().field_text("error"),
            "job reconcile: not the raft leader; current leader is raft node 3");
}

}  // namespace
}  // namespace vorn::orchestrator
