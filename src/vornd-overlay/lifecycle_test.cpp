// The overlay's start-up reconciliation, its periodic resync and its DNS feed over the stand-ins,
// on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vornd-overlay/feed.hpp"
#include "vornd-overlay/testing/stand_in_node.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
using namespace std::chrono_literals;
namespace t = testing;

// `jls` answering a fixed listing; `during` runs inside each call, before it answers.
class LifecycleJls final : public CommandRunner {
 public:
  CommandOutput run_sync(const CommandSpec&) override { return answer(); }
  boost::asio::awaitable<CommandOutput> run(CommandSpec) override {
    if (during) co_await during();
    co_return answer();
  }
  CommandOutput answer() const {
    std::string out = "name dying\n";
    for (const auto& jail : jails) out += jail + " false\n";
    return CommandOutput{out, "", 0, std::nullopt};
  }
  std::vector<std::string> jails;
  std::function<boost::asio::awaitable<void>()> during;
};

struct Lifecycle : t::StandInNode {
  void use_jls(std::shared_ptr<LifecycleJls> jls) {
    auto tools = this->tools();
    tools.jails = runtime::Jails("/usr/sbin/jls", jls);
    manager = make_manager(std::move(tools));
  }
  // Runs the io context until `done` holds (a real-time limit far above what it needs), then
  // until the loops are parked again.
  void settle(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_for(5ms);
    }
    ASSERT_TRUE(done()) << "not reached within 60 s";
    park();
  }
  // Lets every runnable handler run, for checks that something did not happen.
  void drain() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.run_for(5ms);
    }
    park();
  }
  // Runs handlers until none is ready three times in a row: a loop that has just done something
  // has then read the clock for its next wait, so the test's next advance is measured from where
  // the loop really is, however slowly the machine ran it.
  void park() {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (int idle = 0; idle < 3 && std::chrono::steady_clock::now() < limit;) {
      io.restart();
      if (io.poll() == 0) {
        ++idle;
        std::this_thread::sleep_for(1ms);
      } else {
        idle = 0;
      }
    }
  }
  // A marked epair on the host as an earlier daemon leaves it, both ends on the host.
  void leftover_epair(int n, const std::string& network, char task) {
    ASSERT_EQ(tool("/sbin/ifconfig", {"epair", "create"}).exit_code, 0);
    for (const char* end : {"a", "b"}) {
      const std::string iface = fmt::format("epair{}{}", n, end);
      const std::string marker = "vorn:overlay:" + network + ":" + t::id_of(task).str();
      ASSERT_EQ(tool("/sbin/ifconfig", {iface, "description", marker}).exit_code, 0);
      ASSERT_EQ(tool("/sbin/ifconfig", {iface, "group", "vorn"}).exit_code, 0);
    }
  }
  static node::WantedOverlayNetwork wanted(core::Network network, std::vector<char> tasks) {
    node::WantedOverlayNetwork out{std::move(network), {}};
    for (char task : tasks) {
      out.tasks.push_back(
          node::WantedOverlayTask{t::id_of(task), t::id_of(task).str(), t::ip("10.0.1.5")});
    }
    return out;
  }
  std::size_t count(Level level, const char* message) const {
    return capture.count({.level = level, .target = "vornd::overlay", .message = message});
  }
  // The manager again, over a task database in the sim's state folder.
  void with_task_db() {
    task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(sim / "state"));
    manager = make_manager(tools());
  }
  // A record of the node agent: task `id` on the networks given, in `state`, wanted running.
  void agent_record(char id, std::vector<core::NetworkAttachment> networks, core::TaskState state) {
    agent::TaskRecord record{task(id, std::move(networks)), {}};
    record.task.desired_state = core::DesiredState::Running;
    record.status.state = state;
    run(task_db->put(std::move(record)));
  }
};

// ---- start-up reconciliation

TEST_F(Lifecycle, SurvivorsAreRecordedForTheirOwnNetworkOnlyAndTheRestIsSwept) {
  with_identity();
  leftover_epair(0, "blue", 't');
  leftover_epair(1, "green", 't');
  std::vector<node::WantedOverlayNetwork> list;
  list.push_back(wanted(network('a', "blue", 4096, 1), {'t', 'u'}));
  const node::OverlaySweepReport report = run(manager->reconcile_startup(std::move(list)));
  EXPECT_EQ(attached('a', 't')->epairs, (std::vector<std::string>{"epair0a", "epair0b"}));
  EXPECT_TRUE(attached('a', 'u')->epairs.empty());
  EXPECT_EQ(attached('a', 'u')->jail, t::id_of('u').str());
  EXPECT_FALSE(exists("epair1a"));
  EXPECT_TRUE(exists("epair0a"));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "overlay startup sweep complete",
                           .fields = {{"report", sweep_summary(report)}}}),
            1U);
}

TEST_F(Lifecycle, ExistingStateAndRecordsAreKept) {
  with_identity();
  NetworkState state(network('a', "blue", 4096, 1));
  state.unit = 7;
  state.attached.emplace(t::id_of('t'), Attached{"old", {"epair5a", "epair5b"}, t::ip("10.0.1.9")});
  run(t::seed_network(*manager, std::move(state)));
  leftover_epair(0, "blue", 't');
  std::vector<node::WantedOverlayNetwork> list;
  list.push_back(wanted(network('a', "renamed", 4096, 1), {'t'}));
  (void)run(manager->reconcile_startup(std::move(list)));
  const auto kept = networks().at(t::id_of('a'));
  EXPECT_EQ(kept.unit, std::optional<std::uint32_t>(7));
  EXPECT_EQ(kept.network.spec.annotations.name, "blue");
  EXPECT_EQ(kept.attached.at(t::id_of('t')).jail, "old");
  EXPECT_EQ(kept.attached.at(t::id_of('t')).epairs,
            (std::vector<std::string>{"epair5a", "epair5b"}));
}

TEST_F(Lifecycle, AFailedListingIsOneErrorAndTheReportStillComes) {
  with_identity();
  fault({"ifconfig", "--args", "-g vorn", "--times", "1", "--exit", "1", "--stderr", "boom\n"});
  std::vector<node::WantedOverlayNetwork> list;
  list.push_back(wanted(network('a', "blue", 4096, 1), {'t'}));
  (void)run(manager->reconcile_startup(std::move(list)));
  EXPECT_EQ(count(Level::error,
                  "cannot list this node's interfaces; overlay epairs that survived the daemon "
                  "cannot be adopted and will be re-created"),
            1U);
  EXPECT_EQ(count(Level::info, "overlay startup sweep complete"), 1U);
  EXPECT_TRUE(attached('a', 't')->epairs.empty());
}

TEST_F(Lifecycle, AFailedSweepGivesAnEmptyReport) {
  with_identity();
  leftover_epair(0, "green", 't');
  fault({"ifconfig", "--args", "-g vorn", "--exit", "1", "--stderr", "boom\n"});
  const node::OverlaySweepReport report = run(manager->reconcile_startup({}));
  EXPECT_TRUE(report.destroyed_epairs.empty());
  EXPECT_EQ(sweep_summary(report), sweep_summary(node::OverlaySweepReport{}));
  EXPECT_EQ(count(Level::error,
                  "the overlay startup sweep failed; leaked interfaces may survive until the next "
                  "restart"),
            1U);
}

TEST_F(Lifecycle, TheSnapshotSweepActsOnceAndNotWithoutAnIdentity) {
  leftover_epair(0, "green", 'q');
  run(manager->sweep_after_snapshot({}));  // no identity: nothing, and never again
  with_identity();
  run(manager->sweep_after_snapshot({}));
  EXPECT_EQ(count(Level::info, "overlay startup sweep complete"), 0U);
  EXPECT_TRUE(exists("epair0a"));

  manager = make_manager(tools());
  with_identity();
  dispatcher::NetworkAssignment blue;
  blue.network = network('a', "blue", 4096, 1);
  for (const auto& [task, node] : {std::pair{'t', 'm'}, std::pair{'u', 'p'}}) {
    dispatcher::NetworkEndpoint endpoint;
    endpoint.task_id = t::id_of(task);
    endpoint.node_id = t::id_of(node);
    endpoint.addr = t::ip(task == 't' ? "10.0.1.5" : "10.0.1.6");
    blue.endpoints.emplace(endpoint.task_id, endpoint);
  }
  dispatcher::NetworkAssignment bridge;
  bridge.network = network('b', "local", 4097, 2);
  bridge.network.spec.driver = core::NetworkDriver::Bridge;
  run(manager->sweep_after_snapshot({blue, bridge}));
  run(manager->sweep_after_snapshot({blue, bridge}));
  EXPECT_EQ(count(Level::info, "overlay startup sweep complete"), 1U);
  EXPECT_FALSE(exists("epair0a"));
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "the first assignment snapshot exposed overlay leftovers "
                                      "from a previous run; destroyed",
                           .fields = {{"epairs", "[\"epair0a\"]"}}}),
            1U);
  const auto recorded = networks();
  EXPECT_EQ(recorded.size(), 1U);  // the bridge network is not the overlay's
  ASSERT_TRUE(attached('a', 't'));
  EXPECT_EQ(attached('a', 't')->address, t::ip("10.0.1.5"));
  EXPECT_FALSE(attached('a', 'u'));  // another node's task
}

// A view read before the agent stopped a task still lists it: the reconciliation that comes after
// the task was taken off its networks records neither it nor its jail again.
TEST_F(Lifecycle, ATaskDetachedBeforeTheStartupReconciliationIsNotRecordedAgain) {
  with_identity();
  record(network('a', "blue", 4096, 1));
  add_jail(t::id_of('t').str(), 1);
  run(manager->attachments().attach(task('t', {on('a', {"10.0.1.5/24"})}), t::id_of('t').str()));
  ASSERT_TRUE(attached('a', 't'));
  run(manager->attachments().detach(t::id_of('t')));
  ASSERT_FALSE(attached('a', 't'));
  // And one the agent stopped before anything was recorded for it.
  run(manager->attachments().detach(t::id_of('v')));
  std::vector<node::WantedOverlayNetwork> list;
  list.push_back(wanted(network('a', "blue", 4096, 1), {'t', 'u', 'v'}));
  (void)run(manager->reconcile_startup(std::move(list)));
  EXPECT_FALSE(attached('a', 't'));
  EXPECT_FALSE(attached('a', 'v'));
  EXPECT_TRUE(attached('a', 'u'));
  // Attached again, a task is an ordinary attachment once more.
  run(manager->attachments().attach(task('t', {on('a', {"10.0.1.5/24"})}), t::id_of('t').str()));
  run(manager->attachments().detach(t::id_of('u')));
  std::vector<node::WantedOverlayNetwork> again;
  again.push_back(wanted(network('a', "blue", 4096, 1), {'t'}));
  (void)run(manager->reconcile_startup(std::move(again)));
  EXPECT_TRUE(attached('a', 't'));
}

// The wanted list may come from a store older than what the node's agent runs: the agent's own
// records decide. Its running task keeps its epair (recorded on a wanted network; only kept on a
// network the list lacks), while an orphan and a finished task's epair go.
TEST_F(Lifecycle, TheEpairsOfATaskTheAgentRunsSurviveAWantedListThatLacksIt) {
  with_task_db();
  with_identity();
  leftover_epair(0, "blue", 't');
  leftover_epair(1, "green", 'u');
  leftover_epair(2, "blue", 'q');
  leftover_epair(3, "blue", 'x');
  agent_record('t', {on('a', {"10.0.1.5/24"})}, core::TaskState::Running);
  agent_record('u', {on('g', {"10.0.2.5/24"})}, core::TaskState::Running);
  agent_record('x', {on('a', {"10.0.1.8/24"})}, core::TaskState::Complete);
  std::vector<node::WantedOverlayNetwork> list;
  list.push_back(wanted(network('a', "blue", 4096, 1), {}));
  const node::OverlaySweepReport report = run(manager->reconcile_startup(std::move(list)));
  ASSERT_TRUE(attached('a', 't'));
  EXPECT_EQ(attached('a', 't')->epairs, (std::vector<std::string>{"epair0a", "epair0b"}));
  EXPECT_EQ(attached('a', 't')->address, t::ip("10.0.1.5"));
  EXPECT_TRUE(exists("epair0a"));
  EXPECT_TRUE(exists("epair1a"));
  EXPECT_FALSE(networks().contains(t::id_of('g')));
  EXPECT_FALSE(attached('a', 'x'));
  EXPECT_EQ(report.destroyed_epairs, (std::vector<std::string>{"epair2a", "epair3a"}));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "recording a task this node's agent runs that the wanted "
                                      "networks do not name yet",
                           .fields = {{"task_id", t::id_of('t').str()}}}),
            1U);
}

// Unreadable records keep every task's epairs: any of them could be a task the agent runs.
TEST_F(Lifecycle, UnreadableAgentRecordsKeepEveryTasksEpairs) {
  with_task_db();
  with_identity();
  leftover_epair(0, "blue", 'q');
  std::filesystem::remove_all(task_db->dir());
  (void)run(manager->reconcile_startup({}));
  EXPECT_TRUE(exists("epair0a"));
  EXPECT_EQ(count(Level::error,
                  "cannot read this node's task records; the overlay startup sweep keeps the "
                  "epairs of every task"),
            1U);
}

// A task the agent takes up again while its container runs, whose epair did not survive, is
// linked again at start-up; one whose jail is gone, or which is still starting (its own attach
// comes), is not. A link that cannot be made then is made by the next resync.
TEST_F(Lifecycle, ARunningTaskWhoseEpairDidNotSurviveIsLinkedAgain) {
  with_task_db();
  with_identity();
  add_jail(t::id_of('t').str(), 1);
  add_jail(t::id_of('s').str(), 2);
  agent_record('t', {on('a', {"10.0.1.5/24"})}, core::TaskState::Running);
  agent_record('u', {on('a', {"10.0.1.6/24"})}, core::TaskState::Running);
  agent_record('s', {on('a', {"10.0.1.7/24"})}, core::TaskState::Starting);
  fault({"ifconfig", "--args", "epair create", "--times", "1", "--exit", "1", "--stderr",
         "ifconfig: boom\n"});
  std::vector<node::WantedOverlayNetwork> list;
  list.push_back(wanted(network('a', "blue", 4096, 1), {}));
  (void)run(manager->reconcile_startup(std::move(list)));
  ASSERT_TRUE(attached('a', 't'));
  EXPECT_TRUE(attached('a', 't')->epairs.empty());
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "cannot link a running task to its overlay network again; "
                                      "the next resync retries",
                           .fields = {{"task_id", t::id_of('t').str()}}}),
            1U);
  ASSERT_TRUE(attached('a', 'u'));
  EXPECT_TRUE(attached('a', 'u')->epairs.empty());
  ASSERT_TRUE(attached('a', 's'));
  EXPECT_TRUE(attached('a', 's')->epairs.empty());

  run(manager->resync().pass());
  const auto linked = attached('a', 't');
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->epairs.size(), 2U);
  EXPECT_TRUE(exists(linked->epairs[0]));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "linked a running task to its overlay network again: its "
                                      "epair did not survive",
                           .fields = {{"task_id", t::id_of('t').str()}}}),
            1U);
  EXPECT_FALSE(attached('a', 'u'));  // its jail is gone: the pass took it off
  ASSERT_TRUE(attached('a', 's'));
  EXPECT_TRUE(attached('a', 's')->epairs.empty());
  // The task's own attach, when it comes, takes the new link over instead of making another.
  run(manager->attachments().attach(task('t', {on('a', {"10.0.1.5/24"})}), t::id_of('t').str()));
  EXPECT_EQ(attached('a', 't')->epairs, linked->epairs);
}

// ---- the periodic resync

// A task recorded at start-up whose epair did not survive, in a jail that is still there but no
// longer runs it: its jail has no link to hold entries, so the pass leaves it out, says so once,
// and programs the rest of the network without a failure.
TEST_F(Lifecycle, AResyncSkipsAJailWithoutALinkAndSaysSoOnce) {
  with_identity();
  NetworkState blue(network('a', "blue", 4096, 1));
  dispatcher::NetworkEndpoint far;
  far.task_id = t::id_of('w');
  far.node_id = t::id_of('p');
  far.addr = t::ip("10.0.1.6");
  far.vtep = t::ip("192.0.2.11");
  blue.endpoints.emplace(far.task_id, far);
  run(t::seed_network(*manager, std::move(blue)));
  add_jail(t::id_of('t').str(), 1);
  add_jail(t::id_of('s').str(), 2);
  run(manager->attachments().attach(task('s', {on('a', {"10.0.1.7/24"})}), t::id_of('s').str()));
  run(t::seed_attached(*manager, t::id_of('a'), t::id_of('t'),
                       Attached{t::id_of('t').str(), {}, t::ip("10.0.1.5")}));
  for (int pass = 0; pass < 3; ++pass) run(manager->resync().pass());
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message_contains = "skipping the overlay tables of a jail with no link",
                           .fields = {{"task_id", t::id_of('t').str()}}}),
            1U);
  EXPECT_EQ(capture.count({.message = "overlay data plane only partially programmed; will retry"}),
            0U);
  EXPECT_EQ(capture.count({.message = "periodic overlay resync failed; retrying next interval"}),
            0U);
  // The running jail got its entry for the remote endpoint.
  const auto state = networks().at(t::id_of('a'));
  ASSERT_TRUE(state.tables.arp.contains(t::id_of('s').str()));
  EXPECT_TRUE(state.tables.arp.at(t::id_of('s').str()).contains(t::ip("10.0.1.6")));
  EXPECT_TRUE(attached('a', 't'));
}

TEST_F(Lifecycle, TheFirstPassComesAfterAPeriodAndALatePassDelaysTheSchedule) {
  auto jls = std::make_shared<LifecycleJls>();
  std::vector<Clock::duration> passes;
  const auto start = clock->now();
  jls->during = [&]() -> boost::asio::awaitable<void> {
    passes.push_back(clock->now() - start);
    if (passes.size() == 1) clock->advance(90s);  // the first pass takes 90 s
    co_return;
  };
  use_jls(jls);
  CancellationToken token;
  auto handle = spawn_resync(manager, token);
  drain();
  clock->advance(59s);
  drain();
  EXPECT_TRUE(passes.empty());
  clock->advance(1s);
  settle([&] { return passes.size() == 2; });  // the overdue tick at 150 s is taken at once
  clock->advance(59s);
  drain();
  EXPECT_EQ(passes.size(), 2U);
  clock->advance(1s);
  settle([&] { return passes.size() == 3; });
  EXPECT_EQ(passes, (std::vector<Clock::duration>{60s, 150s, 210s}));
  token.cancel();
  settle([&] { return handle.is_finished(); });
}

TEST_F(Lifecycle, AResyncCancelledBeforeItsFirstPassNeverRuns) {
  auto jls = std::make_shared<LifecycleJls>();
  std::size_t passes = 0;
  jls->during = [&]() -> boost::asio::awaitable<void> {
    ++passes;
    co_return;
  };
  use_jls(jls);
  CancellationToken token;
  auto handle = spawn_resync(manager, token);
  clock->advance(30s);
  drain();
  token.cancel();
  settle([&] { return handle.is_finished(); });
  clock->advance(120s);
  drain();
  EXPECT_EQ(passes, 0U);
}

TEST_F(Lifecycle, WithoutNetworksThePassStillSweepsJailsSecuresAndRefreshes) {
  with_identity();
  record(network('z', "other", 4200, 200), true);
  run(manager->dns().refresh_dns());  // the responder is wanted on that gateway
  run(t::forget_network(*manager, t::id_of('z')));
  (void)log();
  run(manager->resync().pass());
  EXPECT_EQ(lines_with(log(), "jls -d -h name dying"), 1U);
  EXPECT_EQ(count(Level::debug, "overlay IPsec state already matches the desired view"), 1U);
  EXPECT_EQ(capture.count({.message = "no overlay network on this node; DNS responder stopped"}),
            1U);
}

TEST_F(Lifecycle, WithoutAnIdentityThePassStopsAtTheFirstNetwork) {
  record(network('a', "blue", 4096, 1));
  (void)log();
  run(manager->resync().pass());
  const std::string commands = log();
  EXPECT_EQ(lines_with(commands, "jls"), 1U);
  EXPECT_EQ(lines_with(commands, "setkey"), 0U);
  EXPECT_EQ(lines_with(commands, "ifconfig"), 0U);
  EXPECT_EQ(count(Level::debug, "overlay IPsec state already matches the desired view"), 0U);
}

TEST_F(Lifecycle, ADyingJailKeepsItsTasksAndAGoneJailLosesThem) {
  with_identity();
  record(network('a', "blue", 4096, 1));
  add_jail(t::id_of('t').str(), 1);
  add_jail(t::id_of('u').str(), 2);
  for (char task : {'t', 'u'}) {
    run(manager->attachments().attach(task == 't' ? this->task('t', {on('a', {"10.0.1.5/24"})})
                                                  : this->task('u', {on('a', {"10.0.1.6/24"})}),
                                      t::id_of(task).str()));
  }
  run(t::seed_attached(*manager, t::id_of('a'), t::id_of('g'),
                       Attached{t::id_of('g').str(), {}, t::ip("10.0.1.7")}));
  // Jail t is being torn down: still listed, as dying.
  auto jails = vorn::platform::sim::read_jail_table(sim);
  jails["jails"][t::id_of('t').str()]["state"] = "DYING";
  jails["jails"][t::id_of('t').str()]["dying_since_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  jails["dying_ms"] = 3600000;  // far longer than the test
  vorn::platform::sim::replace_jail_table(sim, jails);
  run(manager->resync().pass());
  EXPECT_TRUE(attached('a', 't'));
  EXPECT_TRUE(attached('a', 'u'));
  EXPECT_FALSE(attached('a', 'g'));
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "detaching an overlay attachment whose jail is gone"}),
            1U);
  EXPECT_EQ(capture.count({.message = "detaching an overlay attachment whose jail is gone",
                           .fields = {{"task_id", t::id_of('g').str()}}}),
            1U);
}

TEST_F(Lifecycle, OneFailingVtepIsAWarningAndTheOtherNetworksAreProgrammed) {
  with_identity();
  record(network('a', "blue", 4096, 1));
  record(network('b', "green", 4097, 2));
  fault({"ifconfig", "--args", "vxlanid 4096", "--exit", "1", "--stderr", "ifconfig: boom\n"});
  run(manager->resync().pass());
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "periodic overlay resync failed; retrying next interval",
                           .fields = {{"network_id", t::id_of('a').str()}}}),
            1U);
  const auto recorded = networks();
  EXPECT_FALSE(recorded.at(t::id_of('a')).segment_ready);
  EXPECT_TRUE(recorded.at(t::id_of('b')).segment_ready);
  EXPECT_EQ(count(Level::debug, "overlay IPsec state already matches the desired view"), 1U);
}

// The attached tasks are taken before the jails are listed: a task whose jail appeared after the
// listing and whose attach completed meanwhile keeps its epair.
TEST_F(Lifecycle, ATaskAttachedWhileTheJailsAreListedKeepsItsEpair) {
  auto jls = std::make_shared<LifecycleJls>();
  jls->jails = {t::id_of('t').str()};
  use_jls(jls);
  with_identity();
  record(network('a', "blue", 4096, 1));
  run(t::seed_attached(*manager, t::id_of('a'), t::id_of('t'),
                       Attached{t::id_of('t').str(), {}, t::ip("10.0.1.5")}));
  jls->during = [this]() -> boost::asio::awaitable<void> {
    // Named: a braced temporary inside the co_await expression is miscompiled by GCC 12.
    Attached fresh{t::id_of('n').str(), {"epair7a", "epair7b"}, t::ip("10.0.1.8")};
    co_await t::seed_attached(*manager, t::id_of('a'), t::id_of('n'), std::move(fresh));
  };
  run(manager->resync().pass());
  ASSERT_TRUE(attached('a', 'n'));
  EXPECT_EQ(attached('a', 'n')->epairs, (std::vector<std::string>{"epair7a", "epair7b"}));
  EXPECT_EQ(capture.count({.message = "detaching an overlay attachment whose jail is gone"}), 0U);
}

// ---- the DNS feed

struct DnsFeed : Lifecycle {
  void SetUp() override {
    Lifecycle::SetUp();
    db.emplace(agent::TaskDb::open(sim / "state"));
    with_identity();
    NetworkState blue(network('a', "blue", 4096, 1));
    dispatcher::NetworkEndpoint web;
    web.task_id = t::id_of('w');
    web.node_id = t::id_of('p');
    web.addr = t::ip("10.0.1.6");
    web.service_name = "web";
    web.state = core::TaskState::Running;
    blue.endpoints.emplace(web.task_id, web);
    run(t::seed_network(*manager, std::move(blue)));
  }
  std::size_t rebuilds() const {
    return capture.count(
        {.level = Level::debug, .message = "DNS endpoint and scope tables rebuilt"});
  }
  std::optional<agent::TaskDb> db;
};

TEST_F(DnsFeed, ABurstGivesOneRebuildAfterHalfASecondAndExactlyOneMore) {
  CancellationToken token;
  auto handle = spawn_dns_feed(manager, *db, token);
  drain();
  for (int i = 0; i < 10; ++i) {
    manager->dns().feed().notify_one();
    drain();
    clock->advance(10ms);
  }
  clock->advance(399ms);  // 499 ms after the first notification
  drain();
  EXPECT_EQ(rebuilds(), 0U);
  clock->advance(1ms);
  settle([&] { return rebuilds() == 1; });
  EXPECT_TRUE(manager->dns().endpoints().contains(t::id_of('a'), "web"));
  clock->advance(499ms);
  drain();
  EXPECT_EQ(rebuilds(), 1U);
  clock->advance(1ms);
  settle([&] { return rebuilds() == 2; });
  clock->advance(9999ms);
  drain();
  EXPECT_EQ(rebuilds(), 2U);  // nothing pending any more: the next is the 10 s one
  clock->advance(1ms);
  settle([&] { return rebuilds() == 3; });
  token.cancel();
  settle([&] { return handle.is_finished(); });
}

TEST_F(DnsFeed, WithoutNotificationsTheTablesAreRebuiltEveryTenSeconds) {
  CancellationToken token;
  auto handle = spawn_dns_feed(manager, *db, token);
  drain();
  EXPECT_EQ(rebuilds(), 0U);  // none at start
  clock->advance(10s);
  settle([&] { return rebuilds() == 1; });
  clock->advance(9s);
  drain();
  EXPECT_EQ(rebuilds(), 1U);
  clock->advance(1s);
  settle([&] { return rebuilds() == 2; });
  token.cancel();
  settle([&] { return handle.is_finished(); });
}

TEST_F(DnsFeed, CancelledWithinTheDelayItEndsWithoutARebuild) {
  CancellationToken token;
  auto handle = spawn_dns_feed(manager, *db, token);
  drain();
  manager->dns().feed().notify_one();
  drain();
  clock->advance(200ms);
  drain();
  token.cancel();
  settle([&] { return handle.is_finished(); });
  clock->advance(1s);
  drain();
  EXPECT_EQ(rebuilds(), 0U);
}

// The agent writes a task's status before it reports it: a task this node runs resolves from
// then on, whatever state the assignments last carried for it, and one they do not list yet too.
TEST_F(DnsFeed, ALocalTaskRecordedRunningResolvesBeforeTheAssignmentsSaySo) {
  {
    // The assignments still carry the local task as starting.
    auto held = run(manager->records().lock());
    dispatcher::NetworkEndpoint api;
    api.task_id = t::id_of('l');
    api.node_id = me;
    api.addr = t::ip("10.0.1.9");
    api.service_name = "api";
    api.task_name = "api.1.l";
    api.state = core::TaskState::Starting;
    manager->records().get(held).networks.at(t::id_of('a')).endpoints.emplace(api.task_id, api);
  }
  const auto local = [&](char id, const char* name, const char* address, core::TaskState state) {
    agent::TaskRecord record;
    record.task = task(id, {on('a', {address})});
    record.task.annotations.name = name;
    record.task.service_annotations.name = "api";
    record.task.status.state = core::TaskState::Assigned;
    record.status.state = state;
    run(db->put(record));
  };
  local('l', "api.1.l", "10.0.1.9/24", core::TaskState::Running);
  local('n', "api.2.n", "10.0.1.10/24", core::TaskState::Running);
  local('s', "api.3.s", "10.0.1.11/24", core::TaskState::Starting);
  run(manager->dns().rebuild_dns_tables(*db));
  const auto& names = manager->dns().endpoints();
  EXPECT_TRUE(names.contains(t::id_of('a'), "api.1.l"));
  EXPECT_TRUE(names.contains(t::id_of('a'), "api.2.n"));
  EXPECT_FALSE(names.contains(t::id_of('a'), "api.3.s"));
  const auto api = names.lookup(t::id_of('a'), "api", false);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->size(), 2U);
  EXPECT_TRUE(names.contains(t::id_of('a'), "web"));  // another node's, as the assignment says
  // Once the local record has ended, its name goes whatever the assignment still says.
  local('l', "api.1.l", "10.0.1.9/24", core::TaskState::Complete);
  run(manager->dns().rebuild_dns_tables(*db));
  EXPECT_FALSE(names.contains(t::id_of('a'), "api.1.l"));
}

// A task reported running is taken into the tables alone: its record is read, the other local
// tasks stay as the last rebuild read them, and a record gone since is dropped.
TEST_F(DnsFeed, ATaskNotedRunningResolvesFromItsOwnRecordAlone) {
  const auto local = [&](char id, const char* name, const char* address, core::TaskState state) {
    agent::TaskRecord record;
    record.task = task(id, {on('a', {address})});
    record.task.annotations.name = name;
    record.task.service_annotations.name = "api";
    record.status.state = state;
    run(db->put(record));
  };
  local('n', "api.2.n", "10.0.1.10/24", core::TaskState::Running);
  run(manager->dns().rebuild_dns_tables(*db));
  const auto& names = manager->dns().endpoints();
  ASSERT_TRUE(names.contains(t::id_of('a'), "api.2.n"));
  // Changed on disk but not noted: the tables keep what the rebuild read.
  local('n', "api.2.n", "10.0.1.10/24", core::TaskState::Complete);
  local('l', "api.1.l", "10.0.1.9/24", core::TaskState::Running);
  run(manager->dns().note_local_task(*db, t::id_of('l')));
  EXPECT_TRUE(names.contains(t::id_of('a'), "api.1.l"));
  EXPECT_TRUE(names.contains(t::id_of('a'), "api.2.n"));
  const auto scope =
      manager->dns().scopes().scope_for(*vorn::overlay::dns::parse_ip_address("10.0.1.9"));
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->task_id, t::id_of('l'));
  // Noted once its record is gone, it goes; the next rebuild reads every record again.
  run(db->remove(t::id_of('l')));
  run(manager->dns().note_local_task(*db, t::id_of('l')));
  EXPECT_FALSE(names.contains(t::id_of('a'), "api.1.l"));
  EXPECT_TRUE(names.contains(t::id_of('a'), "api.2.n"));
  run(manager->dns().rebuild_dns_tables(*db));
  EXPECT_FALSE(names.contains(t::id_of('a'), "api.2.n"));
}

// A rolling update of four replicas on this node: each old task is shut down (its record keeps
// the running state the assignment carried) and its address goes to the task that replaces it.
// The replaced tasks hold no address, so the rebuilds that follow report no conflict; two live
// tasks on one address are reported once, however many rebuilds pass.
TEST_F(DnsFeed, ARollingUpdateLeavesNoConflictAndALiveOneIsReportedOnce) {
  const auto put = [&](char id, int address, core::TaskState state) {
    agent::TaskRecord record;
    record.task = task(id, {on('a', {fmt::format("10.0.1.{}/24", address)})});
    record.task.status.state = core::TaskState::Running;
    record.status.state = state;
    run(db->put(record));
  };
  const auto claims = [&] {
    return capture.count({.level = Level::warn,
                          .message = "two local tasks claim one address; DNS scoping keeps the "
                                     "first and ignores the second"});
  };
  const auto holder = [&](int address) {
    const auto scope = manager->dns().scopes().scope_for(
        *vorn::overlay::dns::parse_ip_address(fmt::format("10.0.1.{}", address)));
    return scope ? scope->task_id : core::Id();
  };
  const char old_tasks[] = {'e', 'f', 'g', 'h'}, new_tasks[] = {'q', 'r', 's', 't'};
  for (int i = 0; i < 4; ++i) put(old_tasks[i], 20 + i, core::TaskState::Running);
  run(manager->dns().rebuild_dns_tables(*db));
  for (int i = 0; i < 4; ++i) {
    put(old_tasks[i], 20 + i, core::TaskState::Shutdown);
    put(new_tasks[i], 20 + i, core::TaskState::Running);
    for (int pass = 0; pass < 10; ++pass) run(manager->dns().rebuild_dns_tables(*db));
  }
  EXPECT_EQ(claims(), 0U);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(holder(20 + i), t::id_of(new_tasks[i])) << i;
  put('u', 23, core::TaskState::Starting);
  for (int pass = 0; pass < 60; ++pass) run(manager->dns().rebuild_dns_tables(*db));
  EXPECT_EQ(claims(), 1U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .fields = {{"address", "10.0.1.23"},
                                      {"holder", t::id_of('t').str()},
                                      {"other", t::id_of('u').str()}}}),
            1U);
}

TEST_F(DnsFeed, AnUnreadableTaskDbLeavesBothTablesAsTheyWere) {
  run(manager->dns().rebuild_dns_tables(*db));
  ASSERT_TRUE(manager->dns().endpoints().contains(t::id_of('a'), "web"));
  run(t::forget_network(*manager, t::id_of('a')));
  std::filesystem::remove_all(db->dir());
  std::ofstream(db->dir()) << "not a directory";
  run(manager->dns().rebuild_dns_tables(*db));
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "cannot read the local task db for the DNS scope table"}),
            1U);
  EXPECT_TRUE(manager->dns().endpoints().contains(t::id_of('a'), "web"));
  EXPECT_EQ(rebuilds(), 1U);
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
