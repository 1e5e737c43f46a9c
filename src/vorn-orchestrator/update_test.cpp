/*
 * Exercises the rolling-update planner and the loop that runs it, against a harness with an
 * in-memory store, a hand-driven clock and captured logs. The planner tests build a service and
 * its tasks, write them to the store, call `update::plan` on a view of it and inspect the returned
 * actions, wake time and log lines. Planning does not write: a test that needs the effect of a
 * plan writes its actions itself. The loop tests start the `Updater` and change task states as an
 * agent would, while the wake tests call single updater steps and look at the pending marks and
 * due times in between. Old tasks are built from `first`, up-to-date ones from `service`, so the
 * specification must be changed between the two.
 */
#include "vorn-orchestrator/update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "vorn-orchestrator/propose.hpp"
#include "vorn-orchestrator/testing/cluster_objects.hpp"
#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using logging::Level;
using namespace std::chrono_literals;
using core::UpdateStateKind;
using testutil::cluster_node;
using testutil::create;
using testutil::id_n;
using testutil::service_in_mode;
using testutil::update;
using update::Plan;

// Plans are made at this wall time; tasks that came up long ago came up an hour before.
const Timestamp kPlanAt{1'800'000'000, 0};

// Counts back from the fixed planning time, so ages are exact: `1h` gives 1'799'996'400 seconds.
// Both optionals are dereferenced unchecked, so `d` must be a duration that converts and does not
// reach past the earliest timestamp.
Timestamp before_plan(std::chrono::nanoseconds d) {
  return *kPlanAt.checked_sub(*Duration::from_chrono(d));
}

// Leaves delay, failure action and failure ratio at their defaults; tests that depend on one of
// these set it on the returned policy. A parallelism of 0 puts no limit on how many slots roll at
// once.
core::UpdateConfig roll_policy(std::uint64_t parallelism,
                               Duration monitor = Duration::from_seconds(5),
                               core::UpdateOrder order = core::UpdateOrder::StopFirst) {
  core::UpdateConfig policy;
  policy.parallelism = parallelism;
  policy.monitor = monitor;
  policy.order = order;
  return policy;
}

// A stop-first replacement shows up as one create (the new task) and one task update (the old one
// told to stop), so equal counts mean whole slots.
struct RollCount {
  std::size_t creates = 0;
  std::size_t task_updates = 0;
  std::size_t service_updates = 0;
};

// An update of anything but a task counts as a service update. Removals are not counted, so the
// three numbers need not add up to the number of actions.
RollCount count_roll(const std::vector<core::StoreAction>& actions) {
  RollCount out;
  for (const auto& action : actions) {
    if (std::holds_alternative<core::StoreAction::Create>(action.value)) ++out.creates;
    if (const auto* u = std::get_if<core::StoreAction::Update>(&action.value)) {
      (std::holds_alternative<core::Task>(u->object.value) ? out.task_updates
                                                           : out.service_updates)++;
    }
  }
  return out;
}

// Finds the first service update in the plan, which is where a new status or a restored
// specification travels. The pointer aims into `plan` and is valid only while that plan lives with
// its actions unchanged; it is null when no service is written.
const core::Service* service_written(const Plan& plan) {
  for (const auto& action : plan.actions) {
    if (const auto* u = std::get_if<core::StoreAction::Update>(&action.value)) {
      if (const auto* s = std::get_if<core::Service>(&u->object.value)) return s;
    }
  }
  return nullptr;
}

// A service whose tasks were built from its first specification, then a new one.
class RollPlan : public ::testing::Test {
 protected:
  // Stores service 1 and keeps the stored copy, not the local one, in both `first` and `service`.
  // From then on `first` stays behind as the origin of outdated tasks, while `service` follows
  // each later write.
  void make_service(std::uint64_t replicas, std::optional<core::UpdateConfig> policy) {
    core::Service s = service_in_mode(1, "web", core::ServiceMode::replicated(replicas));
    s.spec.update = policy;
    bench.write({create(s)});
    reread();
    first = service;
  }
  // The lookup is dereferenced unchecked, so service 1 must be in the store. Tests that create
  // their services under other ids work with local copies instead.
  void reread() { service = *bench.memory.store.view().service(id_n(1)); }
  // A task of `from` in `slot`, in `state`, up since `up` before the planning time.
  core::Task task_of(const core::Service& from, std::uint64_t slot,
                     core::TaskState state = core::TaskState::Running,
                     core::DesiredState desired = core::DesiredState::Running,
                     std::chrono::nanoseconds up = 1h,
                     std::optional<core::Id> node = std::nullopt) {
    // Creation time and status time are both set `up` before the planning time. The default of one
    // hour lies far beyond the five-second monitor, so such a task counts as having proved itself.
    core::Task task = build_task(from, slot, node, before_plan(up));
    task.status.state = state;
    task.status.timestamp = before_plan(up);
    task.desired_state = desired;
    return task;
  }
  void add_old_tasks(std::uint64_t count) {
    // Writes at most 200 tasks per transaction: 250 tasks go out as slots 1 to 200 and then 201 to
    // 250.
    for (std::uint64_t first_slot = 1; first_slot <= count; first_slot += 200) {
      std::vector<core::StoreAction> tasks;
      for (std::uint64_t slot = first_slot; slot < first_slot + 200 && slot <= count; ++slot) {
        tasks.push_back(create(task_of(first, slot)));
      }
      bench.write(std::move(tasks));
    }
  }
  // Does what a specification change by a user looks like in the store: the old specification is
  // kept as the previous one and the update status is cleared, so a roll starts afresh. `first` is
  // untouched, which is what makes the tasks built from it outdated.
  void change_spec(const std::function<void(core::ServiceSpec&)>& edit) {
    core::Service s = service;
    s.previous_spec = s.spec;
    edit(s.spec);
    s.update_status.reset();
    bench.write({update(s)});
    reread();
  }
  // Puts the service in the middle or at the end of a roll. It has to come after `change_spec`,
  // which clears the status again. The start time is the planning time.
  void set_status(UpdateStateKind state, std::string message = "") {
    core::Service s = service;
    s.update_status = core::UpdateStatus{state, kPlanAt, std::nullopt, std::move(message)};
    bench.write({update(s)});
    reread();
  }
  // Plans from the store as it is at this moment. Nothing is committed, so calling it twice
  // without writing the actions in between plans the same work again.
  Plan decide(Timestamp now = kPlanAt) {
    const cluster::StoreView view = bench.memory.store.view();
    return update::plan(view, service.id, now);
  }
  // Counts only lines of the update module's own log target, so the same words logged elsewhere do
  // not disturb the count.
  std::size_t logged(std::string_view message) const {
    return bench.count({.target = "vorn_orchestrator::update", .message = std::string(message)});
  }

  testutil::LoopHarness bench;
  // The service as first stored; tasks built from it are outdated once the specification changes.
  core::Service first;
  // The service as last read from the store; it goes stale after a write until `reread` is called.
  core::Service service;
};

// The usual edit for a roll: a changed image cannot be pushed into a running task, so each slot
// needs a replacement.
void new_image(core::ServiceSpec& spec) { spec.task.container.image = "busybox:1.36"; }

TEST_F(RollPlan, ParallelismZeroStartsWholeSlotsUpToTheCapPlusTheStatus) {
  make_service(150, roll_policy(0));
  add_old_tasks(150);
  change_spec(new_image);
  const Plan plan = decide();
  // Each slot costs two actions, so 99 slots make 198 and the status makes 199. A hundredth slot
  // would bring the total to 201, and a slot is never split, so the batch ends there although
  // parallelism 0 would admit all 150.
  ASSERT_EQ(plan.actions.size(), 199U);
  const RollCount count = count_roll(plan.actions);
  EXPECT_EQ(count.creates, 99U);
  EXPECT_EQ(count.task_updates, 99U);
  ASSERT_EQ(count.service_updates, 1U);
  // The status update comes first in the plan, ahead of the slots it reports on.
  EXPECT_TRUE(std::holds_alternative<core::StoreAction::Update>(plan.actions.front().value));
  EXPECT_EQ(service_written(plan)->update_status->message, "updating: 0 of 150 slots updated");
  // The log names the first slot left out, 100, and the 198 slot actions gathered before it; the
  // status is not in that number.
  EXPECT_EQ(bench.count({.level = Level::debug,
                         .message = "transaction is full; the rest of the batch waits for the next "
                                    "pass",
                         .fields = {{"slot", "100"}, {"actions", "198"}}}),
            1U);
  // Stop-first: each replacement waits as `ready`.
  for (const auto& action : plan.actions) {
    if (const auto* c = std::get_if<core::StoreAction::Create>(&action.value)) {
      EXPECT_EQ(std::get<core::Task>(c->object.value).desired_state, core::DesiredState::Ready);
    }
  }
}

TEST_F(RollPlan, LargeSpecificationsAreCutAtSlotBoundariesWithinTheByteLimit) {
  core::Service s = service_in_mode(1, "web", core::ServiceMode::replicated(150));
  s.spec.update = roll_policy(0);
  // The padding must be in the first specification, so that old tasks carry it as well as new
  // ones. A replaced slot then weighs at least 16 KiB, 8 in the created task and 8 in the updated
  // one, and 99 slots would come to more than 1.5 MiB.
  s.spec.task.container.env = {std::string(8 * 1024, 'x')};
  bench.write({create(s)});
  reread();
  // Set by hand because this service is not made through `make_service`; without it
  // `add_old_tasks` would build from an empty service.
  first = service;
  add_old_tasks(150);
  change_spec(new_image);
  const Plan plan = decide();
  ASSERT_FALSE(plan.actions.empty());
  // Fewer than the 199 actions of the count limit shows that the size of the proposal, not the
  // number of actions, ended this batch.
  EXPECT_LT(plan.actions.size(), 199U);
  const RollCount count = count_roll(plan.actions);
  EXPECT_EQ(count.service_updates, 1U);
  EXPECT_EQ(count.creates, count.task_updates);  // whole slots: a replacement and its stop
  EXPECT_LE(cluster::encoded_proposal_size(core::Proposal{plan.actions}),
            cluster::kMaxProposalBytes);
}

TEST_F(RollPlan, ParallelismTwoWithOneSlotMonitoringStartsOneReplacement) {
  make_service(3, roll_policy(2));
  change_spec(new_image);
  // This is already the text the plan would report, because slot 1 is still being monitored and
  // does not count as updated. That is why no service update is expected below.
  set_status(UpdateStateKind::Updating, "updating: 0 of 3 slots updated");
  // Slot 1 holds its stopped predecessor and a replacement up for one second of its five-second
  // monitor, so it takes one of the two parallel places. Only slot 2 can start; slot 3 has to
  // wait.
  bench.write(
      {create(task_of(first, 1, core::TaskState::Shutdown, core::DesiredState::Shutdown)),
       create(task_of(service, 1, core::TaskState::Running, core::DesiredState::Running, 1s)),
       create(task_of(first, 2)), create(task_of(first, 3))});
  const Plan plan = decide();
  const RollCount count = count_roll(plan.actions);
  EXPECT_EQ(count.creates, 1U);
  EXPECT_EQ(count.task_updates, 1U);  // its predecessor stopped
  EXPECT_EQ(count.service_updates, 0U);
  ASSERT_TRUE(plan.wake);
  // Five seconds of monitoring less the one second already passed.
  EXPECT_EQ(*plan.wake, Duration::from_seconds(4));  // slot 1's monitor window
}

TEST_F(RollPlan, TheStartEventReportsTheMonitorWindow) {
  core::UpdateConfig policy = roll_policy(1);
  policy.delay = Duration::from_seconds(10);
  make_service(1, policy);
  add_old_tasks(1);
  change_spec(new_image);
  // The plan itself is dropped: only the line logged when a roll starts matters here.
  decide();
  // The policy asks for a five-second monitor, but the delay is ten seconds, so the reported
  // window is stretched to one second past the delay: 10000 + 1000 = 11000 ms. The `pause` shown
  // is the default failure action, which this policy does not set.
  EXPECT_EQ(bench.count({.level = Level::info,
                         .message = "rolling update started",
                         .fields = {{"monitor_ms", "11000"},
                                    {"delay_ms", "10000"},
                                    {"order", "stop-first"},
                                    {"failure_action", "pause"},
                                    {"dirty", "1"},
                                    {"image", "busybox:1.36"}}}),
            1U);
}

TEST_F(RollPlan, TheDelayHoldsTheNextBatchAndWakesWhenItEnds) {
  // With no limit on parallelism, the delay alone can keep slots 2 and 3 from starting.
  core::UpdateConfig policy = roll_policy(0);
  policy.delay = Duration::from_seconds(10);
  make_service(3, policy);
  change_spec(new_image);
  set_status(UpdateStateKind::Updating, "updating: 0 of 3 slots updated");
  bench.write(
      {create(task_of(service, 1, core::TaskState::Running, core::DesiredState::Running, 3s)),
       create(task_of(first, 2)), create(task_of(first, 3))});
  const Plan plan = decide();
  EXPECT_EQ(count_roll(plan.actions).creates, 0U);
  ASSERT_TRUE(plan.wake);
  // Slot 1 came up three seconds ago, so the ten-second delay ends in seven. Its monitor,
  // stretched to eleven seconds by the delay, would end only in eight, and a wake at that point
  // would start the next batch late.
  EXPECT_LE(*plan.wake, Duration::from_seconds(7));
}

// One row of the failure table: `status` is the state before planning, `previous_spec` tells
// whether the service has one to return to, and the first `failed` of `slots` slots hold a failed
// task of the new specification. `message` is compared only when `to` is set.
struct VerdictCase {
  const char* name;
  std::optional<core::UpdateConfig> policy;
  UpdateStateKind status;
  bool previous_spec;
  std::uint64_t slots;
  std::uint64_t failed;
  std::optional<UpdateStateKind> to;  // none: the update goes on
  const char* message;
};

TEST(RollFailureVerdict, PausesOrRollsBackPastTheRatio) {
  core::UpdateConfig quarter = roll_policy(0);
  // One failure in four is 0.25, which equals the ratio and is still allowed; two in four is 0.5
  // and goes past it. The limit is therefore exclusive, and 0.25 has an exact float value, so
  // rounding cannot tip the first case.
  quarter.max_failure_ratio = 0.25F;
  core::UpdateConfig rollback = roll_policy(1);
  rollback.failure_action = core::FailureAction::Rollback;
  core::UpdateConfig carry_on = roll_policy(1);
  carry_on.failure_action = core::FailureAction::Continue;
  const VerdictCase cases[] = {
      {"no policy, one failure", std::nullopt, UpdateStateKind::Updating, true, 3, 1,
       UpdateStateKind::Paused, "update paused: 1 of 3 tasks failed"},
      {"at the ratio", quarter, UpdateStateKind::Updating, true, 4, 1, std::nullopt, nullptr},
      {"past the ratio", quarter, UpdateStateKind::Updating, true, 4, 2, UpdateStateKind::Paused,
       "update paused: 2 of 4 tasks failed"},
      {"while rolling back", rollback, UpdateStateKind::RollbackStarted, true, 3, 1,
       UpdateStateKind::RollbackPaused, "rollback paused: 1 of 3 tasks failed"},
      {"rollback without a previous spec", rollback, UpdateStateKind::Updating, false, 3, 1,
       UpdateStateKind::Paused,
       "update paused: 1 of 3 tasks failed and there is no previous spec to roll back to"},
      {"rollback", rollback, UpdateStateKind::Updating, true, 3, 1,
       UpdateStateKind::RollbackStarted, "rolling back: 1 of 3 tasks failed"},
      {"continue", carry_on, UpdateStateKind::Updating, true, 3, 3, std::nullopt, nullptr},
  };
  for (const VerdictCase& c : cases) {
    testutil::LoopHarness bench;
    core::Service s = service_in_mode(1, "web", core::ServiceMode::replicated(c.slots));
    s.spec.update = c.policy;
    // Update and rollback share the row's policy, so the case that is already rolling back is
    // judged by the same settings as the others.
    s.spec.rollback = c.policy;
    bench.write({create(s)});
    // Read before the image changes, so healthy slots can be built from the old specification and
    // a rollback can be compared with it.
    const core::Service v1 = *bench.memory.store.view().service(s.id);
    s = v1;
    if (c.previous_spec) s.previous_spec = s.spec;
    s.spec.task.container.image = "busybox:broken";
    s.update_status = core::UpdateStatus{c.status, kPlanAt, std::nullopt, ""};
    bench.write({update(s)});
    const core::Service current = *bench.memory.store.view().service(s.id);
    std::vector<core::StoreAction> tasks;
    for (std::uint64_t slot = 1; slot <= c.slots; ++slot) {
      const bool failed = slot <= c.failed;
      // Failed tasks come from the new specification and the others from the old one, as in a roll
      // whose first replacements broke. All are older than the monitor window.
      core::Task task =
          build_task(slot <= c.failed ? current : v1, slot, std::nullopt, before_plan(1h));
      task.status.state = failed ? core::TaskState::Failed : core::TaskState::Running;
      task.desired_state = core::DesiredState::Running;
      tasks.push_back(create(task));
    }
    bench.write(std::move(tasks));
    const cluster::StoreView view = bench.memory.store.view();
    const Plan plan = update::plan(view, s.id, kPlanAt);
    const core::Service* written = service_written(plan);
    if (!c.to) {
      // A policy of `Continue` does not weigh failures against a budget, so the debug line is
      // expected only from policies that would otherwise act.
      if (c.policy && c.policy->failure_action != core::FailureAction::Continue) {
        EXPECT_EQ(bench.count({.level = Level::debug,
                               .message = "task failures are within the update's budget",
                               .fields = {{"failures", std::to_string(c.failed)},
                                          {"slots", std::to_string(c.slots)}}}),
                  1U)
            << c.name;
      }
      // A roll that goes on may still rewrite its progress message, so a service update is fine as
      // long as the state stays the same.
      EXPECT_TRUE(!written || written->update_status->state == c.status) << c.name;
      continue;
    }
    // A verdict stands alone in its plan: no slot is started or stopped in the same transaction
    // that pauses the update or turns it round.
    ASSERT_EQ(plan.actions.size(), 1U) << c.name;
    ASSERT_NE(written, nullptr) << c.name;
    EXPECT_EQ(written->update_status->state, *c.to) << c.name;
    EXPECT_EQ(written->update_status->message, c.message) << c.name;
    // Neither outcome asks for a timed wake. A paused service has nothing to wait for, and a
    // started rollback is planned from the service change itself.
    EXPECT_FALSE(plan.wake) << c.name;
    if (*c.to == UpdateStateKind::RollbackStarted) {
      // The previous spec comes back in the same action.
      EXPECT_EQ(written->spec, v1.spec) << c.name;
      // The previous specification is used up by the rollback, which leaves nothing further to
      // return to.
      EXPECT_FALSE(written->previous_spec) << c.name;
      EXPECT_FALSE(written->update_status->completed_at) << c.name;
    } else {
      // A pause ends the update and gets an end time, whereas a rollback that has just started is
      // still open.
      EXPECT_EQ(written->update_status->completed_at, kPlanAt) << c.name;
    }
  }
}

TEST_F(RollPlan, ChangedLimitsAlonePushResourcesIntoTheLiveTasks) {
  make_service(3, roll_policy(1));
  add_old_tasks(2);
  bench.write({create(task_of(first, 3))});
  change_spec([](core::ServiceSpec& spec) {
    // 64 MiB is the 67108864 bytes expected in the tasks and in the log line further down.
    spec.task.resources.limits = core::Resources{0, 64 * 1024 * 1024};
  });
  // One task was built from yet another image: it needs the roll, not a resize.
  core::Task stray = task_of(first, 4);
  stray.spec.container.image = "alpine";
  bench.write({create(stray)});
  const Plan plan = decide();
  EXPECT_FALSE(plan.wake);
  const RollCount count = count_roll(plan.actions);
  // The three tasks that differ from the service only in resources are updated in place; the stray
  // one is left out and nothing is created.
  EXPECT_EQ(count.task_updates, 3U);
  EXPECT_EQ(count.creates + count.service_updates, 0U);
  for (const auto& action : plan.actions) {
    const auto& task =
        std::get<core::Task>(std::get<core::StoreAction::Update>(action.value).object.value);
    EXPECT_EQ(task.spec.resources.limits, (core::Resources{0, 67108864}));
    // The resized task also takes the service's current specification version, so it no longer
    // counts as outdated, and it keeps running instead of being replaced.
    EXPECT_EQ(task.spec_version, service.spec_version);
    EXPECT_EQ(task.desired_state, core::DesiredState::Running);
  }
  // Planning logs nothing: a plan is made again after every conflict. What commits is logged.
  const logging::EventMatch resized{
      .message = "hot resize: resources pushed to the live task, no roll",
      .fields = {{"limits", "{nano_cpus: 0, memory_bytes: 67108864}"}, {"reservations", "None"}}};
  EXPECT_EQ(bench.count(resized), 0U);
  // In the loop this comes after a successful commit. Here it is called directly, to show that
  // these lines come from the plan that is handed over and not from planning.
  update::log_committed(plan);
  EXPECT_EQ(bench.count(resized), 3U);
}

TEST_F(RollPlan, ManyResizesGoOutTwoHundredAtATime) {
  make_service(250, roll_policy(1));
  add_old_tasks(250);
  change_spec([](core::ServiceSpec& spec) {
    spec.task.resources.limits = core::Resources{500'000'000, 0};
  });
  // Resizes cost one action each and bring no status along, so a full batch is 200 tasks and the
  // second takes the remaining 50.
  for (std::size_t expected : {200U, 50U}) {
    Plan plan = decide();
    EXPECT_EQ(plan.actions.size(), expected);
    EXPECT_EQ(count_roll(plan.actions).task_updates, expected);
    ASSERT_TRUE(plan.resized);
    EXPECT_EQ(plan.resized->tasks.size(), expected);  // one line for each action
    // The write makes the next `decide` see the first 200 tasks as done. It moves the actions out
    // of the plan, so every check on them has to come before it.
    bench.write(std::move(plan.actions));
  }
  // Nothing is left to do after both batches, which also shows that resized tasks are not picked
  // up a second time.
  EXPECT_TRUE(decide().actions.empty());
}

// `stopping_for` is how long before the planning time the predecessor was told to stop.
struct StopWaitCase {
  std::chrono::nanoseconds stopping_for;
  bool promoted;
};

// A one-slot stop-first roll of service `n` whose replacement (returned) waits as `ready` for
// its predecessor, told to stop at `stopped_at` (on `old_node`, when given).
core::Task write_blocked_roll(testutil::LoopHarness& bench, std::uint64_t n, Timestamp stopped_at,
                              std::optional<core::Id> old_node = std::nullopt) {
  core::Service s = service_in_mode(n, "web" + std::to_string(n), core::ServiceMode::replicated(1));
  s.spec.update = roll_policy(1);
  bench.write({create(s)});
  // The stored first version is kept so that the predecessor is built from it; the replacement is
  // built from the version read back after the image change.
  const core::Service v1 = *bench.memory.store.view().service(s.id);
  s = v1;
  s.spec.task.container.image = "busybox:1.36";
  s.update_status = core::UpdateStatus{UpdateStateKind::Updating, kPlanAt, std::nullopt,
                                       "updating: 0 of 1 slots updated"};
  bench.write({update(s)});
  const core::Service current = *bench.memory.store.view().service(s.id);
  core::Task old = build_task(v1, 1, std::nullopt, before_plan(1h));
  old.node_id = std::move(old_node);
  // Still running although it should stop: this gap between actual and desired state is what holds
  // the replacement back.
  old.status.state = core::TaskState::Running;
  old.desired_state = core::DesiredState::Shutdown;
  // The only place where `stopped_at` enters, so the wait for the predecessor is measured from the
  // task's last update and not from its status time, which is an hour old.
  old.meta.updated_at = stopped_at;
  core::Task replacement = build_task(current, 1, std::nullopt, before_plan(1min));
  replacement.desired_state = core::DesiredState::Ready;
  bench.write({create(old), create(replacement)});
  return replacement;
}

TEST(RollStopFirst, APredecessorBlocksThePromotionForSixtySeconds) {
  // The two rows sit on either side of the limit: at 59.999 seconds the replacement still waits,
  // at exactly 60 it is promoted although the predecessor has not reported its stop.
  for (const StopWaitCase& c : {StopWaitCase{59'999ms, false}, StopWaitCase{60s, true}}) {
    // A new harness for each case starts with an empty log and store, so the promotion counts are
    // not carried over.
    testutil::LoopHarness bench;
    const core::Task replacement = write_blocked_roll(bench, 1, before_plan(c.stopping_for));
    const cluster::StoreView view = bench.memory.store.view();
    const Plan plan = update::plan(view, *replacement.service_id, kPlanAt);
    const std::size_t promotions = bench.count(
        {.message = "updating slot: promoting the replacement, its predecessor has stopped"});
    if (c.promoted) {
      ASSERT_EQ(plan.actions.size(), 1U);
      EXPECT_EQ(promotions, 1U);
      const auto& raised = std::get<core::Task>(
          std::get<core::StoreAction::Update>(plan.actions[0].value).object.value);
      EXPECT_EQ(raised.id, replacement.id);
      EXPECT_EQ(raised.desired_state, core::DesiredState::Running);
    } else {
      EXPECT_TRUE(plan.actions.empty());
      EXPECT_EQ(promotions, 0U);
      // The wake is the rest of the sixty seconds: 60000 - 59999 = 1 ms.
      EXPECT_EQ(plan.wake, Duration::from_millis(1));
    }
  }
}

// A predecessor on a node marked down cannot report its stop: it counts as stopped, and the
// replacement is promoted at once rather than after the predecessor's wait.
TEST(RollStopFirst, APredecessorOnADownNodeCountsAsStopped) {
  struct Case {
    core::NodeState state;
    bool promoted;
  };
  // Only `Down` frees the slot. A node in state `Unknown` may still be running the task, so the
  // replacement waits as it does for a ready node.
  for (const Case& c : {Case{core::NodeState::Down, true}, Case{core::NodeState::Ready, false},
                        Case{core::NodeState::Unknown, false}}) {
    testutil::LoopHarness bench;
    const core::Node node = cluster_node(7, c.state);
    bench.write({create(node)});
    // The predecessor was told to stop just one second ago, far short of sixty, so a promotion
    // here can come only from the state of its node.
    const core::Task replacement = write_blocked_roll(bench, 1, before_plan(1s), node.id);
    const cluster::StoreView view = bench.memory.store.view();
    const Plan plan = update::plan(view, *replacement.service_id, kPlanAt);
    EXPECT_EQ(
        bench.count({.message = "updating slot: promoting the replacement, its predecessor has "
                                "stopped"}),
        c.promoted ? 1U : 0U)
        << static_cast<int>(c.state);
    if (!c.promoted) {
      EXPECT_TRUE(plan.actions.empty()) << static_cast<int>(c.state);
      continue;
    }
    // The promotion is the whole plan: the predecessor is not written again, as it already has its
    // order to stop.
    ASSERT_EQ(plan.actions.size(), 1U);
    const auto& raised = std::get<core::Task>(
        std::get<core::StoreAction::Update>(plan.actions[0].value).object.value);
    EXPECT_EQ(raised.id, replacement.id);
    EXPECT_EQ(raised.desired_state, core::DesiredState::Running);
  }
}

TEST_F(RollPlan, TwoCleanTasksInASlotKeepTheNewer) {
  make_service(1, roll_policy(1));
  change_spec(new_image);
  set_status(UpdateStateKind::Updating, "updating: 0 of 1 slots updated");
  // Both tasks match the current specification and run in slot 1, one up for two hours and the
  // other for one. Only one may stay, and the older is told to stop.
  const core::Task older =
      task_of(service, 1, core::TaskState::Running, core::DesiredState::Running, 2h);
  core::Task newer = task_of(service, 1);
  bench.write({create(older), create(newer)});
  const Plan plan = decide();
  ASSERT_EQ(count_roll(plan.actions).task_updates, 1U);
  EXPECT_EQ(bench.count({.message = "updating slot: stopping the task it replaces",
                         .fields = {{"task_id", older.id.str()},
                                    {"reason", "duplicate task in an updated slot"}}}),
            1U);
}

TEST_F(RollPlan, AGlobalNodeThatDrainsLeavesTheScopeButItsFailuresCount) {
  core::Service s = service_in_mode(1, "g", core::ServiceMode::global());
  core::UpdateConfig policy = roll_policy(1);
  // The one failed task against two nodes in scope gives 1 / 2 = 0.5, exactly the allowed ratio,
  // so the roll continues and the budget line shows both numbers.
  policy.max_failure_ratio = 0.5F;
  s.spec.update = policy;
  bench.write({create(s), create(cluster_node(11)), create(cluster_node(12)),
               create(cluster_node(13, core::NodeState::Ready, core::Availability::Drain))});
  reread();
  first = service;
  change_spec(new_image);
  set_status(UpdateStateKind::Updating, "");
  // Tasks of a global service all have slot 0 and are told apart by their node. Node 11 is up to
  // date, node 12 still has the old task, and drained node 13 has a failed task of the new
  // specification.
  bench.write({create(task_of(service, 0, core::TaskState::Running, core::DesiredState::Running, 1h,
                              id_n(11))),
               create(task_of(first, 0, core::TaskState::Running, core::DesiredState::Running, 1h,
                              id_n(12))),
               create(task_of(service, 0, core::TaskState::Failed, core::DesiredState::Running, 1h,
                              id_n(13)))});
  const Plan plan = decide();
  // Two slots, not three, shows that the drained node is out of the scope, while the single
  // failure counted is the one that happened on it.
  EXPECT_EQ(bench.count({.message = "task failures are within the update's budget",
                         .fields = {{"failures", "1"}, {"slots", "2"}}}),
            1U);
  EXPECT_EQ(count_roll(plan.actions).creates, 1U);
  ASSERT_NE(service_written(plan), nullptr);
  // Node 11 has been up for an hour, past its monitor, and counts as updated; the total leaves out
  // node 13.
  EXPECT_EQ(service_written(plan)->update_status->message, "updating: 1 of 2 nodes updated");
  for (const auto& action : plan.actions) {
    if (const auto* c = std::get_if<core::StoreAction::Create>(&action.value)) {
      EXPECT_EQ(std::get<core::Task>(c->object.value).node_id, id_n(12));
    }
  }
}

// A slot whose only task was stopped for good (a container stop of a service's task, its policy
// allowing no restart) is one of the service's slots all the same: a forced update and a scale
// both give it a task.
TEST_F(RollPlan, AStoppedSlotIsCoveredByAForcedUpdateAndByAScale) {
  struct Case {
    const char* name;
    std::function<void(core::ServiceSpec&)> edit;
    // In the scale case slot 1 keeps its running task, since a changed replica count does not make
    // a task outdated, and slot 3, whose only task is marked for removal, gets none from this
    // planner.
    std::set<std::uint64_t> started;  // the slots that get a new task
  };
  const Case cases[] = {
      {"update --force", [](core::ServiceSpec& spec) { ++spec.task.force_update; }, {1, 2}},
      {"scale to 3",
       [](core::ServiceSpec& spec) { spec.mode = core::ServiceMode::replicated(3); },
       {2}},
  };
  // All cases share the fixture's store, so each one needs a service id of its own.
  std::uint64_t next_id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Service s = service_in_mode(next_id++, "web", core::ServiceMode::replicated(2));
    s.spec.update = roll_policy(0);
    bench.write({create(s)});
    const core::Service before = *bench.memory.store.view().service(s.id);
    core::Task stopped =
        task_of(before, 2, core::TaskState::Shutdown, core::DesiredState::Shutdown, 2h);
    // A task marked `Remove` in slot 3 is the counterpart to the stopped one in slot 2: both have
    // shut down, but only the stopped one keeps its slot as part of the service.
    core::Task removed =
        task_of(before, 3, core::TaskState::Shutdown, core::DesiredState::Remove, 2h);
    bench.write({create(task_of(before, 1)), create(stopped), create(removed)});
    // Takes a new view on each call, so the same lambda can plan before and after the
    // specification changes.
    const auto plan_now = [&] {
      const cluster::StoreView view = bench.memory.store.view();
      return update::plan(view, s.id, kPlanAt);
    };
    // A stopped slot alone starts nothing: while the specification is unchanged, the stop is
    // respected.
    EXPECT_EQ(count_roll(plan_now().actions).creates, 0U);
    core::Service changed = before;
    changed.previous_spec = changed.spec;
    c.edit(changed.spec);
    bench.write({update(changed)});
    const Plan plan = plan_now();
    std::set<std::uint64_t> started;
    for (const auto& action : plan.actions) {
      if (const auto* created = std::get_if<core::StoreAction::Create>(&action.value)) {
        started.insert(std::get<core::Task>(created->object.value).slot);
      }
    }
    EXPECT_EQ(started, c.started);
  }
}

TEST_F(RollPlan, ACompletedRollAndAPausedOneProposeNothing) {
  make_service(2, roll_policy(1));
  change_spec(new_image);
  // Completed with both tasks up to date is the resting state of a service after a roll.
  set_status(UpdateStateKind::Completed, "update completed: 2 slots updated");
  bench.write({create(task_of(service, 1)), create(task_of(service, 2))});
  Plan plan = decide();
  EXPECT_TRUE(plan.actions.empty());
  EXPECT_FALSE(plan.wake);
  change_spec([](core::ServiceSpec& spec) { spec.task.container.image = "busybox:1.37"; });
  // Both tasks are now outdated, yet a paused status holds the roll until something changes it. It
  // is set after the new image because `change_spec` clears the status.
  set_status(UpdateStateKind::Paused, "update paused: 1 of 2 tasks failed");
  plan = decide();
  EXPECT_TRUE(plan.actions.empty());
  EXPECT_FALSE(plan.wake);
}

TEST(RollStatus, StatusRecordsKeepOrRestartTheirStartTime) {
  core::Service s = service_in_mode(1, "web", core::ServiceMode::replicated(1));
  const Timestamp earlier{1'700'000'000, 0};
  // Unpacks the service from a status action. Any other kind of action or object makes `std::get`
  // throw, which fails the test.
  auto written = [](const core::StoreAction& action) {
    return *std::get<core::Service>(std::get<core::StoreAction::Update>(action.value).object.value)
                .update_status;
  };
  // Without an earlier status the record starts now and has no end time.
  auto fresh = written(update::status_action(s, UpdateStateKind::Updating, "m", kPlanAt));
  EXPECT_EQ(fresh.started_at, kPlanAt);
  EXPECT_FALSE(fresh.completed_at);
  // From here on the start time lies well before the planning time, so a kept start and a
  // restarted one can be told apart.
  s.update_status = core::UpdateStatus{UpdateStateKind::Updating, earlier, std::nullopt, "m"};
  EXPECT_EQ(written(update::status_action(s, UpdateStateKind::Updating, "n", kPlanAt)).started_at,
            earlier);
  // Moving from updating to completed is still the same update: the start is kept and the end is
  // filled in.
  const auto done = written(update::status_action(s, UpdateStateKind::Completed, "c", kPlanAt));
  EXPECT_EQ(done.started_at, earlier);
  EXPECT_EQ(done.completed_at, kPlanAt);
  // Only the state changes and the earlier start time stays in place. A rollback that follows a
  // finished update is a new run, so its record must begin at the planning time.
  s.update_status->state = UpdateStateKind::Completed;
  EXPECT_EQ(
      written(update::status_action(s, UpdateStateKind::RollbackStarted, "r", kPlanAt)).started_at,
      kPlanAt);
}

// The roll driven by the loop, with the agent played by the test.
class RollLoop : public RollPlan {
 protected:
  void start() {
    loop = bench.spawn(Updater::run(Updater(bench.memory.store, bench.clock, 30s), bench.token));
    bench.settle();
  }
  // A change of leader in small: the old loop ends and a new `Updater` begins with nothing but the
  // store. The token must be replaced first, since a cancelled one would end the new loop as well.
  void restart_leadership() {
    bench.token.cancel();
    bench.settle();
    // A failing `ASSERT` in a helper leaves only the helper; the test that called it goes on.
    ASSERT_TRUE(loop.is_finished());
    bench.token = CancellationToken();
    start();
  }
  void TearDown() override {
    // The handle is empty in a test that did not call `start`, and then there is no loop to stop.
    if (!loop) return;
    bench.stop();
    EXPECT_TRUE(loop.is_finished());
  }
  // The agent: stops what should stop and starts what should run, then time passes.
  void agent_step(Clock::duration then) {
    std::vector<core::StoreAction> changes;
    const Timestamp now = Timestamp::from_system_clock(bench.clock->wall_now());
    // Taken by copy: the task is edited here and the changed copy is what gets written.
    for (core::Task task : bench.tasks()) {
      // Terminal tasks are finished and must not be brought back by a later step.
      if (core::is_terminal(task.status.state)) continue;
      if (task.desired_state == core::DesiredState::Shutdown) {
        task.status.state = core::TaskState::Shutdown;
      } else if (task.desired_state == core::DesiredState::Running &&
                 task.status.state != core::TaskState::Running) {
        task.status.state = core::TaskState::Running;
      } else {
        // A replacement waiting as `Ready` is not touched. It starts in the step after its
        // promotion, so a stop-first slot takes at least two steps: one to stop the old task and
        // one to start the new one.
        continue;
      }
      // The harness clock, not the fixed planning time: the loop measures delay and monitor from
      // this stamp against the same clock.
      task.status.timestamp = now;
      changes.push_back(update(task));
    }
    if (!changes.empty()) bench.write(std::move(changes));
    bench.settle();
    // Recorded both before and after time passes. The loop may write one message in answer to the
    // task changes and another when a wake falls due, and the first would be lost if only the last
    // were read.
    record_message();
    bench.advance(then);
    record_message();
  }
  void record_message() {
    // Also refreshes `service` for `settled`, which reads the local copy and not the store.
    reread();
    if (!service.update_status) return;
    // A message is added only when it differs from the last one, so repeated passes leave one
    // entry per stage and the list can be compared as a whole.
    if (messages.empty() || messages.back() != service.update_status->message) {
      messages.push_back(service.update_status->message);
    }
  }
  // True for a roll that has ended or stands paused, since neither moves on by itself however much
  // time passes.
  bool settled() const {
    return service.update_status &&
           (service.update_status->state == UpdateStateKind::Completed ||
            service.update_status->state == UpdateStateKind::RollbackCompleted ||
            service.update_status->state == UpdateStateKind::Paused ||
            service.update_status->state == UpdateStateKind::RollbackPaused);
  }
  // The defaults allow 200 seconds of simulated time. Running out of steps is not an error here,
  // so callers have to check the messages for the ending they expect.
  void drive(int steps = 40, Clock::duration each = 5s) {
    for (int i = 0; i < steps && !settled(); ++i) agent_step(each);
  }
  // Counts tasks that have not ended and are still meant to run; a predecessor told to stop drops
  // out as soon as its desired state changes.
  std::size_t live_tasks() const {
    std::size_t count = 0;
    for (const auto& task : bench.tasks()) {
      count += !core::is_terminal(task.status.state) && wants_to_run(task.desired_state) ? 1 : 0;
    }
    return count;
  }

  JoinHandle<void> loop;
  // The distinct status messages in the order they appeared.
  std::vector<std::string> messages;
};

// Like `add_old_tasks`, but stamped with the harness clock because the loop plans by that clock.
// All tasks go into a single transaction, so it is meant for small services.
void seed_running_tasks(testutil::LoopHarness& bench, const core::Service& from,
                        std::uint64_t slots) {
  std::vector<core::StoreAction> tasks;
  for (std::uint64_t slot = 1; slot <= slots; ++slot) {
    core::Task task =
        build_task(from, slot, std::nullopt, Timestamp::from_system_clock(bench.clock->wall_now()));
    task.status.state = core::TaskState::Running;
    task.desired_state = core::DesiredState::Running;
    tasks.push_back(create(task));
  }
  bench.write(std::move(tasks));
}

// The stages of a roll with parallelism 1, where the count rises by one at a time; with more slots
// in parallel a number could be skipped.
const std::vector<std::string> kThreeSlotRoll{
    "updating: 0 of 3 slots updated", "updating: 1 of 3 slots updated",
    "updating: 2 of 3 slots updated", "update completed: 3 slots updated"};

TEST_F(RollLoop, AThreeSlotStopFirstRollReportsEachSlot) {
  make_service(3, roll_policy(1));
  seed_running_tasks(bench, first, 3);
  start();
  change_spec(new_image);
  bench.settle();
  // Must come before the first agent step, or "0 of 3" could be overwritten before it is seen.
  record_message();
  drive();
  EXPECT_EQ(messages, kThreeSlotRoll);
  std::size_t current = 0;
  // The old tasks may remain in the store as stopped records, so only those still meant to run are
  // checked for the new image and counted.
  for (const auto& task : bench.tasks()) {
    if (wants_to_run(task.desired_state)) {
      EXPECT_EQ(task.spec.container.image, "busybox:1.36");
      ++current;
    }
  }
  EXPECT_EQ(current, 3U);
}

// A hot resize of 250 tasks, its first transaction meeting conflicts until the retry gives up:
// one line for each committed change and none for a plan that did not commit, and a retry after
// a conflict is no warning.
TEST_F(RollLoop, AHotResizeLogsWhatCommitsOnceAndRetriesAConflictQuietly) {
  make_service(250, roll_policy(1));
  add_old_tasks(250);
  start();
  // One conflict more than the number of proposals allowed uses up a whole round of retries, so
  // the loop has to take the service up again later.
  bench.memory.consensus->conflict_next(kMaxProposals + 1);
  change_spec([](core::ServiceSpec& spec) {
    spec.task.resources.limits = core::Resources{500'000'000, 0};
  });
  bench.settle();
  // Two seconds of simulated time in small steps, which lets the retry and the second batch of the
  // 250 resizes run.
  for (int i = 0; i < 20; ++i) bench.advance(100ms);
  std::size_t resized = 0;
  for (const auto& task : bench.tasks()) {
    resized += task.spec.resources.limits == core::Resources{500'000'000, 0} ? 1 : 0;
  }
  EXPECT_EQ(resized, 250U);
  const auto lines = bench.capture.matching(
      {.level = Level::info, .message = "hot resize: resources pushed to the live task, no roll"});
  // 250 lines together with 250 distinct task ids mean that each task was logged exactly once. A
  // line without an id would add an empty string at most once, and the set would come out too
  // small.
  std::set<std::string> tasks;
  for (const auto& line : lines) tasks.insert(line.field_text("task_id").value_or(""));
  EXPECT_EQ(lines.size(), 250U);
  EXPECT_EQ(tasks.size(), 250U);
  EXPECT_EQ(bench.count({.level = Level::warn, .target = "vorn_orchestrator::update"}), 0U);
  EXPECT_EQ(bench.count({.level = Level::debug,
                         .message = "the store moved on while planning; planning the service "
                                    "again"}),
            1U);
}

TEST_F(RollLoop, ARollResumesFromTheStoreAfterLeadershipMoves) {
  make_service(3, roll_policy(1));
  seed_running_tasks(bench, first, 3);
  start();
  change_spec(new_image);
  bench.settle();
  record_message();
  // Parallelism is 1 and a slot needs at least two steps, so four steps cannot finish three slots
  // and the change of leader falls within the roll.
  for (int i = 0; i < 4; ++i) agent_step(5s);
  restart_leadership();
  drive();
  // The same list as for an undisturbed roll: the new loop works out its progress from the stored
  // tasks and neither repeats a stage nor starts again from zero.
  EXPECT_EQ(messages, kThreeSlotRoll);
}

TEST_F(RollLoop, StartFirstStopsTheOldTaskOnlyOnceItsReplacementIsUp) {
  make_service(1, roll_policy(1, Duration::from_seconds(5), core::UpdateOrder::StartFirst));
  seed_running_tasks(bench, first, 1);
  start();
  change_spec(new_image);
  bench.settle();
  EXPECT_EQ(bench.tasks().size(), 2U);
  EXPECT_EQ(live_tasks(), 2U);  // the old one still runs beside its replacement
  EXPECT_EQ(logged("updating slot: stopping the task it replaces"), 0U);
  agent_step(5s);  // the replacement comes up: now the old one is told to stop
  EXPECT_EQ(logged("updating slot: stopping the task it replaces"), 1U);
  drive();
  EXPECT_EQ(messages.back(), "update completed: 1 slots updated");
}

TEST_F(RollLoop, AFailedUpdateRollsBackAndEveryTaskRollsBack) {
  core::UpdateConfig policy = roll_policy(0);
  policy.failure_action = core::FailureAction::Rollback;
  make_service(3, policy);
  // Adds the rollback policy before any task exists. `first` is then set again from the store, so
  // the seeded tasks belong to this version of the service and not to the one before it.
  bench.write({update([&] {
    core::Service s = service;
    s.spec.rollback = roll_policy(0);
    return s;
  }())});
  reread();
  first = service;
  seed_running_tasks(bench, first, 3);
  start();
  change_spec([](core::ServiceSpec& spec) { spec.task.container.image = "busybox:broken"; });
  bench.settle();
  // The agent fails the broken image.
  std::vector<core::StoreAction> failures;
  // With parallelism 0 all three replacements are created in the first pass, so all of them fail
  // together, before the agent has stopped a single old task.
  for (core::Task task : bench.tasks()) {
    if (task.spec.container.image != "busybox:broken") continue;
    task.status.state = core::TaskState::Failed;
    failures.push_back(update(task));
  }
  // Without this check the test could go on with no broken task at all and say nothing about
  // failures.
  ASSERT_FALSE(failures.empty());
  bench.write(std::move(failures));
  bench.settle();
  reread();
  ASSERT_TRUE(service.update_status);
  // Any failure is past the default ratio, so the loop turns the update round in answer to the
  // failed tasks, with no clock movement needed.
  EXPECT_EQ(service.update_status->state, UpdateStateKind::RollbackStarted);
  EXPECT_EQ(service.spec.task.container.image, "busybox");
  messages.clear();
  drive();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "rollback completed: 3 slots rolled back");
  for (const auto& task : bench.tasks()) {
    // Failed tasks keep their records and the broken image, so terminal ones are left out of the
    // check.
    if (wants_to_run(task.desired_state) && !core::is_terminal(task.status.state)) {
      EXPECT_EQ(task.spec.container.image, "busybox");
    }
  }
}

// Calls the updater's coroutines one by one with no loop running, so a test can look at the
// pending marks and due times between two steps.
class UpdaterWake : public RollPlan {
 protected:
  // The updater plans at the harness's wall time, so ages in these tests are taken from it and not
  // from `kPlanAt`.
  Timestamp wall_now() const { return Timestamp::from_system_clock(bench.clock->wall_now()); }
  core::Id blocked_roll(std::uint64_t n, std::chrono::nanoseconds stopping_for) {
    return *write_blocked_roll(bench, n,
                               *wall_now().checked_sub(*Duration::from_chrono(stopping_for)))
                .service_id;
  }
  // Runs one step to its end without moving the clock; a step that waited for time to pass would
  // fail the check. As that check leaves only this helper, the test itself continues.
  void run(boost::asio::awaitable<void> step) {
    auto done = bench.spawn(std::move(step));
    bench.settle();
    ASSERT_TRUE(done.is_finished());
  }
  std::size_t promotions() const {
    return logged("updating slot: promoting the replacement, its predecessor has stopped");
  }
  // A member of the derived fixture, so it is built after the harness whose store and clock it is
  // given, and destroyed before it.
  Updater updater{bench.memory.store, bench.clock, 30s};
};

TEST_F(UpdaterWake, AShortWakeWaitsFiftyMilliseconds) {
  const core::Id id = blocked_roll(1, 59'990ms);
  run(updater.reconcile(id));
  ASSERT_EQ(updater.due().size(), 1U);
  // Only 10 ms of the sixty seconds remain, but a wake is not set closer than 50 ms, which keeps
  // very short waits from turning into a string of passes.
  EXPECT_EQ(updater.due().at(id), bench.clock->now() + 50ms);
  bench.clock->advance(50ms);
  // After 50 ms the predecessor's time is up, so firing the due wake plans the service again and
  // promotes the replacement.
  run(updater.fire_due());
  EXPECT_EQ(promotions(), 1U);
}

TEST_F(UpdaterWake, ALongerWakeWaitsItsTime) {
  core::UpdateConfig policy = roll_policy(0);
  policy.delay = Duration::from_seconds(10);
  make_service(3, policy);
  change_spec(new_image);
  set_status(UpdateStateKind::Updating, "updating: 0 of 3 slots updated");
  core::Task up = task_of(service, 1);
  // `task_of` counts from the fixed planning time, so the stamp is set again by the harness clock;
  // three seconds of the ten-second delay have then passed and seven are left.
  up.status.timestamp = *wall_now().checked_sub(Duration::from_seconds(3));
  bench.write({create(up), create(task_of(first, 2)), create(task_of(first, 3))});
  run(updater.reconcile(service.id));
  ASSERT_EQ(updater.due().size(), 1U);
  EXPECT_EQ(updater.due().at(service.id), bench.clock->now() + 7s);
}

TEST_F(UpdaterWake, TheEventsOfOneTransactionMarkTheServiceOnce) {
  const core::Id id = blocked_roll(1, 10s);
  // The service has two tasks, the predecessor and its replacement, so two updates name the same
  // service and must leave a single mark.
  for (const auto& task : bench.memory.store.view().tasks_of(id)) {
    run(updater.observe(core::StoreEvent{core::StoreEvent::Updated{core::StoreObject{*task}, {}}}));
  }
  EXPECT_EQ(updater.pending().size(), 1U);
  // Changes are only collected until the end of their transaction is reported. Planning then
  // happens once per marked service, on the complete transaction.
  run(updater.observe(core::StoreEvent{core::StoreEvent::Applied{1}}));
  EXPECT_TRUE(updater.pending().empty());
  EXPECT_EQ(updater.due().size(), 1U);  // reconciled: it waits for the predecessor
}

TEST_F(UpdaterWake, DueServicesFireTogetherAndADeletedOneNever) {
  const core::Id a = blocked_roll(1, 10s);
  const core::Id b = blocked_roll(2, 20s);
  const core::Id gone = blocked_roll(3, 30s);
  // The waits left are 50, 40 and 30 seconds for services 1, 2 and 3, so each gets a due time of
  // its own.
  for (const core::Id& id : {a, b, gone}) run(updater.reconcile(id));
  ASSERT_EQ(updater.due().size(), 3U);
  // A lag drops the marks, not the wake-ups.
  run(updater.observe(core::StoreEvent{
      core::StoreEvent::Updated{core::StoreObject{*bench.memory.store.view().service(a)}, {}}}));
  EXPECT_EQ(updater.pending().size(), 1U);
  // Marks can go because a lag means events were missed and the marks are no longer complete; due
  // times do not depend on events and must survive.
  updater.on_lag();
  EXPECT_TRUE(updater.pending().empty());
  EXPECT_EQ(updater.due().size(), 3U);
  bench.write({core::StoreAction::remove(core::ObjectKind::Service, gone)});
  // A removal takes the due time away at once, without waiting for the end of the transaction.
  run(updater.observe(
      core::StoreEvent{core::StoreEvent::Removed{core::ObjectKind::Service, gone}}));
  EXPECT_EQ(updater.due().size(), 2U);
  // 51 seconds is past the longest wait, the 50 of service 1, so both remaining services fall due
  // in the same call.
  bench.clock->advance(51s);
  run(updater.fire_due());
  EXPECT_EQ(promotions(), 2U);
  // The promoted tasks are not up yet, so no monitor or delay is running and no new wake is set.
  EXPECT_TRUE(updater.due().empty());
}

TEST_F(UpdaterWake, TheLongestMonitorIsOneFarWakeNotABusyLoop) {
  // 2,562,047 hours is the largest whole number of hours that fits in a signed 64-bit count of
  // nanoseconds, about 292 years. Adding it to the current time could overflow, and a due time
  // wrapped into the past would fire again and again.
  make_service(1, roll_policy(1, Duration::from_seconds(2'562'047ULL * 3600)));
  change_spec(new_image);
  set_status(UpdateStateKind::Updating, "updating: 0 of 1 slots updated");
  core::Task up = task_of(service, 1, core::TaskState::Running, core::DesiredState::Running);
  up.status.timestamp = Timestamp::from_system_clock(bench.clock->wall_now());
  bench.write({create(up)});
  run(updater.reconcile(service.id));
  ASSERT_EQ(updater.due().size(), 1U);
  // The bound of 290 years lies a little under the monitor's length, so the wake may be capped but
  // must stay far in the future.
  EXPECT_GT(updater.due().at(service.id), bench.clock->now() + std::chrono::hours(24 * 365 * 290));
  // With a single service waiting, the updater's deadline has to be that service's due time.
  EXPECT_EQ(updater.deadline()->at(), updater.due().at(service.id));
}

}  // namespace
}  // namespace vorn::orchestrator
