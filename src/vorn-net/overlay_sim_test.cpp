/*
 * Drives the network manager's overlay calls against a simulated host and checks the commands they
 * ran, the interfaces they left, and the errors and log messages they produced. The base fixture
 * opens the manager and offers the helpers; one derived fixture adds a finished segment to attach
 * to, the other a mix of marked and unmarked interfaces to sweep. The helpers act on the host
 * behind the manager's back, to prepare it, make it drift or plant a fault in one of its tools.
 * Tests that compare commands empty the command log first, so that only the call under test shows.
 * Each test is run in a state mode and a real mode, and the real one is skipped without root.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tools/hostsim/testing/net_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {
namespace {

using hostsim::testing::NetMode;
using logging::Level;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
core::Ipv4Addr os_ip(const char* text) { return *core::Ipv4Addr::parse(text); }

// The manager over the stand-ins with one VTEP of network blue and one vnet jail J.
struct OverlaySim : hostsim::testing::NetRootFixture {
  std::shared_ptr<NetworkManager> m;
  // The gateway is .2 because .1 of an overlay subnet is reserved and belongs to no node.
  OverlaySegment blue{
      "blue", "vorn-br42", "vorn-vx42", *core::Ipv4Cidr::parse("10.0.9.0/24"), os_ip("10.0.9.2"),
      1450};

  void SetUp() override {
    // The skip returns from this function only, before the manager is opened. A derived SetUp must
    // therefore test IsSkipped() before it uses m.
    if (real() && ::geteuid() != 0) GTEST_SKIP() << "real mode needs root";
    NetRootFixture::SetUp();
    const std::string prefix = VORN_TEST_TOOL_PREFIX;
    // With pf disabled the expected command lists below hold no pfctl line, although attach goes
    // through its port filter step and ensure through its isolation step. The pool is apart from
    // the subnets the overlay tests use.
    NetworkManagerConfig cfg{.network_name = "vorn",
                             .bridge = "vorn0",
                             .group = "vorn",
                             .ipam_dir = sim / "state" / "net",
                             .egress_if = std::nullopt,
                             .pf_mode = PfMode::Disabled,
                             .pool = *parse_subnet("10.88.0.0/16")};
    m = NetworkManager::open_with(std::move(cfg), Ifconfig(prefix + "/sbin/ifconfig", runner()),
                                  Route(prefix + "/sbin/route", runner()),
                                  PfCtl(prefix + "/sbin/pfctl", runner()));
    add_jail("J", 1);
  }
  // An ASSERT needs a function returning void, and a failure leaves only this helper: the test is
  // marked failed but goes on.
  void ifc(std::vector<std::string> args) {
    const auto out = net_tool("/sbin/ifconfig", args);
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // Ignores the exit code; where absence is the question, the tests look at the exit code of
  // net_tool instead.
  std::string ifc_out(std::vector<std::string> args) {
    return net_tool("/sbin/ifconfig", std::move(args)).out;
  }
  // A VTEP as the overlay manager leaves it: renamed clone, MTU, marker, up.
  void make_vtep(const std::string& name, int vni, const std::string& descr,
                 std::uint32_t mtu = 1450) {
    const auto out =
        net_tool("/sbin/ifconfig", {"vxlan", "create", "vxlanid", std::to_string(vni), "vxlanlocal",
                                    "10.1.0.1", "vxlanremote", "10.1.0.254", "-vxlanlearn"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    std::string clone = out.out;
    // The tool prints the new clone's name with a newline, which has to go before the name can be
    // used as an argument.
    clone.pop_back();
    ifc({clone, "name", name});
    // An MTU of 0 leaves the one the interface was created with, and an empty description leaves
    // it without a marker.
    if (mtu != 0) ifc({name, "mtu", std::to_string(mtu)});
    if (!descr.empty()) ifc({name, "description", descr});
    // Succeeds even for a VTEP the driver refuses; the refusal shows only as a missing RUNNING
    // flag.
    ifc({name, "up"});
  }
  // Reads and empties the log in one go, so each call returns what ran since the call before.
  // Calling it for its side effect alone sets the starting point of a comparison.
  std::string log() {
    auto out = ctl({"log"});
    EXPECT_EQ(ctl({"log", "--clear"}).exit_code, 0);
    return out.out;
  }
  // Puts the fixed words in front, so callers pass only the options, as in --args "epair0b ether"
  // --times 1 --exit 0. It reaches ifconfig only; a route fault goes through ctl directly.
  void fault(std::vector<std::string> args) {
    args.insert(args.begin(), {"fault", "add", "ifconfig"});
    ASSERT_EQ(ctl(args).exit_code, 0);
  }
  // The bridge's name (the result itself has no empty value for a future to hold).
  boost::asio::awaitable<std::string> ensured(const OverlaySegment& s) {
    co_return (co_await m->ensure_overlay_segment(s)).bridge;
  }
  std::string ensure(const OverlaySegment& s) { return run(ensured(s)); }
  // For runs that are expected to fail; it hands back the error so the test can look at its kind
  // and text.
  NetError ensure_error(const OverlaySegment& s) { return error_of<NetError>(ensured(s)); }
  std::size_t log_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_P(OverlaySim, TheFirstRunBuildsTheBridgeAndASteadyRunOnlyLooks) {
  make_vtep("vorn-vx42", 42, "vorn:vxlan:blue");
  log();
  // The read of vorn-br42 finds nothing, so the bridge is created, grouped and described. It has
  // no addresses to keep, so the gateway is set with a plain inet, and its MAC ends in 0a:00:09:02
  // for 10.0.9.2. The last two reads are the final checks of bridge and VTEP.
  EXPECT_EQ(ensure(blue), "vorn-br42");
  EXPECT_EQ(log(),
            "/sbin/ifconfig vorn-vx42\n"
            "/sbin/ifconfig vorn-br42\n"
            "/sbin/ifconfig bridge create name vorn-br42\n"
            "/sbin/ifconfig vorn-br42 group vorn\n"
            "/sbin/ifconfig vorn-br42 description vorn:overlay:blue\n"
            "/sbin/ifconfig vorn-br42 addm vorn-vx42\n"
            "/sbin/ifconfig vorn-br42 mtu 1450\n"
            "/sbin/ifconfig vorn-br42\n"
            "/sbin/ifconfig vorn-br42 inet 10.0.9.2/24\n"
            "/sbin/ifconfig vorn-br42 ether 02:42:0a:00:09:02\n"
            "/sbin/ifconfig vorn-br42 up\n"
            "/sbin/ifconfig vorn-br42\n"
            "/sbin/ifconfig vorn-vx42\n");
  // Starts after the first run, so the counts below belong to the steady run alone.
  logging::ScopedCapture capture;
  ensure(blue);
  // Only reads: the VTEP, the bridge, its addresses, and the two checks.
  EXPECT_EQ(log(),
            "/sbin/ifconfig vorn-vx42\n"
            "/sbin/ifconfig vorn-br42\n"
            "/sbin/ifconfig vorn-br42\n"
            "/sbin/ifconfig vorn-br42\n"
            "/sbin/ifconfig vorn-vx42\n");
  // Logged only on the path that finds an existing bridge, so it shows that the second run created
  // nothing.
  EXPECT_EQ(capture.count({.level = Level::debug, .message = "adopted existing overlay bridge"}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::info, .message = "overlay segment ensured"}), 1U);
}

// What drifted on an adopted bridge is set again, and only that.
TEST_P(OverlaySim, ADriftedBridgeGetsBackItsMemberMtuAndUpState) {
  make_vtep("vorn-vx42", 42, "vorn:vxlan:blue");
  ensure(blue);
  // The first list is handed to ifconfig to cause the drift.
  struct Drift {
    std::vector<std::string> undo;
    std::vector<std::string> redone;  // the changing commands of the next run
  };
  // The lost member costs two commands: adding a member makes the run write the MTU again, even
  // though the bridge may still show 1450.
  const std::vector<Drift> drifts{
      {{"vorn-br42", "down"}, {"/sbin/ifconfig vorn-br42 up"}},
      {{"vorn-br42", "mtu", "1400"}, {"/sbin/ifconfig vorn-br42 mtu 1450"}},
      {{"vorn-br42", "deletem", "vorn-vx42"},
       {"/sbin/ifconfig vorn-br42 addm vorn-vx42", "/sbin/ifconfig vorn-br42 mtu 1450"}},
  };
  // The rows share one bridge, and the ensure of each row repairs it for the next.
  for (const auto& drift : drifts) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(drift.undo, " ")));
    ifc(drift.undo);
    log();
    ensure(blue);
    std::vector<std::string> changes;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      // Tells changes from reads by counting spaces: "/sbin/ifconfig vorn-br42" has one and is a
      // read, "/sbin/ifconfig vorn-br42 up" has two and is a change.
      if (std::count(line.begin(), line.end(), ' ') > 1) changes.push_back(line);
    }
    EXPECT_EQ(changes, drift.redone);
    const std::string shown = ifc_out({"vorn-br42"});
    EXPECT_NE(shown.find("mtu 1450"), std::string::npos) << shown;
    EXPECT_NE(shown.find("member: vorn-vx42"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<UP,"), std::string::npos) << shown;
  }
}

TEST_P(OverlaySim, AddressesOfTheSubnetThatAreNotTheGatewayGoAndOthersStay) {
  make_vtep("vorn-vx42", 42, "vorn:vxlan:blue");
  // Made with the marker but without the group, so the run adopts this bridge and has to add the
  // group, which the last check looks for.
  ifc({"bridge", "create", "name", "vorn-br42"});
  ifc({"vorn-br42", "description", "vorn:overlay:blue"});
  ifc({"vorn-br42", "inet", "10.0.9.1/24"});
  ifc({"vorn-br42", "inet", "10.0.9.7/24", "alias"});
  ifc({"vorn-br42", "inet", "192.168.1.5/24", "alias"});
  // FreeBSD removes one address alone; Linux, unless told, takes a primary's secondaries with it.
  if (real()) {
    ASSERT_EQ(
        inside({"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/vorn-br42/promote_secondaries"})
            .exit_code,
        0);
  }
  logging::ScopedCapture capture;
  ensure(blue);
  EXPECT_EQ(
      capture.count({.level = Level::warn,
                     .message_contains = "overlay bridge carries an address of this network"}),
      2U);
  const std::string shown = ifc_out({"vorn-br42"});
  EXPECT_NE(shown.find("inet 192.168.1.5 "), std::string::npos) << shown;
  EXPECT_NE(shown.find("inet 10.0.9.2 "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("inet 10.0.9.1 "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("inet 10.0.9.7 "), std::string::npos) << shown;
  EXPECT_NE(shown.find("groups: bridge vorn"), std::string::npos) << shown;
}

TEST_P(OverlaySim, TheVtepOfAnotherNetworkStopsTheRunBeforeTheBridge) {
  // The name is the one blue expects, so only the marker tells that the VTEP belongs to red.
  make_vtep("vorn-vx42", 42, "vorn:vxlan:red");
  const NetError e = ensure_error(blue);
  ASSERT_EQ(e.kind(), NetError::Kind::Overlay);
  EXPECT_EQ(e.overlay()->kind(), OverlayError::Kind::VtepBelongsToAnotherNetwork);
  // Exit code 1 means there is no such interface: the VTEP's identity is checked before the bridge
  // is touched.
  EXPECT_EQ(net_tool("/sbin/ifconfig", {"vorn-br42"}).exit_code, 1);
  // Removing the description turns the refusal into a warning. A VTEP without a marker is
  // accepted, one marked for another network is not.
  ifc({"vorn-vx42", "description", ""});
  logging::ScopedCapture capture;
  ensure(blue);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "VTEP carries no ownership marker; Vorn's own VTEPs are "
                                      "described '<group>:vxlan:<network>'"}),
            1U);
}

TEST_P(OverlaySim, AMissingOrRefusedVtepStopsTheRun) {
  // No VTEP has been made yet, so the first lookup already ends the run.
  EXPECT_EQ(ensure_error(blue).overlay()->kind(), OverlayError::Kind::VtepMissing);
  make_vtep("vorn-vx42", 42, "vorn:vxlan:blue");
  make_vtep("vorn-vx43", 42, "vorn:vxlan:blue", 0);  // same VNI and port: refused when up
  OverlaySegment second = blue;
  second.vtep = "vorn-vx43";
  const NetError e = ensure_error(second);
  ASSERT_EQ(e.kind(), NetError::Kind::Overlay);
  EXPECT_EQ(e.overlay()->kind(), OverlayError::Kind::VtepUnhealthy);
  // The flags list UP but not RUNNING, which is why the health check cannot rely on UP alone.
  EXPECT_NE(e.message().find("(flags=8803<UP,BROADCAST,SIMPLEX,MULTICAST>)"), std::string::npos)
      << e.message();
}

TEST_P(OverlaySim, AVtepWithAWrongMtuFailsOnlyAfterTheBridgeIsComplete) {
  make_vtep("vorn-vx42", 42, "vorn:vxlan:blue", 1450);
  // The kernel reports the VTEP with another MTU than it was given.
  fault({"--args", "ifconfig vorn-vx42", "--times", "2", "--exit", "0", "--stdout",
         "vorn-vx42: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
         "\tdescription: vorn:vxlan:blue\n"});
  const NetError e = ensure_error(blue);
  ASSERT_EQ(e.kind(), NetError::Kind::Overlay);
  EXPECT_EQ(e.overlay()->kind(), OverlayError::Kind::MtuMismatch);
  EXPECT_EQ(e.overlay()->iface(), "vorn-vx42");
  // Read after the failure: a failed ensure does not take back what it built, so a later run can
  // adopt the bridge.
  const std::string bridge = ifc_out({"vorn-br42"});
  EXPECT_NE(bridge.find("inet 10.0.9.2 "), std::string::npos);
  EXPECT_NE(bridge.find("member: vorn-vx42"), std::string::npos);
  EXPECT_NE(bridge.find("UP"), std::string::npos);
}

// Adds a finished bridge for network blue with VNI 1, so that a test can attach a task at once.
struct OverlayAttachSim : OverlaySim {
  OverlaySegment seg{
      "blue", "vorn-br1", "vorn-vx1", *core::Ipv4Cidr::parse("10.0.1.0/24"), os_ip("10.0.1.2"),
      1450};
  void SetUp() override {
    OverlaySim::SetUp();
    // The skip in the base SetUp does not end this one, and m is null in that case.
    if (IsSkipped()) return;
    make_vtep("vorn-vx1", 1, "vorn:vxlan:blue");
    ensure(seg);
    log();
  }
  OverlayEpair attach() {
    // The coroutine keeps references to its arguments. The temporary attachment outlives it only
    // because run finishes within the same expression.
    return run(m->attach_task_overlay(seg, OverlayAttach::make("t1", "J", os_ip("10.0.1.5"))));
  }
};

TEST_P(OverlayAttachSim, AttachRunsSixteenCommandsAndDetachIsRepeatable) {
  const OverlayEpair epair = attach();
  // The names hold because this is the first epair on a fresh host.
  EXPECT_EQ(epair, (OverlayEpair{"blue", "epair0a", "epair0b", os_ip("10.0.1.5"), 1450,
                                 core::derived_mac(os_ip("10.0.1.5"))}));
  // The order matters as much as the commands: both MTUs come before addm, the host end is read
  // back before the b end moves, and everything after vnet J names the jail. No route command
  // appears, since a default route was not asked for.
  EXPECT_EQ(log(),
            "/sbin/ifconfig epair create\n"
            "/sbin/ifconfig epair0a description vorn:overlay:blue:t1\n"
            "/sbin/ifconfig epair0a group vorn\n"
            "/sbin/ifconfig epair0b description vorn:overlay:blue:t1\n"
            "/sbin/ifconfig epair0b ether 02:42:0a:00:01:05\n"
            "/sbin/ifconfig epair0a mtu 1450\n"
            "/sbin/ifconfig epair0b mtu 1450\n"
            "/sbin/ifconfig vorn-br1 addm epair0a\n"
            "/sbin/ifconfig epair0a up\n"
            "/sbin/ifconfig epair0a\n"
            "/sbin/ifconfig epair0b vnet J\n"
            "/sbin/ifconfig -j J epair0b inet 10.0.1.5/24\n"
            "/sbin/ifconfig -j J epair0b mtu 1450\n"
            "/sbin/ifconfig -j J epair0b up\n"
            "/sbin/ifconfig -j J lo0 up\n"
            "/sbin/ifconfig -j J epair0b\n");
  const std::string inside = ifc_out({"-j", "J", "epair0b"});
  EXPECT_NE(inside.find("ether 02:42:0a:00:01:05"), std::string::npos) << inside;
  EXPECT_NE(inside.find("inet 10.0.1.5 "), std::string::npos) << inside;
  logging::ScopedCapture capture;
  run(m->detach_task_overlay("t1", epair));
  EXPECT_EQ(capture.count({.message = "destroyed overlay task epair"}), 1U);
  // The a end is gone now, so this call tries the b end, finds it gone too and still returns
  // normally.
  run(m->detach_task_overlay("t1", epair));
  EXPECT_EQ(capture.count({.message = "overlay task epair a end already gone",
                           .fields = {{"destroyed_b", "false"}}}),
            1U);
}

TEST_P(OverlayAttachSim, AFailureAtEachRowNamesItsStepAndRollsBack) {
  // Each row names a fragment of one command and the step that must be reported when it fails.
  // "epair0b mtu" would also fit the command inside the jail, but the fault fires once and the
  // host-side command comes first; the row with J in front aims at the later one.
  const std::pair<const char*, AttachStep> rows[] = {
      {"epair create", AttachStep::CreateEpair},
      {"epair0a description", AttachStep::TagInterfaces},
      {"epair0a group", AttachStep::TagInterfaces},
      {"epair0b description", AttachStep::TagInterfaces},
      {"epair0b ether", AttachStep::SetMac},
      {"epair0a mtu", AttachStep::SetMtu},
      {"epair0b mtu", AttachStep::SetMtu},
      {"addm epair0a", AttachStep::JoinBridge},
      {"epair0a up", AttachStep::HostSideUp},
      {"epair0b vnet", AttachStep::MoveToJail},
      {"J epair0b inet", AttachStep::AssignAddress},
      {"J epair0b mtu", AttachStep::SetMtu},
      {"J epair0b up", AttachStep::BringUp},
      {"J lo0 up", AttachStep::BringUp},
  };
  // Each round relies on the rollback of the one before: only when epair0 is really gone does the
  // next attach get the same names and match its pattern.
  for (const auto& [pattern, step] : rows) {
    fault({"--args", pattern, "--times", "1", "--exit", "1", "--stderr", "boom\n"});
    const NetError e = error_of<NetError>(
        m->attach_task_overlay(seg, OverlayAttach::make("t1", "J", os_ip("10.0.1.5"))));
    ASSERT_EQ(e.kind(), NetError::Kind::Attach) << pattern;
    EXPECT_EQ(e.step(), step) << pattern;
    EXPECT_TRUE(e.rolled_back()) << pattern;
    EXPECT_EQ(net_tool("/sbin/ifconfig", {"epair0a"}).exit_code, 1) << pattern;
    const std::string commands = log();
    // Ties the two facts together: a destroy must appear in the log for every row except the
    // failed creation, where there is nothing to destroy.
    EXPECT_EQ(commands.find("destroy") == std::string::npos, step == AttachStep::CreateEpair)
        << commands;
  }
}

TEST_P(OverlayAttachSim, AKernelThatIgnoresTheMacFailsTheJailCheck) {
  // Exit code 0 without doing the work: ifconfig reports success, but the interface keeps its old
  // MAC.
  fault({"--args", "epair0b ether", "--times", "1", "--exit", "0"});
  const NetError e = error_of<NetError>(
      m->attach_task_overlay(seg, OverlayAttach::make("t1", "J", os_ip("10.0.1.5"))));
  ASSERT_EQ(e.kind(), NetError::Kind::Attach);
  // The host-side check does not look at the MAC, so this is the later of the two verifications,
  // the one in the jail.
  EXPECT_EQ(e.step(), AttachStep::Verify);
  // The outer error names the step, and its source holds the overlay error with the actual
  // mismatch.
  ASSERT_TRUE(e.source() && e.source()->overlay());
  EXPECT_EQ(e.source()->overlay()->kind(), OverlayError::Kind::MacMismatch);
  EXPECT_NE(e.message().find("interface 'epair0b' in jail 'J' has ether "), std::string::npos)
      << e.message();
  EXPECT_TRUE(e.rolled_back());
}

TEST_P(OverlayAttachSim, TheDefaultRouteIsAStepOfItsOwnWhenAsked) {
  OverlayAttach routed = OverlayAttach::make("t1", "J", os_ip("10.0.1.5"));
  routed.default_route = true;
  const OverlayEpair epair = run(m->attach_task_overlay(seg, routed));
  // The route points at this node's own gateway address on the segment, not at the reserved .1.
  EXPECT_NE(log().find("/sbin/route -j J add default 10.0.1.2\n"), std::string::npos);
  // Clears the first attachment, so the failing one below starts from the same state.
  run(m->detach_task_overlay("t1", epair));
  ASSERT_EQ(ctl({"fault", "add", "route", "--args", "add default", "--times", "1", "--exit", "1",
                 "--stderr", "route: writing to routing socket: Network is unreachable\n"})
                .exit_code,
            0);
  const NetError e = error_of<NetError>(m->attach_task_overlay(seg, routed));
  ASSERT_EQ(e.kind(), NetError::Kind::Attach);
  EXPECT_EQ(e.step(), AttachStep::DefaultRoute);
  ASSERT_TRUE(e.source());
  EXPECT_EQ(e.source()->kind(), NetError::Kind::Route);
}

TEST_P(OverlayAttachSim, ARollbackThatCannotDestroyTheHostEndSaysSo) {
  // Two faults are needed: this one makes the attach fail, the next one makes its rollback fail.
  fault({"--args", "J epair0b inet", "--times", "1", "--exit", "1", "--stderr", "boom\n"});
  fault({"--args", "epair0a destroy", "--times", "1", "--exit", "2", "--stderr", "busy\n"});
  logging::ScopedCapture capture;
  const NetError e = error_of<NetError>(
      m->attach_task_overlay(seg, OverlayAttach::make("t1", "J", os_ip("10.0.1.5"))));
  // The step is still that of the first failure; the failed rollback shows only in the flag and in
  // the log.
  EXPECT_EQ(e.step(), AttachStep::AssignAddress);
  EXPECT_FALSE(e.rolled_back());
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message = "rollback: failed to destroy epair a end",
                           .fields = {{"iface", "epair0a"}}}),
            1U);
  // After a failed destroy of the a end the rollback gives up, so the b end is neither tried nor
  // logged.
  EXPECT_EQ(capture.count({.message = "rollback: failed to destroy epair b end"}), 0U);
  EXPECT_EQ(log().find("epair0b destroy"), std::string::npos);
}

struct OverlaySweepSim : OverlaySim {
  void SetUp() override {
    OverlaySim::SetUp();
    if (IsSkipped()) return;
    // Network blue: its bridge, VTEP, two task epairs and a member added by hand; network red:
    // a bridge alone; the node-local bridge and one of its task epairs.
    make_vtep("vorn-vx1", 1, "vorn:vxlan:blue");
    bridge("vorn-br1", "vorn:overlay:blue");
    ifc({"vorn-br1", "addm", "vorn-vx1"});
    // The number must match the order of creation, because the host hands out the names. A new
    // epair call therefore belongs after the existing ones, with the next number.
    epair(0, "vorn:overlay:blue:t1", "vorn-br1");
    epair(1, "vorn:overlay:blue:t2", "vorn-br1");
    // Without a marker or group nothing ties this epair to Vorn, though it sits on an overlay
    // bridge.
    epair(2, "", "vorn-br1");
    bridge("vorn-br2", "vorn:overlay:red");
    bridge("vorn0", "vorn:network:vorn");
    // This marker has no overlay part, so an overlay sweep must leave the epair alone.
    epair(3, "vorn:t9", "vorn0");
    log();
  }
  void bridge(const std::string& name, const std::string& descr) {
    ifc({"bridge", "create", "name", name});
    ifc({name, "group", "vorn"});
    ifc({name, "description", descr});
  }
  void epair(int n, const std::string& descr, const std::string& bridge) {
    ifc({"epair", "create"});
    const std::string a = fmt::format("epair{}a", n), b = fmt::format("epair{}b", n);
    if (!descr.empty()) {
      ifc({a, "description", descr});
      ifc({b, "description", descr});
      // As in a real attach, both ends are described but only the host end joins the group.
      ifc({a, "group", "vorn"});
    }
    ifc({bridge, "addm", a});
  }
  bool exists(const std::string& name) { return net_tool("/sbin/ifconfig", {name}).exit_code == 0; }
  OverlaySweep sweep(const OverlayWanted& wanted) { return run(m->sweep_overlay(wanted)); }
  // Expects exactly one summary message whose numbers equal the lengths of the returned lists.
  void expect_counts(const logging::ScopedCapture& capture, const OverlaySweep& s) {
    EXPECT_EQ(
        capture.count({.message = "overlay sweep complete",
                       .fields = {{"destroyed_epairs", std::to_string(s.destroyed_epairs.size())},
                                  {"destroyed_bridges", std::to_string(s.destroyed_bridges.size())},
                                  {"adopted_epairs", std::to_string(s.adopted_epairs.size())},
                                  {"adopted_bridges", std::to_string(s.adopted_bridges.size())},
                                  {"preserved_vteps", std::to_string(s.preserved_vteps.size())}}}),
        1U);
  }
};

TEST_P(OverlaySweepSim, NothingWantedTakesEveryOverlayEpairAndBridgeButNoVtep) {
  logging::ScopedCapture capture;
  const OverlaySweep s = sweep({});
  // Only the a ends are listed, since each b end disappears with its partner. The lists are, in
  // order, destroyed epairs and bridges, adopted epairs and bridges, and preserved VTEPs.
  EXPECT_EQ(s,
            (OverlaySweep{{"epair0a", "epair1a"}, {"vorn-br1", "vorn-br2"}, {}, {}, {"vorn-vx1"}}));
  expect_counts(capture, s);
  EXPECT_TRUE(exists("vorn-vx1"));
  // Both survivors were on bridges, but one has no marker and the other belongs to the node-local
  // network.
  EXPECT_TRUE(exists("epair2a"));
  EXPECT_TRUE(exists("vorn0"));
  EXPECT_TRUE(exists("epair3a"));
  EXPECT_EQ(capture.count({.message = "detached VTEP from the overlay bridge (not destroyed)",
                           .fields = {{"vtep", "vorn-vx1"}}}),
            1U);
  EXPECT_EQ(capture.count({.message = "leaving a bridge member Vorn does not own; it is only "
                                      "un-bridged",
                           .fields = {{"iface", "epair2a"}, {"kind", "None"}}}),
            1U);
  // Nothing is left to take the second time.
  const OverlaySweep again = sweep({});
  // The VTEP is reported again because the list tells what a sweep found and kept, not what it
  // changed.
  EXPECT_EQ(again, (OverlaySweep{{}, {}, {}, {}, {"vorn-vx1"}}));
}

TEST_P(OverlaySweepSim, AWantedNetworkWithoutTasksKeepsItsBridgeOnly) {
  logging::ScopedCapture capture;
  // Blue is wanted without tasks, so its bridge stays and both its epairs go. Green has no
  // interfaces here and leaves no trace in the result.
  const OverlaySweep s = sweep({{"blue", {}}, {"green", {"t1"}}});
  EXPECT_EQ(s,
            (OverlaySweep{{"epair0a", "epair1a"}, {"vorn-br2"}, {}, {"vorn-br1"}, {"vorn-vx1"}}));
  expect_counts(capture, s);
  const OverlaySweep kept = sweep({{"blue", {"t1"}}});
  // Wanting t1 now does not bring its epair back: a sweep keeps or destroys what exists and
  // creates nothing.
  EXPECT_TRUE(kept.adopted_epairs.empty());
}

TEST_P(OverlaySweepSim, AWantedTaskKeepsItsEpair) {
  const OverlaySweep s = sweep({{"blue", {"t2"}}});
  EXPECT_EQ(s.destroyed_epairs, std::vector<std::string>{"epair0a"});
  // Adoption lists both ends, because both still exist and carry the marker; the destroyed pair
  // above counts once, by its a end.
  EXPECT_EQ(s.adopted_epairs, (std::vector<std::string>{"epair1a", "epair1b"}));
  EXPECT_TRUE(exists("epair1a"));
}

TEST_P(OverlaySweepSim, TwoVtepsMarkedForOneNetworkDetachOnlyTheGreaterName) {
  // Another VNI but the same network in the marker, so two VTEPs claim blue.
  make_vtep("vorn-vx9", 9, "vorn:vxlan:blue");
  ifc({"vorn-vx1", "up"});
  ifc({"vorn-br1", "addm", "vorn-vx9"});
  logging::ScopedCapture capture;
  const OverlaySweep s = sweep({});
  // Both are kept as interfaces; the messages below differ only in what happened to their place on
  // the bridge.
  EXPECT_EQ(s.preserved_vteps, (std::vector<std::string>{"vorn-vx1", "vorn-vx9"}));
  EXPECT_EQ(capture.count({.message = "detached VTEP from the overlay bridge (not destroyed)",
                           .fields = {{"vtep", "vorn-vx9"}}}),
            1U);
  EXPECT_EQ(
      capture.count({.message = "leaving a VTEP bridged here: vorn-overlay owns its lifecycle",
                     .fields = {{"iface", "vorn-vx1"}, {"vtep_network", "blue"}}}),
      1U);
  EXPECT_TRUE(exists("vorn-vx1"));
  EXPECT_TRUE(exists("vorn-vx9"));
}

TEST_P(OverlaySweepSim, ABridgeReDescribedAfterTheListingIsNotOursAndKeepsItsMembers) {
  // The true state, which differs from what the fault below lets the first read see.
  ifc({"vorn-br2", "description", "hand made"});
  ifc({"epair", "create"});
  // The setup used epair0 to epair3, so the new pair is number 4.
  ifc({"vorn-br2", "addm", "epair4a"});
  // The listing still saw the marker.
  fault({"--args", "ifconfig vorn-br2", "--times", "1", "--exit", "0", "--stdout",
         "vorn-br2: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
         "\tdescription: vorn:overlay:red\n"});
  const NetError e = error_of<NetError>(m->sweep_overlay({{"blue", {}}}));
  ASSERT_EQ(e.kind(), NetError::Kind::Overlay);
  EXPECT_EQ(e.overlay()->kind(), OverlayError::Kind::NotOurs);
  EXPECT_NE(e.message().find("its description is Some(\"hand made\"), expected "
                             "\"vorn:overlay:red\""),
            std::string::npos);
  // The member is still there, so the description is checked again before anything is taken off
  // the bridge.
  EXPECT_NE(ifc_out({"vorn-br2"}).find("member: epair4a"), std::string::npos);
}

// Parameters are given per fixture: the tests of a derived fixture would not run through the
// base's line, and they do not repeat the base's tests.
INSTANTIATE_TEST_SUITE_P(Modes, OverlaySim, ::testing::Values(NetMode::state, NetMode::real),
                         hostsim::testing::mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, OverlayAttachSim, ::testing::Values(NetMode::state, NetMode::real),
                         hostsim::testing::mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, OverlaySweepSim, ::testing::Values(NetMode::state, NetMode::real),
                         hostsim::testing::mode_name);

}  // namespace
}  // namespace vorn::net
