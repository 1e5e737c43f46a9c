/*
 * Checks how claims are gathered and how leftover mounts and datasets are swept, at start-up and
 * periodically, against a fake host. A start-up sweep removes an unclaimed leftover on its first
 * look. A periodic pass removes one only after two successful readings agree, and a sweeper object
 * carries the memory from one pass to the next. The last test runs the periodic dataset sweep as a
 * background task whose delays follow a manual clock.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vornd-reconcile/periodic.hpp"
#include "vornd-reconcile/testing/fake_host.hpp"

namespace vorn::daemon::reconcile {
namespace {

namespace asio = boost::asio;
using logging::Level;
using testing::FakeHost;
using testing::kRoot;
using namespace std::chrono_literals;

class Sweeps : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> work) {
    return vorn::testing::run_until_done(io_, std::move(work));
  }
  asio::io_context io_;
  FakeHost host_;
  logging::ScopedCapture capture_{"trace"};
};

// Feeds both sweepers the same readings and expects the same answers. A claimed id is dropped from
// the memory: b is seen in pass 0, claimed in pass 1, and so counts as new in pass 2, while a is
// confirmed both times.
TEST(SweeperPlans, TwoAgreeingPassesConfirmAndAnythingElseStartsOver) {
  struct Pass {
    ClaimSet observed;
    ClaimSet claims;
    ClaimSet confirmed;
  };
  // Each row is one pass over the same sweeper.
  const std::vector<Pass> passes = {
      {{"a", "b"}, {}, {}},        // first sight
      {{"a", "b"}, {"b"}, {"a"}},  // a agreed; b claimed
      {{"a", "b"}, {}, {"a"}},     // b starts over
      {{}, {}, {}},                // nothing observed empties the memory
      {{"a"}, {}, {}},
      {{"a", "c"}, {"c"}, {"a"}},
  };
  // Declared outside the loop because each plan call is judged against what the previous one
  // remembered.
  MountSweeper mounts;
  DatasetSweeper datasets;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    const Pass& p = passes[i];
    EXPECT_EQ(mounts.plan(p.observed, p.claims), p.confirmed) << "pass " << i;
    // The dataset sweeper takes a list, and its result is compared as a set, so order does not
    // matter.
    const std::vector<std::string> listed(p.observed.begin(), p.observed.end());
    const auto confirmed = datasets.plan(listed, p.claims);
    EXPECT_EQ(ClaimSet(confirmed.begin(), confirmed.end()), p.confirmed) << "pass " << i;
  }
}

TEST_F(Sweeps, StartUpUnmountsAndDestroysEveryUnclaimedLeftoverAtOnce) {
  host_.mount("A", "/dev");
  host_.mount("A", "/dev/fd");
  host_.mount("A");           // the task's own dataset: never here
  host_.mount("K", "/proc");  // claimed
  // Its path holds an A too, but it lies outside the containers root and has to stay mounted.
  runtime::MountEntry outside;
  outside.mountpoint = "/elsewhere/A/x";
  outside.fstype = "tmpfs";
  host_.mounts.push_back(outside);
  host_.datasets = {"A", "K", "B", "bad"};
  host_.undestroyable = {"bad"};
  const ClaimSet claims = {"K"};
  ReconcileReport report;
  run(sweep_mounts(host_, nullptr, claims, report));
  run(sweep_datasets(host_, nullptr, claims, report));
  // Planted as /dev then /dev/fd and unmounted the other way round: a mount point cannot go while
  // another mount sits on it.
  EXPECT_EQ(report.mounts, (std::vector<std::string>{kRoot + "/A/dev/fd", kRoot + "/A/dev"}));
  EXPECT_EQ(report.datasets, (std::vector<std::string>{"A", "B"}));
  // Logged before the attempt, hence three for A, B and bad, though bad fails and is missing from
  // the report.
  EXPECT_EQ(capture_.count({.level = Level::warn,
                            .message = "destroying a container dataset no live task claims"}),
            3U);
  EXPECT_EQ(capture_.count({.level = Level::error,
                            .message = "destroying the orphaned dataset failed",
                            .fields = {{"task_id", "bad"}}}),
            1U);
}

// Both sweeps get an empty claim set, so only a second question to the host before removal can
// save A; each of them logs that once, which makes two events.
TEST_F(Sweeps, ATaskClaimedSinceThePassBeganIsLeftAlone) {
  host_.mount("A", "/dev");
  host_.datasets = {"A"};
  // The pass's claims were taken before the agent started driving A.
  host_.driven = {"A"};
  ReconcileReport report;
  run(sweep_mounts(host_, nullptr, {}, report));
  run(sweep_datasets(host_, nullptr, {}, report));
  EXPECT_TRUE(report.mounts.empty());
  EXPECT_TRUE(report.datasets.empty());
  EXPECT_TRUE(host_.destroyed.empty());
  EXPECT_EQ(capture_.count({.level = Level::debug,
                            .message = "claimed since the pass began; left alone",
                            .fields = {{"task_id", "A"}}}),
            2U);
}

TEST_F(Sweeps, FailuresAtStartUpLeaveEverything) {
  host_.mount("A", "/dev");
  host_.datasets = {"A"};
  host_.root_fails = true;
  host_.listing_fails = true;
  ReconcileReport report;
  run(sweep_mounts(host_, nullptr, {}, report));
  run(sweep_datasets(host_, nullptr, {}, report));
  EXPECT_TRUE(host_.unmounted.empty());
  EXPECT_TRUE(host_.destroyed.empty());
  EXPECT_EQ(capture_.count({.level = Level::warn,
                            .message = "cannot resolve where container datasets are mounted; "
                                       "skipping the leftover mount sweep",
                            .fields = {{"dataset", "zroot/vorn/containers"}}}),
            1U);
  EXPECT_EQ(capture_.count({.level = Level::error, .message = "cannot list container datasets"}),
            1U);
  // With the root resolved, the sweep now gets as far as the mount table, whose failure is a
  // different event.
  host_.root_fails = false;
  host_.table_fails = true;
  run(sweep_mounts(host_, nullptr, {}, report));
  EXPECT_EQ(capture_.count({.level = Level::error,
                            .message = "cannot sweep leftover container mounts",
                            .fields = {{"containers_root", kRoot}}}),
            1U);
}

TEST_F(Sweeps, PeriodicPassesActOnTheSecondAgreeingLookAndAFailedReadingKeepsTheMemory) {
  host_.mount("A", "/dev");
  host_.mount("A", "/dev/fd");
  host_.datasets = {"A", "busy"};
  host_.undestroyable = {"busy"};
  MountSweeper mounts;
  DatasetSweeper datasets;
  auto pass = [&] {
    run(mount_sweep_pass(host_, nullptr, {}, mounts));
    run(dataset_sweep_pass(host_, nullptr, {}, datasets));
  };
  pass();
  EXPECT_TRUE(host_.unmounted.empty());
  EXPECT_TRUE(host_.destroyed.empty());
  EXPECT_EQ(
      capture_.count({.level = Level::debug,
                      .message_contains = "leftover container mounts seen for the first time"}),
      1U);
  // Pass 2 cannot read the mount table nor list datasets: the memories stay.
  host_.table_fails = true;
  host_.listing_fails = true;
  // Taking the failed reading as an empty one would clear both memories, and the next pass would
  // be a first look again instead of a removal.
  pass();
  host_.table_fails = false;
  host_.listing_fails = false;
  pass();
  EXPECT_EQ(host_.unmounted, (std::vector<std::string>{kRoot + "/A/dev/fd", kRoot + "/A/dev"}));
  EXPECT_EQ(host_.destroyed, (std::vector<std::string>{"A"}));
  EXPECT_EQ(capture_.count({.level = Level::info,
                            .message = "the periodic sweep unmounted leftover container mounts no "
                                       "live task claims",
                            .fields = {{"tasks", "1"}, {"mounts", "2"}}}),
            1U);
  // The busy dataset: one WARN, then DEBUG while it stays listed, a WARN again after it vanished.
  pass();
  const logging::EventMatch warn{.level = Level::warn,
                                 .message_contains = "cannot destroy this container dataset yet"};
  const logging::EventMatch debug{.level = Level::debug,
                                  .message = "container dataset still not destroyable"};
  EXPECT_EQ(capture_.count(warn), 1U);
  EXPECT_EQ(capture_.count(debug), 1U);
  host_.datasets = {};
  pass();
  host_.datasets = {"busy"};
  pass();
  pass();
  // The empty listing made the sweeper forget busy, so the next pass was a first look and the one
  // after it tried, failed and gave the second WARN.
  EXPECT_EQ(capture_.count(warn), 2U);
}

TEST_F(Sweeps, ClaimsJoinTheStoreTheDatabaseAndTheAgentAndAnUnreadableDatabaseClaimsAll) {
  cluster::testutil::MemoryStore memory;
  auto task = [](std::uint64_t n, core::TaskState state, std::uint64_t node) {
    core::Task t = cluster::testutil::make_task(n);
    t.status.state = state;
    t.node_id = cluster::testutil::id_n(node);
    return t;
  };
  using cluster::testutil::create;
  using cluster::testutil::id_n;
  memory.write(
      {create(task(1, core::TaskState::Assigned, 7)), create(task(2, core::TaskState::Pending, 7)),
       create(task(3, core::TaskState::Failed, 7)), create(task(4, core::TaskState::Running, 8))});
  role::ClusterCore manager;
  manager.node_id = id_n(7).str();
  manager.manager = role::ManagerCore{memory.store, nullptr, {}};
  host_.records = {"local-only"};
  host_.driven = {"driven"};
  const auto claims = run(claimed_tasks(&manager, host_));
  ASSERT_TRUE(claims.has_value());
  // Task 1 is assigned and task 3 has failed, both on this node, and both count; task 2 is still
  // pending and task 4 belongs to node 8. The other two ids come from the agent and the database.
  EXPECT_EQ(*claims, (ClaimSet{id_n(1).str(), id_n(3).str(), "driven", "local-only"}));

  role::ClusterCore worker;
  worker.node_id = id_n(7).str();
  // The worker has the same node id but no store, so tasks 1 and 3 are gone from its claims.
  EXPECT_EQ(*run(claimed_tasks(&worker, host_)), (ClaimSet{"driven", "local-only"}));

  host_.db_fails = true;
  // No value rather than an empty set, which the sweeps would read as nothing being claimed.
  EXPECT_FALSE(run(claimed_tasks(&worker, host_)).has_value());
  EXPECT_EQ(capture_.count({.level = Level::error,
                            .message = "cannot read this node's task claims; leftovers are kept "
                                       "until the next start"}),
            1U);
}

TEST(DatasetSweepTask, FirstPassAfterTwentySecondsAndSkippedWithoutCore) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  auto clock = std::make_shared<ManualClock>();
  auto host = std::make_shared<FakeHost>();
  host->datasets = {"A"};
  // Written by the test thread and read by the sweep on the runtime's worker thread.
  std::atomic<bool> published{false};
  role::ClusterCore worker;
  worker.node_id = "n";
  auto shared_worker = std::make_shared<const role::ClusterCore>(worker);
  CoreSource core_source = [&]() -> std::shared_ptr<const role::ClusterCore> {
    return published ? shared_worker : nullptr;
  };
  CancellationToken token;
  auto handle = vorn::spawn(rt.executor(), run_dataset_sweep(core_source, host, clock, token));
  // Waits for the task to sleep on the manual clock, so that the next advance finds a sleep to
  // wake. It gives up after 2000 tries of 1 ms.
  auto parked = [&] {
    for (int i = 0; i < 2000 && clock->pending_sleeps() == 0; ++i) std::this_thread::sleep_for(1ms);
  };
  auto looks = [&] {
    std::this_thread::sleep_for(30ms);
    return host->looks;
  };
  parked();
  clock->advance(19s);
  EXPECT_EQ(looks(), 0);
  clock->advance(1s);  // 20 s: nothing published, skipped
  parked();
  EXPECT_EQ(looks(), 0);
  published = true;
  clock->advance(20s);  // 40 s: A first seen
  parked();
  EXPECT_TRUE(host->destroyed.empty());
  clock->advance(20s);  // 60 s: destroyed
  parked();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(host->destroyed, (std::vector<std::string>{"A"}));
  // The task's core source refers to locals of this test, so the task has to be ended and joined
  // before they go out of scope.
  token.cancel();
  EXPECT_TRUE(vorn::testing::run_on(rt, handle.join()).has_value());
}

}  // namespace
}  // namespace vorn::daemon::reconcile
