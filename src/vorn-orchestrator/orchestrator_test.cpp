// The eight loops together on one store: each keeps to its own services and tasks.
#include "vorn-orchestrator/orchestrator.hpp"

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
using testutil::update;

// The test plays the agent here: it writes an object, lets the loops settle, then reads back the
// stored tasks and the captured log events. The loops share the bench's store, executor and clock
// with the test.
class AllLoops : public ::testing::Test {
 protected:
  // Node 50 is written before the loops are spawned, so it is in the store when they start. It is
  // also the one node that agent() places tasks on.
  void SetUp() override {
    bench.write({create(cluster_node(50))});
    loops.emplace(Orchestrator::spawn_with_config(OrchestratorConfig{}, bench.memory.store,
                                                  bench.token, bench.io.get_executor(),
                                                  bench.clock));
    bench.settle();
  }
  void TearDown() override {
    // The cancel has to come before the join, which waits for loops that would otherwise keep
    // running.
    bench.token.cancel();
    auto joined = bench.spawn(Orchestrator::join(std::move(*loops)));
    bench.settle();
    EXPECT_TRUE(joined.is_finished());
    EXPECT_EQ(bench.count({.message = "orchestration loop did not stop cleanly"}), 0U);
  }
  // The agent: places every new task on node 50 and ends it (or runs it) as `state`.
  void agent(core::TaskState state) {
    std::vector<core::StoreAction> changes;
    for (core::Task task : bench.tasks()) {
      // Ended tasks are passed over, so a failed replica is not brought back to life by the next
      // call. Tasks that are no longer wanted are left for the test to stop.
      if (core::is_terminal(task.status.state) || !wants_to_run(task.desired_state)) continue;
      // A task wanted `ready` is prepared, not started.
      const core::TaskState reached =
          task.desired_state == core::DesiredState::Ready ? core::TaskState::Ready : state;
      // Without this check each call would rewrite tasks that already reached their state and wake
      // the loops with empty updates.
      if (task.status.state == reached) continue;
      task.node_id = id_n(50);
      task.status.state = reached;
      task.status.timestamp = Timestamp::from_system_clock(bench.clock->wall_now());
      changes.push_back(update(task));
    }
    if (!changes.empty()) bench.write(std::move(changes));
    bench.settle();
  }
  // The result includes ended and unwanted tasks, so the counts below cover history as well as
  // live tasks.
  std::vector<core::Task> tasks_of(const core::Service& service) const {
    std::vector<core::Task> out;
    for (const auto& task : bench.tasks()) {
      if (task.service_id == service.id) out.push_back(task);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the bench outlives the loops that use its store and
  // clock.
  testutil::LoopHarness bench;
  std::optional<Orchestrator> loops;
};

TEST_F(AllLoops, AFailedReplicaIsReplacedOnceInItsSlot) {
  core::Service web = service_in_mode(1, "web", core::ServiceMode::replicated(2));
  web.spec.task.restart.condition = core::RestartCondition::OnFailure;
  // By history_limit() three attempts allow four finished tasks in a slot, so the single failed
  // one is not pruned before it is counted.
  web.spec.task.restart.max_attempts = 3;
  bench.write({create(web)});
  bench.settle();
  ASSERT_EQ(tasks_of(web).size(), 2U);
  agent(core::TaskState::Running);
  // The first replica fails: only the restart supervisor replaces it, in its slot.
  core::Task failed = tasks_of(web).front();
  failed.status.state = core::TaskState::Failed;
  bench.write({update(failed)});
  bench.settle();
  const auto now = tasks_of(web);
  // Two original replicas and one replacement make three; the failed task stays in the store as
  // history.
  ASSERT_EQ(now.size(), 3U);
  std::size_t in_slot = 0;
  for (const auto& task : now) in_slot += task.slot == failed.slot ? 1 : 0;
  EXPECT_EQ(in_slot, 2U);
  EXPECT_EQ(bench.count({.message = "restarting task in the same slot"}), 1U);
  EXPECT_EQ(bench.count({.message = "rolling update started"}), 0U);
}

TEST_F(AllLoops, AReplicatedJobRunsToItsEndAndOnlyTheJobsLoopActs) {
  const core::Service job = service_in_mode(2, "j", core::ServiceMode::replicated_job(2, 5));
  bench.write({create(job)});
  bench.settle();
  // Each round ends the tasks that exist, and the settle inside agent() lets the next ones appear.
  // Ten rounds suffice even if the five runs came one at a time.
  for (int round = 0; round < 10; ++round) agent(core::TaskState::Complete);
  const auto runs = tasks_of(job);
  EXPECT_EQ(runs.size(), 5U);
  for (const auto& run : runs) EXPECT_EQ(run.status.state, core::TaskState::Complete);
  EXPECT_EQ(bench.count({.message = "job completed", .fields = {{"units", "5"}}}), 1U);
  EXPECT_EQ(bench.count({.target = "vorn_orchestrator::replicated", .message = "creating task"}),
            0U);
  EXPECT_EQ(bench.count({.level = Level::info, .target = "vorn_orchestrator::restart"}), 0U);
}

TEST_F(AllLoops, AnImageUpdateRollsAGlobalServiceOnItsNode) {
  core::Service g = service_in_mode(3, "g", core::ServiceMode::global());
  g.spec.update = core::UpdateConfig{};
  g.spec.update->parallelism = 1;
  g.spec.update->monitor = Duration::from_millis(200);
  bench.write({create(g)});
  bench.settle();
  ASSERT_EQ(tasks_of(g).size(), 1U);
  agent(core::TaskState::Running);
  core::Service stored = *bench.memory.store.view().service(g.id);
  // The old spec must be saved before the image changes, or both specs would carry the new image.
  stored.previous_spec = stored.spec;
  stored.spec.task.container.image = "busybox:1.36";
  bench.write({update(stored)});
  bench.settle();
  for (int step = 0; step < 10; ++step) {
    // Stopped tasks stop; the rest run.
    std::vector<core::StoreAction> stops;
    for (core::Task task : tasks_of(g)) {
      if (task.desired_state != core::DesiredState::Shutdown ||
          core::is_terminal(task.status.state)) {
        continue;
      }
      task.status.state = core::TaskState::Shutdown;
      stops.push_back(update(task));
    }
    if (!stops.empty()) bench.write(std::move(stops));
    agent(core::TaskState::Running);
    bench.advance(200ms);
  }
  const core::Service rolled = *bench.memory.store.view().service(g.id);
  ASSERT_TRUE(rolled.update_status);
  EXPECT_EQ(rolled.update_status->message, "update completed: 1 nodes updated");
  std::size_t wanted = 0;
  for (const auto& task : tasks_of(g)) {
    // The replaced task may still be stored with the old image, so only tasks that are meant to
    // run are checked. Counting them keeps the loop from passing on an empty list.
    if (!wants_to_run(task.desired_state)) continue;
    ++wanted;
    EXPECT_EQ(task.spec.container.image, "busybox:1.36");
  }
  EXPECT_EQ(wanted, 1U);
}

}  // namespace
}  // namespace vorn::orchestrator
