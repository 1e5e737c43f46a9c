#include "vorn-orchestrator/global.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "vorn-orchestrator/task.hpp"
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

const Timestamp kGlobalDecidedAt{1'800'000'000, 0};

core::Service zoned_global_service(std::uint64_t n, std::string name) {
  core::Service service = service_in_mode(n, std::move(name), core::ServiceMode::global());
  service.spec.task.placement.constraints = {"node.labels.zone==a"};
  service.spec.task.placement.platforms = {core::Platform{"freebsd", "amd64"}};
  return service;
}

struct GlobalCount {
  std::size_t stopped = 0;
  std::size_t created = 0;
};

GlobalCount count_global_actions(const std::vector<core::StoreAction>& actions,
                                 const core::Id& node_id) {
  GlobalCount out;
  for (const auto& action : actions) {
    if (const auto* u = std::get_if<core::StoreAction::Update>(&action.value)) {
      const auto& task = std::get<core::Task>(u->object.value);
      EXPECT_EQ(task.desired_state, core::DesiredState::Shutdown);
      EXPECT_EQ(task.meta.updated_at, kGlobalDecidedAt);
      ++out.stopped;
    } else if (const auto* c = std::get_if<core::StoreAction::Create>(&action.value)) {
      const auto& task = std::get<core::Task>(c->object.value);
      EXPECT_EQ(task.slot, 0U);
      EXPECT_EQ(task.node_id, node_id);
      ++out.created;
    }
  }
  return out;
}

struct EligibilityCase {
  const char* name;
  core::NodeState state;
  core::Availability availability;
  std::string zone;
  std::string arch;
  bool node_exists;
  // The node's task of the service, if any.
  std::optional<std::pair<core::TaskState, core::DesiredState>> task;
  GlobalCount expected;
};

TEST(GlobalReconcileActions, DecidesEachNodeByItsAvailabilityStateAndRequirements) {
  using A = core::Availability;
  using D = core::DesiredState;
  using N = core::NodeState;
  using S = core::TaskState;
  const std::pair<S, D> running{S::Running, D::Running};
  const EligibilityCase cases[] = {
      {"ready and matching, no task",
       N::Ready,
       A::Active,
       "a",
       "amd64",
       true,
       std::nullopt,
       {0, 1}},
      {"ready with its task", N::Ready, A::Active, "a", "amd64", true, running, {0, 0}},
      {"paused keeps its task", N::Ready, A::Pause, "a", "amd64", true, running, {0, 0}},
      {"paused gets none", N::Ready, A::Pause, "a", "amd64", true, std::nullopt, {0, 0}},
      {"drained", N::Ready, A::Drain, "a", "amd64", true, running, {1, 0}},
      {"down", N::Down, A::Active, "a", "amd64", true, running, {1, 0}},
      {"unknown keeps, gets none", N::Unknown, A::Active, "a", "amd64", true, running, {0, 0}},
      {"unknown gets none", N::Unknown, A::Active, "a", "amd64", true, std::nullopt, {0, 0}},
      {"disconnected keeps", N::Disconnected, A::Active, "a", "amd64", true, running, {0, 0}},
      {"disconnected gets none",
       N::Disconnected,
       A::Active,
       "a",
       "amd64",
       true,
       std::nullopt,
       {0, 0}},
      {"constraint no longer met", N::Ready, A::Active, "b", "amd64", true, running, {1, 0}},
      {"platform no longer met", N::Ready, A::Active, "a", "arm64", true, running, {1, 0}},
      {"an ended task is not stopped again",
       N::Ready,
       A::Active,
       "b",
       "amd64",
       true,
       std::pair{S::Failed, D::Running},
       {0, 0}},
      {"node object gone", N::Ready, A::Active, "a", "amd64", false, running, {1, 0}},
      {"only a removed task",
       N::Ready,
       A::Active,
       "a",
       "amd64",
       true,
       std::pair{S::Running, D::Remove},
       {0, 1}},
      {"only a completed task",
       N::Ready,
       A::Active,
       "a",
       "amd64",
       true,
       std::pair{S::Complete, D::Complete},
       {0, 1}},
      {"only a task stopped from outside (a container stop)",
       N::Ready,
       A::Active,
       "a",
       "amd64",
       true,
       std::pair{S::Shutdown, D::Shutdown},
       {0, 1}},
      {"a failed task still counts as the node's",
       N::Ready,
       A::Active,
       "a",
       "amd64",
       true,
       std::pair{S::Failed, D::Running},
       {0, 0}},
  };
  std::uint64_t n = 1;
  for (const EligibilityCase& c : cases) {
    testutil::LoopHarness bench;
    const core::Service service = zoned_global_service(n, "g");
    core::Node node = cluster_node(100 + n, c.state, c.availability, c.zone);
    node.description->platform.arch = c.arch;
    std::vector<core::StoreAction> seed{create(service)};
    if (c.node_exists) seed.push_back(create(node));
    if (c.task) {
      seed.push_back(
          create(service_task(service, 200 + n, 0, c.task->first, c.task->second, node.id)));
    }
    bench.write(std::move(seed));
    const cluster::StoreView view = bench.memory.store.view();
    const GlobalCount got = count_global_actions(
        global::reconcile_actions(view, service.id, kGlobalDecidedAt), node.id);
    EXPECT_EQ(got.stopped, c.expected.stopped) << c.name;
    EXPECT_EQ(got.created, c.expected.created) << c.name;
    if (got.stopped > 0) {
      EXPECT_EQ(
          bench.count({.level = Level::info,
                       .target = "vorn_orchestrator::global",
                       .message = "stopping a global task",
                       .fields = {{"reason", "node is no longer eligible for this global service"},
                                  {"to", "shutdown"}}}),
          1U)
          << c.name;
    }
    ++n;
  }
}

TEST(GlobalReconcileActions, OtherModesAndMissingServicesGetNothing) {
  testutil::LoopHarness bench;
  const core::Service replicated = service_in_mode(1, "r", core::ServiceMode::replicated(1));
  const core::Service job = service_in_mode(2, "j", core::ServiceMode::global_job());
  bench.write({create(replicated), create(job), create(cluster_node(10))});
  const cluster::StoreView view = bench.memory.store.view();
  EXPECT_TRUE(global::reconcile_actions(view, replicated.id, kGlobalDecidedAt).empty());
  EXPECT_TRUE(global::reconcile_actions(view, job.id, kGlobalDecidedAt).empty());
  EXPECT_TRUE(global::reconcile_actions(view, id_n(3), kGlobalDecidedAt).empty());
}

TEST(GlobalReconcileActions, StopsComeBeforeCreations) {
  testutil::LoopHarness bench;
  const core::Service service = zoned_global_service(1, "g");
  const core::Node drained = cluster_node(10, core::NodeState::Ready, core::Availability::Drain);
  bench.write({create(service), create(drained), create(cluster_node(11)),
               create(service_task(service, 20, 0, core::TaskState::Running,
                                   core::DesiredState::Running, drained.id))});
  const cluster::StoreView view = bench.memory.store.view();
  const auto actions = global::reconcile_actions(view, service.id, kGlobalDecidedAt);
  ASSERT_EQ(actions.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<core::StoreAction::Update>(actions[0].value));
  EXPECT_TRUE(std::holds_alternative<core::StoreAction::Create>(actions[1].value));
}

class GlobalLoop : public ::testing::Test {
 protected:
  void start() {
    loop = bench.spawn(GlobalOrchestrator::run(
        GlobalOrchestrator(bench.memory.store, bench.clock, 30s), bench.token));
    bench.settle();
  }
  void TearDown() override {
    if (!loop) return;
    bench.stop();
    EXPECT_TRUE(loop.is_finished());
  }
  core::Node stored_node(std::uint64_t n) const { return *bench.memory.store.view().node(id_n(n)); }
  void set_node(std::uint64_t n, std::optional<core::NodeState> state,
                std::optional<core::Availability> availability) {
    core::Node node = stored_node(n);
    if (state) node.status.state = *state;
    if (availability) node.spec.availability = *availability;
    bench.write({update(node)});
    bench.settle();
  }
  // The tasks of the service on the node that are still wanted.
  std::vector<core::Task> wanted_on(const core::Id& service_id, std::uint64_t node) const {
    std::vector<core::Task> out;
    for (const auto& task : bench.tasks()) {
      if (task.service_id == service_id && task.node_id == id_n(node) &&
          wants_to_run(task.desired_state)) {
        out.push_back(task);
      }
    }
    return out;
  }
  std::size_t tasks_on(std::uint64_t node) const {
    std::size_t count = 0;
    for (const auto& task : bench.tasks()) count += task.node_id == id_n(node) ? 1 : 0;
    return count;
  }

  testutil::LoopHarness bench;
  JoinHandle<void> loop;
};

TEST_F(GlobalLoop, ANodeThatTurnsReadyGetsOneTaskAtThatTransactionsEnd) {
  const core::Service service = zoned_global_service(1, "g");
  bench.write({create(service), create(cluster_node(10, core::NodeState::Unknown))});
  start();
  EXPECT_EQ(tasks_on(10), 0U);
  set_node(10, core::NodeState::Ready, std::nullopt);
  const auto wanted = wanted_on(service.id, 10);
  ASSERT_EQ(wanted.size(), 1U);
  EXPECT_EQ(wanted[0].slot, 0U);
  EXPECT_EQ(wanted[0].status.state, core::TaskState::New);
  EXPECT_EQ(bench.count({.level = Level::info,
                         .message = "creating a global task for a node that has none",
                         .fields = {{"node_id", id_n(10).str()}, {"slot", "0"}}}),
            1U);
  // Its own commit marked the service again; that decision proposed nothing.
  EXPECT_EQ(bench.memory.consensus->writes(), 1U);
}

TEST_F(GlobalLoop, APausedNodeKeepsItsTaskAndGetsNoSecondOne) {
  const core::Service service = zoned_global_service(1, "g");
  bench.write({create(service), create(cluster_node(10))});
  start();
  ASSERT_EQ(wanted_on(service.id, 10).size(), 1U);
  set_node(10, std::nullopt, core::Availability::Pause);
  set_node(10, std::nullopt, core::Availability::Active);
  EXPECT_EQ(wanted_on(service.id, 10).size(), 1U);
  EXPECT_EQ(tasks_on(10), 1U);
}

TEST_F(GlobalLoop, ADrainedNodeLosesEveryLiveTaskAndGetsNewOnesWhenActiveAgain) {
  const core::Service first = zoned_global_service(1, "g1");
  const core::Service second = zoned_global_service(2, "g2");
  bench.write({create(first), create(second), create(cluster_node(10))});
  start();
  // The tasks run.
  for (auto task : bench.tasks()) {
    task.status.state = core::TaskState::Running;
    bench.write({update(task)});
  }
  bench.settle();
  set_node(10, std::nullopt, core::Availability::Drain);
  EXPECT_TRUE(wanted_on(first.id, 10).empty());
  EXPECT_TRUE(wanted_on(second.id, 10).empty());
  EXPECT_EQ(
      bench.count({.message = "stopping a global task",
                   .fields = {{"reason", "node is no longer eligible for this global service"}}}),
      2U);
  set_node(10, std::nullopt, core::Availability::Active);
  EXPECT_EQ(wanted_on(first.id, 10).size(), 1U);
  EXPECT_EQ(wanted_on(second.id, 10).size(), 1U);
  EXPECT_EQ(tasks_on(10), 4U);
}

TEST_F(GlobalLoop, ADownNodeLosesItsTaskAndADisconnectedOneKeepsIt) {
  const core::Service service = zoned_global_service(1, "g");
  bench.write({create(service), create(cluster_node(10)), create(cluster_node(11))});
  start();
  set_node(10, core::NodeState::Down, std::nullopt);
  set_node(11, core::NodeState::Disconnected, std::nullopt);
  EXPECT_TRUE(wanted_on(service.id, 10).empty());
  EXPECT_EQ(wanted_on(service.id, 11).size(), 1U);
  EXPECT_EQ(tasks_on(11), 1U);
}

TEST_F(GlobalLoop, ANewServiceOn250NodesGets200TasksThenTheRest) {
  for (std::uint64_t first : {1, 126}) {
    std::vector<core::StoreAction> nodes;
    for (std::uint64_t n = first; n < first + 125; ++n)
      nodes.push_back(create(cluster_node(1000 + n)));
    bench.write(std::move(nodes));
  }
  start();
  const core::Service service = zoned_global_service(1, "g");
  bench.write({create(service)});
  bench.settle();
  EXPECT_EQ(bench.memory.store.view().tasks_of(service.id).size(), 250U);
  EXPECT_EQ(bench.count({.message = "committed store transaction",
                         .fields = {{"actions", "200"}, {"what", "global reconcile"}}}),
            1U);
  EXPECT_EQ(bench.count({.message = "committed store transaction",
                         .fields = {{"actions", "50"}, {"what", "global reconcile"}}}),
            1U);
}

TEST_F(GlobalLoop, AFailedProposalIsDeferredAndTheFullPassDecidesAgain) {
  bench.write({create(cluster_node(10))});
  start();
  bench.memory.consensus->fail_next(raft::ForwardToLeader{3, std::nullopt});
  const core::Service service = zoned_global_service(1, "g");
  bench.write({create(service)});
  bench.settle();
  EXPECT_EQ(bench.count({.level = Level::warn,
                         .message = "global reconciliation deferred",
                         .fields = {{"service_id", service.id.str()},
                                    {"error",
                                     "global reconcile: not the raft leader; current leader is "
                                     "raft node 3"}}}),
            1U);
  EXPECT_TRUE(wanted_on(service.id, 10).empty());
  bench.advance(30s);
  EXPECT_EQ(wanted_on(service.id, 10).size(), 1U);
  EXPECT_EQ(bench.count({.level = Level::debug,
                         .message = "full global reconciliation pass",
                         .fields = {{"services", "1"}}}),
            1U);
}

TEST(GlobalOrchestrator, ALagDropsTheMarksAndTheFullPassReconcilesEveryGlobalService) {
  testutil::LoopHarness bench;
  GlobalOrchestrator orchestrator(bench.memory.store, bench.clock, 30s);
  const core::Service service = zoned_global_service(1, "g");
  bench.write({create(service), create(cluster_node(10))});
  auto run = [&](boost::asio::awaitable<void> step) {
    auto done = bench.spawn(std::move(step));
    bench.settle();
    ASSERT_TRUE(done.is_finished());
  };
  run(orchestrator.observe(
      core::StoreEvent{core::StoreEvent::Created{core::StoreObject{service}}}));
  EXPECT_EQ(orchestrator.dirty().size(), 1U);
  orchestrator.on_lag();
  EXPECT_TRUE(orchestrator.dirty().empty());
  run(orchestrator.observe(core::StoreEvent{core::StoreEvent::Applied{1}}));
  EXPECT_EQ(bench.memory.consensus->writes(), 0U);
  run(orchestrator.full_pass());
  EXPECT_EQ(bench.memory.store.view().tasks_of(service.id).size(), 1U);
}

}  // namespace
}  // namespace vorn::orchestrator
