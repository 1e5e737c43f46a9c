/*
 * Runs the start-up reconciliation against a fake host and an in-memory store, and checks what it
 * removes, keeps and logs. A test plants leftovers in the host, drives run, run_worker or a single
 * sweep to its end on the fixture's io_context, then compares the report with the deletions and
 * steps the host recorded and with the captured log events. A planted task's resources survive
 * when the store, the local database or the agent claims it. The table tests give each case its
 * own host and clear the capture first, so that one case cannot satisfy another's counts.
 */
#include "vornd-reconcile/startup.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vornd-reconcile/jails.hpp"
#include "vornd-reconcile/rctl.hpp"
#include "vornd-reconcile/testing/fake_host.hpp"

namespace vorn::daemon::reconcile {
namespace {

using logging::Level;
using runtime::RuntimeStatus;
using testing::FakeHost;
using testing::kRoot;

const logging::EventMatch kReportLine{
    .level = Level::warn,
    .target = "vornd",
    .message = "startup reconciliation destroyed leaked resources"};

// GoogleTest builds a new fixture for each test, so the store, the host and the capture start
// empty every time.
class Startup : public ::testing::Test {
 protected:
  template <typename T>
  T run_on_io(boost::asio::awaitable<T> work) {
    return vorn::testing::run_until_done(io_, std::move(work));
  }
  // A manager core over a store holding one running task of this node.
  role::ClusterCore manager_with(const std::string& node_task) {
    core::Task task = cluster::testutil::make_task(1);
    task.status.state = core::TaskState::Running;
    // Must be the same id as published.node_id below: a task of another node is no claim here, and
    // its container would be swept.
    task.node_id = cluster::testutil::id_n(7);
    memory_.write({cluster::testutil::create(task)});
    // make_task(1) fixes the id, so the parameter selects nothing; it checks that the id the
    // caller expects is the one stored here.
    EXPECT_EQ(task.id.str(), node_task);
    role::ClusterCore published;
    published.node_id = cluster::testutil::id_n(7).str();
    published.manager = role::ManagerCore{memory_.store, nullptr, {}};
    return published;
  }
  // Leaves manager unset, so claims come from the database and the agent alone and no overlay step
  // can run.
  role::ClusterCore worker() const {
    role::ClusterCore published;
    published.node_id = "w";
    return published;
  }

  boost::asio::io_context io_;
  cluster::testutil::MemoryStore memory_;
  FakeHost host_;
  logging::ScopedCapture capture_{"trace"};
};

// Each kind of leftover is planted once for the unclaimed A, or for a dead jail in the case of the
// rule, next to resources of claimed tasks, so the jail, rule, mount, dataset and epair lists must
// each hold one entry.
TEST_F(Startup, AManagerRunsTheStepsInOrderKeepsItsTasksAndReportsWhatWent) {
  const std::string live = cluster::testutil::make_task(1).id.str();
  const role::ClusterCore published = manager_with(live);
  host_.records = {"local-only"};
  host_.container(live, RuntimeStatus::Running, true);
  host_.container("local-only", RuntimeStatus::Stopped, true);
  host_.container("A", RuntimeStatus::Running, true);
  host_.mount(live, "/dev");
  host_.mount("A", "/dev");
  host_.datasets = {live, "local-only", "A"};
  // The rule names a jail by a generated task id that the host does not list as a prison; the rule
  // sweep looks at the prison list and not at claims.
  host_.rules = {"jail:" + cluster::testutil::id_n(30).str() + ":memoryuse:deny=1g"};
  host_.interfaces = {live, "A"};
  host_.ports = 2;
  const ReconcileReport report = run_on_io(run(published, host_));
  report_reconcile(report);

  // Containers go before their mounts and datasets, and the ports come back last. No overlay entry
  // appears although this is a manager, because the fake host has no overlay unless a test turns
  // it on.
  EXPECT_EQ(host_.steps,
            (std::vector<std::string>{"jails", "rctl", "mounts", "datasets", "epairs", "ports"}));
  EXPECT_EQ(report.jails, (std::vector<std::string>{"A"}));
  EXPECT_EQ(host_.deleted, (std::vector<std::pair<std::string, std::string>>{{"A", kRoot + "/A"}}));
  EXPECT_EQ(report.rctl_rules, (std::vector<std::string>{cluster::testutil::id_n(30).str()}));
  EXPECT_EQ(report.mounts, (std::vector<std::string>{kRoot + "/A/dev"}));
  EXPECT_EQ(report.datasets, (std::vector<std::string>{"A"}));
  EXPECT_EQ(report.epairs, (std::vector<std::string>{"e-A"}));
  EXPECT_EQ(report.ports_republished, 2U);
  // The task only in the local database keeps its container and dataset on a manager too.
  EXPECT_EQ(host_.datasets, (std::vector<std::string>{live, "local-only"}));
  // Two claims: the running task from the store and local-only from the database record.
  EXPECT_EQ(capture_.count({.level = Level::info,
                            .message = "startup reconciliation started",
                            .fields = {{"live", "2"}}}),
            1U);
  EXPECT_EQ(capture_.count({.level = Level::info,
                            .message = "startup reconciliation complete",
                            .fields = {{"jails_destroyed", "1"},
                                       {"rctl_rules_purged", "1"},
                                       {"datasets_destroyed", "1"},
                                       {"mounts_unmounted", "1"},
                                       {"epairs_destroyed", "1"},
                                       {"overlay_epairs_destroyed", "0"},
                                       {"ports_republished", "2"}}}),
            1U);
  // A stopped container is adopted too: the claim decides, not the run state.
  EXPECT_EQ(capture_.count({.level = Level::debug,
                            .message = "adopted container",
                            .fields = {{"jail_id", "local-only"}, {"status", "Stopped"}}}),
            1U);
  EXPECT_EQ(capture_.count(kReportLine), 1U);
}

TEST_F(Startup, TheOverlayStepComesLastOnAManagerWithTheStoresWantedNetworks) {
  core::Network blue;
  blue.id = cluster::testutil::id_n(40);
  blue.spec.annotations.name = "blue";
  blue.spec.driver = core::NetworkDriver::Overlay;
  memory_.write({cluster::testutil::create(blue)});
  core::Task task = cluster::testutil::make_task(1);
  task.status.state = core::TaskState::Running;
  task.node_id = cluster::testutil::id_n(7);
  task.networks = {core::NetworkAttachment{blue.id, {"10.0.1.5/24"}, {}}};
  memory_.write({cluster::testutil::create(task)});
  role::ClusterCore published;
  published.node_id = cluster::testutil::id_n(7).str();
  published.manager = role::ManagerCore{memory_.store, nullptr, {}};
  // run needs both this flag and a manager core before it calls reconcile_overlay.
  host_.overlay = true;
  host_.overlay_report.destroyed_epairs = {"epair3a"};
  host_.overlay_report.destroyed_bridges = {"vorn-br4100"};
  host_.overlay_report.destroyed_vteps = {"vorn-vx4100"};
  const ReconcileReport report = run_on_io(run(published, host_));
  EXPECT_EQ(host_.steps, (std::vector<std::string>{"jails", "rctl", "mounts", "datasets", "epairs",
                                                   "ports", "overlay"}));
  // The outer vector has one entry per reconcile_overlay call, the inner one per wanted network:
  // one call, with blue as the sole network.
  ASSERT_EQ(host_.overlay_wanted.size(), 1U);
  ASSERT_EQ(host_.overlay_wanted[0].size(), 1U);
  EXPECT_EQ(host_.overlay_wanted[0][0].network.id, blue.id);
  ASSERT_EQ(host_.overlay_wanted[0][0].tasks.size(), 1U);
  EXPECT_EQ(host_.overlay_wanted[0][0].tasks[0].task_id, task.id);
  EXPECT_EQ(report.overlay_epairs, (std::vector<std::string>{"epair3a"}));
  EXPECT_EQ(report.overlay_bridges, (std::vector<std::string>{"vorn-br4100"}));
  EXPECT_EQ(report.vteps, (std::vector<std::string>{"vorn-vx4100"}));
  EXPECT_EQ(capture_.count({.message = "startup reconciliation complete",
                            .fields = {{"overlay_epairs_destroyed", "1"},
                                       {"overlay_bridges_destroyed", "1"},
                                       {"vteps_destroyed", "1"}}}),
            1U);

  // A worker leaves its overlay to the first assignment snapshot.
  host_.steps.clear();
  (void)run_on_io(run_worker(worker(), host_));
  EXPECT_EQ(host_.overlay_wanted.size(), 1U);
  // The steps were cleared between the runs, so an overlay entry here could come only from
  // run_worker.
  EXPECT_TRUE(std::find(host_.steps.begin(), host_.steps.end(), "overlay") == host_.steps.end());
}

// Calls sweep_jails directly with no core and no claims, so every planted container starts out as
// an orphan and the outcome depends on what the host allows.
TEST_F(Startup, JailSweepCases) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> plant;
    std::vector<std::string> reported;
    std::vector<std::pair<std::string, std::string>> deleted;
    logging::EventMatch expected;
  };
  const std::vector<Case> cases = {
      {"a gone dataset deletes with /nonexistent",
       [](FakeHost& h) { h.container("A", RuntimeStatus::Stopped, false); },
       {"A"},
       {{"A", "/nonexistent"}},
       {.level = Level::debug,
        .message = "no dataset for this container; sweeping mounts under a non-existent rootfs",
        .fields = {{"dataset", "zroot/vorn/containers/A"}}}},
      {"the first failing delete leaves the second",
       [](FakeHost& h) {
         h.container("A", RuntimeStatus::Running, true);
         h.container("B", RuntimeStatus::Running, true);
         // A fails with an error that the sweep logs before it goes on to B; the host records no
         // deletion for A and the report leaves it out.
         h.undeletable = {"A"};
       },
       {"B"},
       {{"B", kRoot + "/B"}},
       {.level = Level::error,
        .message = "deleting the orphaned container failed",
        .fields = {{"jail_id", "A"}}}},
      {"a task the agent took up since the claims were read",
       [](FakeHost& h) {
         h.container("A", RuntimeStatus::Created, true);
         // The empty claim set is older than this: the sweep asks again before it deletes, finds A
         // driven by the agent and keeps it.
         h.driven = {"A"};
       },
       {},
       {},
       {.level = Level::debug,
        .message = "claimed since the pass began; left alone",
        .fields = {{"task_id", "A"}}}},
      {"an unreadable state db deletes nothing",
       [](FakeHost& h) {
         h.container("A", RuntimeStatus::Running, true);
         h.containers_fail = true;
       },
       {},
       {},
       {.level = Level::error, .message = "cannot list containers from the ocijail state db"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    c.plant(host);
    // The fixture's capture outlives the cases, so events of the previous case would otherwise add
    // to this count.
    capture_.clear();
    ReconcileReport report;
    run_on_io(sweep_jails(host, nullptr, {}, report));
    EXPECT_EQ(report.jails, c.reported) << c.name;
    EXPECT_EQ(host.deleted, c.deleted) << c.name;
    EXPECT_EQ(capture_.count(c.expected), 1U) << c.name;
  }
}

TEST_F(Startup, RuleSweepCases) {
  const std::string dead = cluster::testutil::id_n(30).str();
  const std::string dying = cluster::testutil::id_n(31).str();
  struct Case {
    std::string name;
    std::vector<std::string> rules;
    bool prisons_fail;
    bool rules_fail;
    std::vector<std::string> purged;
    std::optional<std::string> warning;
  };
  // In the first case three rules name the dead jail, one of them cut short after the id, yet the
  // jail is reported once. The dying jail and web are still listed as prisons, so their rules
  // stay.
  const std::vector<Case> cases = {
      {"two rules of one dead jail, one dying jail, one hand-made jail",
       {"jail:" + dead + ":memoryuse:deny=1g", "jail:" + dead + ":pcpu:deny=50",
        "jail:" + dying + ":memoryuse:deny=1g", "jail:web:memoryuse:deny=1g", "jail:" + dead + ":"},
       false,
       false,
       {dead},
       std::nullopt},
      {"no prisons listed",
       {"jail:" + dead + ":memoryuse:deny=1g"},
       true,
       false,
       {"kept"},
       "cannot list prisons; skipping the orphan rctl rule purge"},
      {"no rules listed",
       {"jail:" + dead + ":memoryuse:deny=1g"},
       false,
       true,
       {"kept"},
       "cannot list rctl rules; orphan rules survive until the next pass"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.rules = c.rules;
    host.prisons = {dying, "web"};
    host.prisons_fail = c.prisons_fail;
    host.rules_fail = c.rules_fail;
    capture_.clear();
    ReconcileReport report;
    // Shows whether the list was replaced: a purge that returns assigns its result, so the first
    // case ends with only the dead jail, while a call that throws leaves this entry in place.
    report.rctl_rules = {"kept"};
    run_on_io(sweep_rctl_rules(host, report));
    EXPECT_EQ(report.rctl_rules, c.purged) << c.name;
    if (c.warning) {
      EXPECT_EQ(capture_.count({.level = Level::warn, .message = *c.warning}), 1U) << c.name;
    } else {
      EXPECT_EQ(capture_.count({.level = Level::warn}), 0U) << c.name;
    }
  }
}

TEST_F(Startup, ANodeWithNothingLeftLogsBothEventsAndNoReportLine) {
  const ReconcileReport report = run_on_io(run_worker(worker(), host_));
  report_reconcile(report);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(capture_.count({.level = Level::info,
                            .message = "startup reconciliation started (worker: claims from the "
                                       "local task db)",
                            .fields = {{"live", "0"}}}),
            1U);
  EXPECT_EQ(capture_.count({.level = Level::info,
                            .message = "startup reconciliation complete (worker; overlay sweep "
                                       "waits for the first snapshot)",
                            .fields = {{"jails_destroyed", "0"}, {"mounts_unmounted", "0"}}}),
            1U);
  EXPECT_EQ(capture_.count(kReportLine), 0U);
}

// An unmounted path alone makes empty() false, so the WARN is logged although no field of it shows
// the mount.
TEST_F(Startup, OnlyUnmountedMountsStillGiveTheReportLineWithItsSevenEmptyLists) {
  host_.mount("A", "/dev");
  const ReconcileReport report = run_on_io(run_worker(worker(), host_));
  report_reconcile(report);
  EXPECT_EQ(report.mounts, (std::vector<std::string>{kRoot + "/A/dev"}));
  EXPECT_EQ(capture_.count({.level = Level::warn,
                            .target = "vornd",
                            .message = "startup reconciliation destroyed leaked resources",
                            .fields = {{"jails", "[]"},
                                       {"rctl_rules", "[]"},
                                       {"datasets", "[]"},
                                       {"epairs", "[]"},
                                       {"overlay_epairs", "[]"},
                                       {"overlay_bridges", "[]"},
                                       {"vteps", "[]"}}}),
            1U);
}

// The interface sweep and the port step each have their own try block in sweep_node, so either may
// fail without stopping the run or undoing the dataset sweep that came before.
TEST_F(Startup, AFailingInterfaceSweepIsLoggedAndTheRunCompletes) {
  host_.interfaces = {"A"};
  host_.interfaces_fail = true;
  host_.datasets = {"A"};
  host_.ports_fail = true;
  const ReconcileReport report =
      run_on_io(run(manager_with(cluster::testutil::make_task(1).id.str()), host_));
  // The host notes the step even though the call fails, which shows that the run went on past the
  // failed interface sweep.
  EXPECT_EQ(host_.steps.back(), "ports");
  EXPECT_EQ(report.ports_republished, 0U);
  EXPECT_EQ(
      capture_.count({.level = Level::error, .message = "republishing the published ports failed"}),
      1U);
  EXPECT_TRUE(report.epairs.empty());
  EXPECT_EQ(report.datasets, (std::vector<std::string>{"A"}));
  EXPECT_EQ(capture_.count({.level = Level::error, .message = "sweeping orphaned epairs failed"}),
            1U);
  EXPECT_EQ(capture_.count({.level = Level::info,
                            .message = "startup reconciliation complete",
                            .fields = {{"epairs_destroyed", "0"}, {"datasets_destroyed", "1"}}}),
            1U);
}

// With the database unreadable the claims are absent, not empty. An empty set would mark A as an
// orphan in every sweep, so sweep_node stops after the rule sweep, which needs no claims.
TEST_F(Startup, UnreadableClaimsKeepEveryLeftoverButTheRulesOfDeadJails) {
  const std::string dead = cluster::testutil::id_n(30).str();
  host_.db_fails = true;
  host_.container("A", RuntimeStatus::Running, true);
  host_.mount("A", "/dev");
  host_.datasets = {"A"};
  host_.interfaces = {"A"};
  host_.rules = {"jail:" + dead + ":memoryuse:deny=1g"};
  const ReconcileReport report = run_on_io(run_worker(worker(), host_));
  EXPECT_EQ(host_.steps, (std::vector<std::string>{"rctl"}));
  EXPECT_TRUE(host_.deleted.empty());
  EXPECT_TRUE(host_.unmounted.empty());
  EXPECT_TRUE(host_.destroyed.empty());
  EXPECT_EQ(report.rctl_rules, (std::vector<std::string>{dead}));
  EXPECT_EQ(capture_.count({.level = Level::error,
                            .message = "cannot read this node's task claims; leftovers are kept "
                                       "until the next start"}),
            1U);
  // A live count of 0 is logged for unreadable claims as well as for none, so only the error above
  // tells the two apart. The match is by part of the text because the worker's message goes on.
  EXPECT_EQ(capture_.count({.level = Level::info,
                            .message_contains = "startup reconciliation started",
                            .fields = {{"live", "0"}}}),
            1U);
}

}  // namespace
}  // namespace vorn::daemon::reconcile
