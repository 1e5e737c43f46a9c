// The sweep and a network's teardown on the hostsim stand-ins (state mode), through a real
// network manager.
#include <gtest/gtest.h>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-net/manager.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace t = testing;

// Fixture that lays out interfaces with the simulated ifconfig and fills the manager's records
// separately, so a test can make the two disagree and watch what the sweep does about it.
struct SweepStandIn : hostsim::testing::SimRootFixture {
  void SetUp() override {
    SimRootFixture::SetUp();
    // Made first because the overlay manager takes it as an argument. Its state lives under the
    // simulation root, apart from the host's own.
    network_manager = t::stand_in_network_manager(VORN_TEST_TOOL_PREFIX, sim / "state" / "net");
    manager = t::test_manager(io.get_executor(), OverlayTools::system("vorn"),
                              "/usr/local/sbin/vornd", network_manager);
  }
  // A failed ASSERT returns from this helper alone. The test is marked as failed but carries on
  // with its next step.
  void ifc(std::vector<std::string> args) {
    const auto out = tool("/sbin/ifconfig", args);
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // A vxlan clone, renamed and described unless those are empty; the clone's name.
  std::string vtep(const std::string& name, int vni, const std::string& descr) {
    const auto out =
        tool("/sbin/ifconfig", {"vxlan", "create", "vxlanid", std::to_string(vni), "vxlanlocal",
                                "192.0.2.10", "vxlanremote", "192.0.2.254", "-vxlanlearn"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // The create command prints the name of the new clone, so the first line of its output is the
    // interface to rename and describe.
    std::string iface = out.out.substr(0, out.out.find('\n'));
    if (!name.empty()) {
      ifc({iface, "name", name});
      // From here on the old clone name no longer exists, so the description below has to be set
      // through the new one.
      iface = name;
    }
    if (!descr.empty()) ifc({iface, "description", descr});
    return iface;
  }
  // Network net1's bridge with its VTEP and one epair per task.
  void segment(const std::vector<std::string>& tasks) {
    // The bridge has to exist before the VTEP and the epairs can be added to it as members.
    ifc({"bridge", "create", "name", "vorn-br4096"});
    ifc({"vorn-br4096", "group", "vorn"});
    ifc({"vorn-br4096", "description", "vorn:overlay:net1"});
    vtep("vorn-vx4096", 4096, "vorn:vxlan:net1");
    ifc({"vorn-br4096", "addm", "vorn-vx4096"});
    // The loop index doubles as the epair's unit number, so this expects that no epair was created
    // before: tasks t1 and t2 get epair0 and epair1.
    for (std::size_t n = 0; n < tasks.size(); ++n) epair(n, tasks[n]);
  }
  // The names are built from n and not read from the create output, so n must be the unit that the
  // next create hands out.
  void epair(std::size_t n, const std::string& task) {
    ifc({"epair", "create"});
    const std::string a = fmt::format("epair{}a", n), b = fmt::format("epair{}b", n);
    // Both ends carry the network and the task's padded id, the same id that record() stores, so
    // the sweep can match the pair to its record.
    ifc({a, "description", "vorn:overlay:net1:" + task_id(task)});
    ifc({b, "description", "vorn:overlay:net1:" + task_id(task)});
    ifc({a, "group", "vorn"});
    ifc({"vorn-br4096", "addm", a});
  }
  bool exists(const std::string& name) { return tool("/sbin/ifconfig", {name}).exit_code == 0; }
  // Writes the manager's records and creates no interface. Each task gets the same epair names and
  // address, which does not disturb the sweep: it builds its wanted set from network names and
  // task ids.
  void record(char id, const char* name, const std::vector<std::string>& tasks = {}) {
    NetworkState state(t::overlay_network(id, name, false, 4789));
    for (const auto& task : tasks) {
      state.attached.emplace(core::Id::checked(task_id(task)),
                             Attached{"J", {"epair0a", "epair0b"}, t::ip("10.0.9.5")});
    }
    run(t::seed_network(*manager, std::move(state)));
  }
  // Pads a short name with x to 25 characters, so that t1 becomes t1 followed by 23 x's. The name
  // must not be longer than 25, because the subtraction is unsigned.
  static std::string task_id(const std::string& task) {
    return task + std::string(25 - task.size(), 'x');
  }

  // Constructed with the fixture, before SetUp runs, so it also captures what the managers log
  // while they are being made.
  logging::ScopedCapture capture;
  std::shared_ptr<net::NetworkManager> network_manager;
  std::shared_ptr<OverlayManager> manager;
};

TEST_F(SweepStandIn, UnrecordedVtepsGoInNameOrderAndNoOtherIsTouched) {
  record('n', "net1");  // recorded without tasks: its VTEP stays
  vtep("vorn-vx4200", 4200, "vorn:vxlan:gone");
  vtep("vorn-vx4100", 4100, "vorn:vxlan:gone");
  vtep("vorn-vx10000", 10000, "vorn:vxlan:gone");
  vtep("vorn-vx4096", 4096, "vorn:vxlan:net1");
  // A Vorn marker of the bridge and epair kind on a vxlan interface: no network can be read from
  // it, so the sweep warns and leaves it.
  vtep("vorn-vx6", 6, "vorn:overlay:net1");
  vtep("vorn-vx7", 7, "other:vxlan:net1");
  // The marker has the right prefix but no name after it. It still counts as attributed, to a
  // network that is not in the records, so this VTEP is destroyed.
  vtep("vorn-vx8", 8, "vorn:vxlan:");
  const std::string clone = vtep("", 9, "");
  const node::OverlaySweepReport report = run(manager->programming().sweep());
  EXPECT_EQ(report.destroyed_vteps,
            (std::vector<std::string>{"vorn-vx10000", "vorn-vx4100", "vorn-vx4200", "vorn-vx8"}));
  for (const char* kept : {"vorn-vx4096", "vorn-vx6", "vorn-vx7"})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_TRUE(exists(clone));
  // Three and not four: vorn-vx8 is destroyed with the same message, but its network field is not
  // "gone".
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .target = "vornd::overlay",
                           .message = "destroyed the VTEP of an overlay network with no local task",
                           .fields = {{"network", "gone"}}}),
            3U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "vxlan interface carries a Vorn marker this version cannot "
                                      "attribute to a network; leaving it alone",
                           .fields = {{"iface", "vorn-vx6"}, {"descr", "vorn:overlay:net1"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "vxlan interface described by someone else; left alone",
                           .fields = {{"iface", "vorn-vx7"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "vxlan interface with no description: not Vorn's, or an "
                                      "un-renamed clone from an interrupted create",
                           .fields = {{"iface", clone}}}),
            1U);
}

// The state lock is held for the whole sweep: an attachment recorded meanwhile waits for its end,
// so its fresh epair is not destroyed under its record.
TEST_F(SweepStandIn, AnEpairRecordedWhileASweepRunsSurvivesIt) {
  record('n', "net1", {"t1"});
  segment({"t1"});
  bool recorded = false;
  // Takes the same lock as the sweep and makes both the epair and its record while holding it, so
  // the sweep sees neither or both. The named lambda outlives the coroutine, which reaches the
  // test's locals through its captures.
  const auto attach = [&]() -> boost::asio::awaitable<void> {
    auto held = co_await manager->records().lock();
    epair(1, "t2");
    manager->records()
        .get(held)
        .networks.at(t::id_of('n'))
        .attached.emplace(core::Id::checked(task_id("t2")),
                          Attached{"K", {"epair1a", "epair1b"}, t::ip("10.0.9.6")});
    recorded = true;
  };
  // Spawned ahead of attach, so that the sweep is the first to ask for the lock.
  auto swept = boost::asio::co_spawn(io, manager->programming().sweep(), boost::asio::use_future);
  auto attached = boost::asio::co_spawn(io, attach(), boost::asio::use_future);
  // The earlier run may have left the context stopped, and a stopped context runs no handlers
  // until it is restarted.
  io.restart();
  // The futures are polled with a zero timeout because this thread also drives the context: a
  // blocking get() here would wait for work that nobody runs.
  while (swept.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         attached.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A return of 0 means the context has stopped for want of ready work. Without the restart,
    // later calls would return at once and a completion that arrives afterwards would not be run.
    if (io.run_one() == 0) io.restart();
  }
  const node::OverlaySweepReport report = swept.get();
  attached.get();
  EXPECT_TRUE(recorded);
  EXPECT_TRUE(report.destroyed_epairs.empty()) << sweep_summary(report);
  EXPECT_TRUE(exists("epair1a"));
  EXPECT_TRUE(exists("epair0a"));
}

TEST_F(SweepStandIn, TeardownWarnsOfAttachedTasksAndSweepsTheirSegment) {
  // Unknown to the manager: the DEBUG alone, nothing run.
  run(manager->remove_network(t::id_of('u')));
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "no overlay state for this network on this node"}),
            1U);
  EXPECT_FALSE(capture.contains({.message = "overlay sweep complete"}));

  record('n', "net1", {"t1", "t2"});
  segment({"t1", "t2"});
  run(manager->remove_network(t::id_of('n')));
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "tearing down an overlay segment that still records local "
                                      "attachments: their epairs go with the bridge",
                           .fields = {{"network", "net1"}, {"tasks", "2"}}}),
            1U);
  // The report field is the text of sweep_summary. Two tasks give 2 epairs although four
  // interfaces existed, since a pair is counted once.
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "overlay torn down",
                           .fields = {{"network", "net1"},
                                      {"report",
                                       "destroyed 2 epair(s), 1 bridge(s), 1 vtep(s); adopted 0 "
                                       "epair(s), 0 bridge(s)"}}}),
            1U);
  for (const char* gone : {"vorn-br4096", "vorn-vx4096", "epair0a", "epair1a"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  // The lambda is a temporary, but it lives until the end of the full expression, and run()
  // finishes the coroutine within it, so the captures stay valid.
  run([&]() -> boost::asio::awaitable<void> {
    auto held = co_await manager->records().lock();
    EXPECT_TRUE(manager->records().get(held).networks.empty());
  }());
}

// Uses no simulated tools: the manager has no network manager, so sweep() throws its Net error
// before it looks at a single interface.
TEST(Teardown, AFailedSweepStillDropsTheDnsRecordsAndIsLoggedByTheHook) {
  logging::ScopedCapture capture;
  boost::asio::io_context io;
  auto manager = t::test_manager(io.get_executor(), OverlayTools::system("vorn"));  // no net
  const auto net1 = t::id_of('n');
  vorn::testing::run_until_done(
      io, t::seed_network(*manager, NetworkState(t::overlay_network('n', "net1", false, 4789))));
  vorn::overlay::dns::EndpointTable table =
      manager->dns().endpoints();  // a handle on the manager's table
  table.update({{net1,
                 "web",
                 "web.1",
                 {boost::asio::ip::make_address("10.0.9.5")},
                 {},
                 core::TaskState::Running}});
  // Shows that the name was there to begin with, so that its absence after the hook means
  // something.
  ASSERT_TRUE(manager->dns().endpoints().contains(net1, "web"));
  // Returns normally although the teardown fails inside. The failure shows up as the error line
  // checked below.
  vorn::testing::run_until_done(io, manager->on_network_removed(net1));
  EXPECT_FALSE(manager->dns().endpoints().contains(net1, "web"));
  EXPECT_EQ(capture.count({.level = Level::error,
                           .target = "vornd::overlay",
                           .message = "cannot tear down this node's segment of an overlay network; "
                                      "the next startup sweep will",
                           .fields = {{"network_id", net1.str()}}}),
            1U);
  EXPECT_TRUE(manager->dns().feed().try_take());  // the hook notified the endpoint feed
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
