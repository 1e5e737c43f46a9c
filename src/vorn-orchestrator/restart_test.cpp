#include "vorn-orchestrator/restart.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "vorn-orchestrator/testing/cluster_objects.hpp"
#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using logging::Level;
using namespace std::chrono_literals;
using testutil::cluster_node;
using testutil::create;
using testutil::id_n;
using testutil::service_in_mode;
using testutil::service_task;
using testutil::update;

constexpr std::uint64_t kRestartNode = 10;

core::RestartPolicy restart_policy(core::RestartCondition condition, Duration delay,
                                   std::uint64_t max_attempts = 0,
                                   Duration window = Duration::zero()) {
  return core::RestartPolicy{condition, delay, max_attempts, window};
}

// A replicated service with one running task (id 100, slot 1) on a ready node.
class Restart : public ::testing::Test {
 protected:
  void seed(core::RestartPolicy policy, core::ServiceMode mode = core::ServiceMode::replicated(1)) {
    service = service_in_mode(1, "web", std::move(mode));
    service.spec.task.restart = policy;
    bench.write({create(service), create(cluster_node(kRestartNode))});
    // The store gives the service its specification version; the task was built from it.
    service = *bench.memory.store.view().service(service.id);
    core::Task task = service_task(service, 100, 1, core::TaskState::Running,
                                   core::DesiredState::Running, id_n(kRestartNode));
    task.spec_version = service.spec_version;
    bench.write({create(task)});
  }
  void start() {
    loop = bench.spawn(RestartSupervisor::run(
        RestartSupervisor(bench.memory.store, bench.clock, 30s), bench.token));
    bench.settle();
  }
  void TearDown() override {
    if (loop) {
      bench.stop();
      EXPECT_TRUE(loop.is_finished());
    }
  }
  core::Task stored_task(const core::Id& id) const { return *bench.memory.store.view().task(id); }
  // The agent reports the task ended.
  void end_task(const core::Id& id, core::TaskState state = core::TaskState::Failed) {
    core::Task task = stored_task(id);
    task.status.state = state;
    task.status.timestamp = Timestamp::from_system_clock(bench.clock->wall_now());
    bench.write({update(task)});
    bench.settle();
  }
  void set_node(core::NodeState state, core::Availability availability) {
    core::Node node = *bench.memory.store.view().node(id_n(kRestartNode));
    node.status.state = state;
    node.spec.availability = availability;
    bench.write({update(node)});
    bench.settle();
  }
  // The service's tasks still in state `new`: the replacements.
  std::vector<core::Task> replacements() const {
    std::vector<core::Task> out;
    for (const auto& task : bench.tasks()) {
      if (task.service_id == service.id && task.status.state == core::TaskState::New) {
        out.push_back(task);
      }
    }
    return out;
  }
  std::size_t decisions(std::string_view message) const {
    return bench.count({.target = "vorn_orchestrator::restart", .message = std::string(message)});
  }

  testutil::LoopHarness bench;
  core::Service service;
  JoinHandle<void> loop;
};

TEST_F(Restart, AnEndedTaskIsReplacedInItsSlotOnceTheDelayHasPassed) {
  seed(restart_policy(core::RestartCondition::Any, Duration::from_seconds(5)));
  start();
  end_task(id_n(100));
  EXPECT_EQ(bench.count({.level = Level::info,
                         .message = "scheduling replacement task",
                         .fields = {{"trigger", "task terminated"},
                                    {"delay_ms", "5000"},
                                    {"attempts", "0"},
                                    {"reason", "restart"},
                                    {"node_id", id_n(kRestartNode).str()}}}),
            1U);
  bench.advance(4999ms);
  EXPECT_TRUE(replacements().empty());
  bench.advance(1ms);
  const auto replaced = replacements();
  ASSERT_EQ(replaced.size(), 1U);
  EXPECT_EQ(replaced[0].slot, 1U);
  EXPECT_EQ(replaced[0].node_id, std::nullopt);
  EXPECT_EQ(replaced[0].desired_state, core::DesiredState::Running);
  EXPECT_EQ(stored_task(id_n(100)).desired_state, core::DesiredState::Shutdown);
  EXPECT_EQ(bench.count({.message = "restarting task in the same slot",
                         .fields = {{"replaces", id_n(100).str()},
                                    {"task_id", replaced[0].id.str()},
                                    {"from", "failed"},
                                    {"to", "running"}}}),
            1U);
}

TEST_F(Restart, AReplacementKeepsTheOldTasksDesiredStateReady) {
  seed(restart_policy(core::RestartCondition::Any, Duration::from_seconds(5)));
  core::Task task = stored_task(id_n(100));
  task.desired_state = core::DesiredState::Ready;
  task.status.state = core::TaskState::Ready;
  bench.write({update(task)});
  start();
  set_node(core::NodeState::Down, core::Availability::Active);
  bench.advance(5s);
  const auto replaced = replacements();
  ASSERT_EQ(replaced.size(), 1U);
  EXPECT_EQ(replaced[0].desired_state, core::DesiredState::Ready);
}

TEST_F(Restart, OnFailureWithThreeAttemptsReplacesTwiceThenGivesUp) {
  seed(restart_policy(core::RestartCondition::OnFailure, Duration::zero(), 3));
  start();
  end_task(id_n(100));
  for (int failure = 2; failure <= 3; ++failure) {
    const auto replaced = replacements();
    ASSERT_EQ(replaced.size(), 1U) << failure;
    end_task(replaced[0].id);
  }
  EXPECT_TRUE(replacements().empty());
  EXPECT_EQ(decisions("restarting task in the same slot"), 2U);
  EXPECT_EQ(bench.count({.level = Level::info,
                         .message = "task not restarted",
                         .fields = {{"attempts", "3"},
                                    {"reason", "max restart attempts reached"},
                                    {"state", "failed"}}}),
            1U);
  std::size_t still_wanted = 0;
  for (const auto& task : bench.tasks()) {
    still_wanted += task.desired_state == core::DesiredState::Running ? 1 : 0;
  }
  EXPECT_EQ(still_wanted, 1U);  // the third failed task keeps desired `running`
}

struct WindowCase {
  const char* name;
  // Creation times of the slot's earlier tasks, as offsets before the reference time.
  std::vector<std::chrono::nanoseconds> earlier;
  std::optional<std::uint64_t> earlier_spec_version;
  std::uint64_t expected;
};

TEST(RestartAttempts, CountTasksOfTheSameKeyWithinTheWindowBothEndsIncluded) {
  const Timestamp reference{1'800'000'000, 500};
  const WindowCase cases[] = {
      {"exactly the window before", {10min}, 7, 2},
      {"one nanosecond more", {10min + 1ns}, 7, 1},
      {"in the future of the reference", {-1s}, 7, 1},
      {"a new specification starts afresh", {1min, 2min}, 6, 1},
  };
  for (const WindowCase& c : cases) {
    testutil::LoopHarness bench;
    core::Service service = service_in_mode(1, "web", core::ServiceMode::replicated(1));
    service.spec.task.restart = restart_policy(core::RestartCondition::Any, Duration::zero(), 5,
                                               Duration::from_seconds(600));
    std::vector<core::StoreAction> seed{create(service)};
    core::Task failed = service_task(service, 100, 1, core::TaskState::Failed);
    failed.spec_version = 7;
    failed.meta.created_at = reference;
    failed.status.applied_at = reference;
    seed.push_back(create(failed));
    std::uint64_t n = 101;
    for (auto offset : c.earlier) {
      core::Task earlier = service_task(service, n++, 1, core::TaskState::Failed);
      earlier.spec_version = c.earlier_spec_version;
      const auto back = Duration::from_nanos(static_cast<std::uint64_t>(std::abs(offset.count())));
      earlier.meta.created_at =
          offset.count() >= 0 ? *reference.checked_sub(back) : *reference.checked_add(back);
      seed.push_back(create(earlier));
    }
    bench.write(std::move(seed));
    const cluster::StoreView view = bench.memory.store.view();
    EXPECT_EQ(restart_attempts(failed, RestartHistory::from_view(view)), c.expected) << c.name;
    EXPECT_EQ(restart_attempts(failed, RestartHistory::of_service(view, service.id)), c.expected)
        << c.name;
  }
}

TEST(RestartDelay, WholeMillisecondsStayExactBeyond64Bits) {
  EXPECT_EQ(whole_millis_text(Duration{5, 999'999}), "5000");
  EXPECT_EQ(whole_millis_text(Duration::max()), "18446744073709551615999");
}

struct DecisionCase {
  const char* name;
  core::RestartPolicy policy;
  core::TaskState ended_as;  // for an ended task
  std::optional<std::pair<core::NodeState, core::Availability>> node_change;
  const char* message;
  const char* reason;
  const char* delay_ms;
  bool replaced;
};

TEST(RestartDecisions, FollowTheConditionAndTheTrigger) {
  using A = core::Availability;
  using C = core::RestartCondition;
  using N = core::NodeState;
  const auto five = Duration::from_seconds(5);
  const DecisionCase cases[] = {
      {"on-failure, completed", restart_policy(C::OnFailure, five), core::TaskState::Complete,
       std::nullopt, "task not restarted", "restart condition not met", nullptr, false},
      {"any, completed", restart_policy(C::Any, Duration::zero()), core::TaskState::Complete,
       std::nullopt, "scheduling replacement task", "restart", "0", true},
      {"none, node down", restart_policy(C::None, five), core::TaskState::Running,
       std::pair{N::Down, A::Active}, "stopping task without a replacement",
       "restart condition not met", "0", false},
      {"any, node draining", restart_policy(C::Any, five), core::TaskState::Running,
       std::pair{N::Ready, A::Drain}, "scheduling replacement task", "restart", "0", true},
  };
  for (const DecisionCase& c : cases) {
    testutil::LoopHarness bench;
    core::Service service = service_in_mode(1, "web", core::ServiceMode::replicated(1));
    service.spec.task.restart = c.policy;
    core::Task task = service_task(service, 100, 1, core::TaskState::Running,
                                   core::DesiredState::Running, id_n(kRestartNode));
    bench.write({create(service), create(cluster_node(kRestartNode)), create(task)});
    auto loop = bench.spawn(RestartSupervisor::run(
        RestartSupervisor(bench.memory.store, bench.clock, 30s), bench.token));
    bench.settle();
    if (c.node_change) {
      core::Node node = *bench.memory.store.view().node(id_n(kRestartNode));
      node.status.state = c.node_change->first;
      node.spec.availability = c.node_change->second;
      bench.write({update(node)});
    } else {
      core::Task ended = *bench.memory.store.view().task(task.id);
      ended.status.state = c.ended_as;
      bench.write({update(ended)});
    }
    bench.settle();  // at once: a zero delay is due now
    std::vector<std::pair<std::string, std::string>> fields{{"reason", c.reason}};
    if (c.delay_ms) fields.emplace_back("delay_ms", c.delay_ms);
    EXPECT_EQ(bench.count({.message = c.message, .fields = fields}), 1U) << c.name;
    const core::Task old = *bench.memory.store.view().task(task.id);
    const std::size_t tasks = bench.tasks().size();
    if (std::string_view(c.message) == "task not restarted") {
      EXPECT_EQ(old.desired_state, core::DesiredState::Running) << c.name;
      EXPECT_EQ(tasks, 1U) << c.name;
    } else {
      // The supervisor's own stop is not taken for a stop from outside and decided again.
      EXPECT_EQ(bench.count({.message = "task not restarted"}), 0U) << c.name;
      EXPECT_EQ(old.desired_state, core::DesiredState::Shutdown) << c.name;
      EXPECT_EQ(tasks, c.replaced ? 2U : 1U) << c.name;
    }
    bench.stop();
    EXPECT_TRUE(loop.is_finished());
  }
}

struct RefillCase {
  const char* name;
  core::RestartPolicy policy;
  std::uint64_t slot = 1;         // of the stopped task; the service has one replica
  bool container = false;         // the service is a standalone container's
  bool wanted_sibling = false;    // the slot has another task that wants to run
  bool before_the_loop = false;   // stopped while no supervisor watched: its first pass decides
  const char* message = nullptr;  // the decision logged, none when none is taken
  const char* reason = nullptr;
  bool replaced = false;
};

// A service's task told to shut down from outside (a container stop) leaves its slot empty: the
// slot gets a new task as the restart policy allows, after its delay. Not a container's own
// service, not a slot the service no longer has, not a slot that still has a wanted task.
TEST(RestartRefill, AStoppedSlotGetsANewTaskAsItsPolicyAllows) {
  using C = core::RestartCondition;
  const auto five = Duration::from_seconds(5);
  const char* scheduled = "scheduling replacement task";
  const char* not_restarted = "task not restarted";
  const RefillCase cases[] = {
      {"any, after its delay", restart_policy(C::Any, five), 1, false, false, false, scheduled,
       "restart", true},
      {"on-failure: a stop is no completion", restart_policy(C::OnFailure, five), 1, false, false,
       false, scheduled, "restart", true},
      {"seen by the first full pass", restart_policy(C::Any, five), 1, false, false, true,
       scheduled, "restart", true},
      {"condition none", restart_policy(C::None, five), 1, false, false, false, not_restarted,
       "restart condition not met", false},
      {"its one attempt used", restart_policy(C::Any, five, 1), 1, false, false, false,
       not_restarted, "max restart attempts reached", false},
      {"a standalone container", restart_policy(C::Any, five), 1, true},
      {"a slot beyond the replicas", restart_policy(C::Any, five), 2},
      {"a slot with a wanted task", restart_policy(C::Any, five), 1, false, true},
  };
  for (const RefillCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LoopHarness bench;
    core::Service service = service_in_mode(1, "web", core::ServiceMode::replicated(1));
    service.spec.task.restart = c.policy;
    if (c.container) service.spec.annotations.labels["vorn.autostart"] = "true";
    bench.write({create(service), create(cluster_node(kRestartNode))});
    service = *bench.memory.store.view().service(service.id);
    core::Task task = service_task(service, 100, c.slot, core::TaskState::Running,
                                   core::DesiredState::Running, id_n(kRestartNode));
    task.spec_version = service.spec_version;
    task.service_annotations = service.spec.annotations;
    std::vector<core::StoreAction> tasks{create(task)};
    if (c.wanted_sibling) {
      core::Task sibling = service_task(service, 101, c.slot, core::TaskState::Running,
                                        core::DesiredState::Running, id_n(kRestartNode));
      sibling.service_annotations = service.spec.annotations;
      tasks.push_back(create(sibling));
    }
    bench.write(std::move(tasks));
    const auto stop = [&] {
      core::Task stopped = *bench.memory.store.view().task(task.id);
      stopped.desired_state = core::DesiredState::Shutdown;
      bench.write({update(stopped)});
    };
    if (c.before_the_loop) stop();
    auto loop = bench.spawn(RestartSupervisor::run(
        RestartSupervisor(bench.memory.store, bench.clock, 30s), bench.token));
    bench.settle();
    if (!c.before_the_loop) stop();
    bench.settle();
    const std::size_t before = bench.tasks().size();
    if (c.message) {
      EXPECT_EQ(bench.count({.message = c.message,
                             .fields = {{"trigger", "task stopped outside its service"},
                                        {"reason", c.reason},
                                        {"task_id", task.id.str()}}}),
                1U);
    } else {
      EXPECT_EQ(bench.count({.target = "vorn_orchestrator::restart",
                             .fields = {{"task_id", task.id.str()}}}),
                0U);
    }
    // Nothing before the delay has passed.
    bench.advance(4999ms);
    EXPECT_EQ(bench.tasks().size(), before);
    bench.advance(1ms);
    std::vector<core::Task> added;
    for (const auto& t : bench.tasks()) {
      if (t.status.state == core::TaskState::New) added.push_back(t);
    }
    ASSERT_EQ(added.size(), c.replaced ? 1U : 0U);
    if (c.replaced) {
      EXPECT_EQ(added[0].slot, c.slot);
      EXPECT_EQ(added[0].desired_state, core::DesiredState::Running);
      EXPECT_EQ(added[0].node_id, std::nullopt);
      EXPECT_EQ(bench.count({.message = "restarting task in the same slot",
                             .fields = {{"replaces", task.id.str()},
                                        {"trigger", "task stopped outside its service"}}}),
                1U);
    }
    // The stopped task stays stopped, and the new task ends the slot's emptiness: no second one.
    EXPECT_EQ(bench.memory.store.view().task(task.id)->desired_state, core::DesiredState::Shutdown);
    bench.advance(31s);
    EXPECT_EQ(bench.tasks().size(), before + (c.replaced ? 1U : 0U));
    bench.stop();
    EXPECT_TRUE(loop.is_finished());
  }
}

TEST_F(Restart, AGlobalTaskIsLeftAloneWhenItsNodeGoesDown) {
  seed(restart_policy(core::RestartCondition::Any, Duration::zero()), core::ServiceMode::global());
  core::Task task = stored_task(id_n(100));
  task.slot = 0;
  bench.write({update(task)});
  RestartSupervisor supervisor(bench.memory.store, bench.clock, 30s);
  supervisor.evict_node_tasks(id_n(kRestartNode), EvictionReason::NodeDown);
  EXPECT_TRUE(supervisor.pending().empty());
  EXPECT_TRUE(supervisor.handled().contains({id_n(100).str(), TriggerClass::Node}));
  EXPECT_EQ(decisions("scheduling replacement task"), 0U);
}

TEST_F(Restart, ATaskWithAPendingRestartQueuesNothingMore) {
  seed(restart_policy(core::RestartCondition::Any, Duration::from_seconds(5)));
  RestartSupervisor supervisor(bench.memory.store, bench.clock, 30s);
  supervisor.evict_node_tasks(id_n(kRestartNode), EvictionReason::NodeDown);
  ASSERT_EQ(supervisor.pending().size(), 1U);
  // The same task seen ended, and its node draining: both are other reasons, none is queued.
  core::Task ended = stored_task(id_n(100));
  ended.status.state = core::TaskState::Failed;
  supervisor.observe_task(ended);
  supervisor.evict_node_tasks(id_n(kRestartNode), EvictionReason::NodeDraining);
  EXPECT_EQ(supervisor.pending().size(), 1U);
  EXPECT_EQ(decisions("scheduling replacement task"), 1U);
}

TEST_F(Restart, ANodeBackBeforeTheDueTimeMakesTheRestartNoLongerApplicable) {
  seed(restart_policy(core::RestartCondition::Any, Duration::from_seconds(5)));
  start();
  set_node(core::NodeState::Down, core::Availability::Active);
  set_node(core::NodeState::Ready, core::Availability::Active);
  bench.advance(5s);
  EXPECT_TRUE(replacements().empty());
  EXPECT_EQ(stored_task(id_n(100)).desired_state, core::DesiredState::Running);
  EXPECT_EQ(bench.count({.level = Level::debug,
                         .message = "restart no longer applicable",
                         .fields = {{"task_id", id_n(100).str()}, {"trigger", "node is down"}}}),
            1U);
  // The node's mark was cleared: a second loss is decided anew.
  set_node(core::NodeState::Down, core::Availability::Active);
  EXPECT_EQ(decisions("scheduling replacement task"), 2U);
}

TEST_F(Restart, AServiceDeletedBeforeTheDueTimeGetsItsTaskStoppedWithoutReplacement) {
  seed(restart_policy(core::RestartCondition::Any, Duration::from_seconds(5)));
  start();
  set_node(core::NodeState::Down, core::Availability::Active);
  bench.write({core::StoreAction::remove(core::ObjectKind::Service, service.id)});
  bench.advance(5s);
  EXPECT_EQ(bench.count(
                {.message = "stopping a task its node can no longer run",
                 .fields = {{"trigger", "node is down"}, {"from", "running"}, {"to", "shutdown"}}}),
            1U);
  EXPECT_EQ(stored_task(id_n(100)).desired_state, core::DesiredState::Shutdown);
  EXPECT_EQ(bench.tasks().size(), 1U);
}

TEST_F(Restart, ChangedLabelsEvictTheTasksThatNoLongerMeetTheConstraints) {
  core::RestartPolicy policy = restart_policy(core::RestartCondition::Any, Duration::zero());
  seed(policy);
  core::Service stored = *bench.memory.store.view().service(service.id);
  stored.spec.task.placement.constraints = {"node.labels.zone==a"};
  core::Task second = service_task(stored, 101, 2, core::TaskState::Running,
                                   core::DesiredState::Running, id_n(kRestartNode));
  bench.write({update(stored), create(second)});
  start();
  core::Node node = *bench.memory.store.view().node(id_n(kRestartNode));
  node.spec.labels["zone"] = "b";
  bench.write({update(node)});
  bench.settle();
  const auto spans =
      bench.capture.matching({.message = "node can no longer run these tasks; giving them up"});
  ASSERT_EQ(spans.size(), 1U);
  EXPECT_EQ(spans[0].spans.back(), "node_eviction");
  EXPECT_EQ(spans[0].field_text("reason"), "placement constraints");
  EXPECT_EQ(spans[0].field_text("tasks"), "2");
  EXPECT_EQ(
      bench.count({.message = "scheduling replacement task",
                   .fields = {{"trigger", "node no longer satisfies the placement constraints"}}}),
      2U);
  EXPECT_EQ(replacements().size(), 2U);
}

TEST_F(Restart, AStandaloneContainerStaysThroughADrainAndALabelChangeButNotANodeLoss) {
  seed(restart_policy(core::RestartCondition::Any, Duration::zero()));
  core::Service stored = *bench.memory.store.view().service(service.id);
  stored.spec.annotations.labels["vorn.autostart"] = "true";
  stored.spec.task.placement.constraints = {"node.labels.zone==a"};
  core::Task task = stored_task(id_n(100));
  task.service_annotations = stored.spec.annotations;
  bench.write({update(stored), update(task)});
  start();
  set_node(core::NodeState::Ready, core::Availability::Drain);
  core::Node node = *bench.memory.store.view().node(id_n(kRestartNode));
  node.spec.labels["zone"] = "b";
  bench.write({update(node)});
  bench.settle();
  EXPECT_EQ(stored_task(id_n(100)).desired_state, core::DesiredState::Running);
  EXPECT_TRUE(replacements().empty());
  EXPECT_EQ(decisions("scheduling replacement task"), 0U);
  set_node(core::NodeState::Down, core::Availability::Active);
  EXPECT_EQ(bench.count({.message = "scheduling replacement task",
                         .fields = {{"trigger", "node is down"}}}),
            1U);
}

// A container runs on the node that made it: when that node is removed, its task is not run on
// another node, whatever its restart policy: neither when the removal is seen and the task is
// orphaned after it, nor when both happened before any supervisor watched.
TEST(RestartContainer, AContainerWhoseNodeIsGoneIsNotRunElsewhere) {
  enum class Order { RemovedThenOrphaned, BeforeTheLoop };
  for (const Order order : {Order::RemovedThenOrphaned, Order::BeforeTheLoop}) {
    SCOPED_TRACE(static_cast<int>(order));
    testutil::LoopHarness bench;
    core::Service service = service_in_mode(1, "web", core::ServiceMode::replicated(1));
    service.spec.task.restart = restart_policy(core::RestartCondition::Any, Duration::zero());
    service.spec.annotations.labels["vorn.autostart"] = "true";
    core::Task task = service_task(service, 100, 1, core::TaskState::Running,
                                   core::DesiredState::Running, id_n(kRestartNode));
    task.service_annotations = service.spec.annotations;
    bench.write({create(service), create(cluster_node(kRestartNode)), create(task)});
    const auto remove_node = [&] {
      bench.write({core::StoreAction::remove(core::ObjectKind::Node, id_n(kRestartNode))});
      bench.settle();
    };
    const auto orphan = [&] {
      core::Task orphaned = *bench.memory.store.view().task(task.id);
      orphaned.status.state = core::TaskState::Orphaned;
      bench.write({update(orphaned)});
      bench.settle();
    };
    JoinHandle<void> loop;
    const auto start = [&] {
      loop = bench.spawn(RestartSupervisor::run(
          RestartSupervisor(bench.memory.store, bench.clock, 30s), bench.token));
      bench.settle();
    };
    switch (order) {
      case Order::RemovedThenOrphaned:
        start();
        remove_node();
        orphan();
        break;
      case Order::BeforeTheLoop:
        remove_node();
        orphan();
        start();
        break;
    }
    bench.advance(31s);
    EXPECT_EQ(bench.count({.message = "stopping task without a replacement",
                           .fields = {{"trigger", "node object is gone"},
                                      {"reason", "the container's node is gone"}}}),
              1U);
    EXPECT_EQ(bench.tasks().size(), 1U);
    EXPECT_EQ(bench.memory.store.view().task(task.id)->desired_state, core::DesiredState::Shutdown)
        << "what the line says is written";
    EXPECT_EQ(bench.count({.message = "scheduling replacement task"}), 0U);
    bench.stop();
    EXPECT_TRUE(loop.is_finished());
  }
}

TEST_F(Restart, ALagKeepsPendingEntriesAndMarksThroughTheFullPass) {
  seed(restart_policy(core::RestartCondition::Any, Duration::from_seconds(5)));
  RestartSupervisor supervisor(bench.memory.store, bench.clock, 30s);
  supervisor.evict_node_tasks(id_n(kRestartNode), EvictionReason::NodeDown);
  ASSERT_EQ(supervisor.pending().size(), 1U);
  supervisor.on_lag();
  auto pass = bench.spawn(supervisor.full_pass());
  bench.settle();
  ASSERT_TRUE(pass.is_finished());
  EXPECT_EQ(supervisor.pending().size(), 1U);
  EXPECT_EQ(supervisor.handled().size(), 1U);
  EXPECT_EQ(decisions("scheduling replacement task"), 1U);
}

TEST_F(Restart, FiveConflictsAtFiringDeferTheRestartAndTheNextFullPassDecidesAgain) {
  seed(restart_policy(core::RestartCondition::Any, Duration::zero()));
  RestartSupervisor supervisor(bench.memory.store, bench.clock, 30s);
  core::Task ended = stored_task(id_n(100));
  ended.status.state = core::TaskState::Failed;
  bench.write({update(ended)});
  supervisor.observe_task(stored_task(id_n(100)));
  ASSERT_EQ(supervisor.pending().size(), 1U);
  bench.memory.consensus->conflict_next(5);
  auto fired = bench.spawn(supervisor.fire_due());
  bench.settle();
  ASSERT_TRUE(fired.is_finished());
  EXPECT_EQ(bench.count({.level = Level::warn,
                         .message = "restart deferred",
                         .fields = {{"task_id", id_n(100).str()}}}),
            1U);
  EXPECT_EQ(decisions("restarting task in the same slot"), 5U);  // logged on every decision
  EXPECT_TRUE(replacements().empty());
  EXPECT_TRUE(supervisor.pending().empty());
  EXPECT_FALSE(supervisor.handled().contains({id_n(100).str(), TriggerClass::Task}));
  auto pass = bench.spawn(supervisor.full_pass());
  bench.settle();
  ASSERT_TRUE(pass.is_finished());
  EXPECT_EQ(supervisor.pending().size(), 1U);
  EXPECT_EQ(decisions("scheduling replacement task"), 2U);
}

TEST_F(Restart, TheLargestDelayQueuesFarAheadWithoutWrapping) {
  bench.clock->advance(1h);
  seed(restart_policy(core::RestartCondition::Any, Duration::from_seconds(2'562'047ULL * 3600)));
  RestartSupervisor supervisor(bench.memory.store, bench.clock, 30s);
  supervisor.evict_node_tasks(id_n(kRestartNode), EvictionReason::NodeDown);
  ASSERT_EQ(supervisor.pending().size(), 1U);
  EXPECT_GT(supervisor.pending()[0].due, bench.clock->now() + std::chrono::hours(24 * 365 * 290));
  EXPECT_EQ(supervisor.deadline()->at(), supervisor.pending()[0].due);
  // Nothing is due: the loop parks on its deadline instead of firing.
  auto fired = bench.spawn(supervisor.fire_due());
  bench.settle();
  ASSERT_TRUE(fired.is_finished());
  EXPECT_EQ(supervisor.pending().size(), 1U);
  EXPECT_EQ(bench.count({.message = "scheduling replacement task",
                         .fields = {{"delay_ms", "9223369200000"}}}),
            1U);
}

TEST_F(Restart, TheLoopWithAFarDeadlineParksUntilCancelled) {
  bench.clock->advance(1h);
  seed(restart_policy(core::RestartCondition::Any, Duration::from_seconds(2'562'047ULL * 3600)));
  start();
  set_node(core::NodeState::Down, core::Availability::Active);
  EXPECT_GE(bench.clock->pending_sleeps(), 1U);
  EXPECT_TRUE(replacements().empty());
  EXPECT_EQ(decisions("restart no longer applicable"), 0U);
}

TEST_F(Restart, AnUnparseableConstraintIsTreatedAsMet) {
  seed(restart_policy(core::RestartCondition::Any, Duration::zero()));
  core::Service stored = *bench.memory.store.view().service(service.id);
  stored.spec.task.placement.constraints = {"zone"};
  bench.write({update(stored)});
  start();
  EXPECT_EQ(bench.count({.level = Level::warn,
                         .message = "unparseable placement constraint treated as satisfied"}),
            1U);
  EXPECT_TRUE(replacements().empty());
  EXPECT_EQ(stored_task(id_n(100)).desired_state, core::DesiredState::Running);
}

TEST_F(Restart, JobTasksAreNotItsBusiness) {
  seed(restart_policy(core::RestartCondition::Any, Duration::zero()),
       core::ServiceMode::replicated_job(1, 1));
  start();
  end_task(id_n(100));
  set_node(core::NodeState::Down, core::Availability::Active);
  EXPECT_TRUE(replacements().empty());
  EXPECT_EQ(stored_task(id_n(100)).desired_state, core::DesiredState::Running);
}

}  // namespace
}  // namespace vorn::orchestrator
