#include <gtest/gtest.h>

#include "tools/hostsim/testing/net_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-platform/sim/net.hpp"

namespace vorn::net {
namespace {

namespace fs = std::filesystem;
using hostsim::testing::NetMode;

// The manager over the stand-ins in either network mode, with its bridge ensured.
struct AttachSim : hostsim::testing::NetRootFixture {
  // Built by SetUp, so it stays null when the real mode is skipped for lack of root.
  std::shared_ptr<NetworkManager> m;

  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so neither the base fixture nor the manager is set up
    // for a skipped test.
    if (real() && ::geteuid() != 0) GTEST_SKIP() << "real mode needs root";
    NetRootFixture::SetUp();
    const std::string prefix = VORN_TEST_TOOL_PREFIX;
    NetworkManagerConfig cfg{.network_name = "vorn",
                             .bridge = "vorn0",
                             .group = "vorn",
                             .ipam_dir = sim / "state" / "net",
                             .egress_if = std::nullopt,
                             .pf_mode = PfMode::Enforce,
                             .pool = *parse_subnet("10.88.0.0/16")};
    m = NetworkManager::open_with(std::move(cfg), Ifconfig(prefix + "/sbin/ifconfig", runner()),
                                  Route(prefix + "/sbin/route", runner()),
                                  PfCtl(prefix + "/sbin/pfctl", runner()));
    // Attaches add their host end to vorn0, so the host network has to stand before a test body
    // runs.
    run(ensure());
    add_jail("j1", 1);
    // The returned text is dropped on purpose: the call clears the rows that ensure() and add_jail
    // left, which would otherwise break the exact comparisons.
    log();
  }
  boost::asio::awaitable<int> ensure() {
    co_await m->ensure_host_network();
    co_return 0;
  }
  // Reading empties the log, so two calls in a row never show the same row. A test that checks
  // several things in one batch of commands keeps the returned string.
  std::string log() {
    auto out = ctl({"log"});
    EXPECT_EQ(ctl({"log", "--clear"}).exit_code, 0);
    return out.out;
  }
  // The arguments go behind "fault add": {"route", "--times", "1"} becomes "fault add route
  // --times 1". With --times 1 the fault is spent on the command under test, and the rollback's
  // own commands run normally.
  void fault(std::vector<std::string> args) {
    args.insert(args.begin(), {"fault", "add"});
    ASSERT_EQ(ctl(args).exit_code, 0);
  }
  bool iface_exists(const std::string& name) {
    return net_tool("/sbin/ifconfig", {name}).exit_code == 0;
  }
};

const char* const kAttachRows =
    "/sbin/ifconfig epair create\n"
    "/sbin/ifconfig epair0a description vorn:t1\n"
    "/sbin/ifconfig epair0a group vorn\n"
    "/sbin/ifconfig epair0b description vorn:t1\n"
    "/sbin/ifconfig epair0b ether 02:42:0a:58:00:02\n"
    "/sbin/pfctl -a vorn/port-epair0a -f -\n"
    "/sbin/ifconfig vorn0 addm epair0a\n"
    "/sbin/ifconfig epair0a up\n"
    "/sbin/ifconfig epair0b vnet j1\n"
    "/sbin/ifconfig -j j1 epair0b inet 10.88.0.2/24\n"
    "/sbin/ifconfig -j j1 epair0b up\n"
    "/sbin/ifconfig -j j1 lo0 up\n"
    "/sbin/route -j j1 add default 10.88.0.1\n";

TEST_P(AttachSim, AttachRunsTheRowsInOrderAndDetachUndoesThem) {
  logging::ScopedCapture capture;
  const TaskAttachment got = run(m->attach_task("t1", "j1"));
  EXPECT_EQ(got, (TaskAttachment{"epair0a", "epair0b", *core::Ipv4Addr::parse("10.88.0.2"),
                                 *core::Ipv4Addr::parse("10.88.0.1")}));
  // An exact match also fails on an extra command or a changed order, not just on a missing row.
  EXPECT_EQ(log(), kAttachRows);
  EXPECT_EQ(capture.count({.target = "vorn_net::manager",
                           .message = "task attached to local network",
                           .fields = {{"epair_a", "epair0a"},
                                      {"epair_b", "epair0b"},
                                      {"ip", "10.88.0.2"},
                                      {"gateway", "10.88.0.1"}}}),
            1U);
  EXPECT_EQ(m->address_of("vorn", "t1")->to_string(), "10.88.0.2");

  run(m->detach_task("t1", got));
  // One destroy is enough, as the two ends of an epair go together, even with one of them in a
  // jail. The port's anchor is emptied after that by loading an empty rule set from stdin.
  EXPECT_EQ(log(),
            "/sbin/ifconfig epair0a destroy\n"
            "/sbin/pfctl -a vorn/port-epair0a -f -\n"
            "/sbin/pfctl -a vorn/rdr -F nat\n"
            "/sbin/pfctl -a vorn/rdr -F rules\n");
  EXPECT_FALSE(m->address_of("vorn", "t1"));
  EXPECT_FALSE(iface_exists("epair0a"));
  EXPECT_EQ(capture.count({.message = "destroyed task epair", .fields = {{"iface", "epair0a"}}}),
            1U);
}

// A service task's host end joins the isolated group after the system's own; a real link then
// carries that group's number, which the isolation anchor's mirror matches.
TEST_P(AttachSim, AnIsolatedTasksHostEndJoinsTheIsolatedGroupLast) {
  run(m->attach_task("t1", "j1", true));
  const std::string rows = log();
  const std::string own = "/sbin/ifconfig epair0a group vorn\n";
  const std::string isolated = "/sbin/ifconfig epair0a group vorn_iso\n";
  ASSERT_NE(rows.find(own), std::string::npos) << rows;
  // The isolated row must start at the very offset where the own-group row ends, so no other
  // command may come between them.
  EXPECT_EQ(rows.find(isolated), rows.find(own) + own.size()) << rows;
  EXPECT_NE(net_tool("/sbin/ifconfig", {"epair0a"}).out.find("groups: epair vorn vorn_iso"),
            std::string::npos);
  EXPECT_EQ(m->isolated_group(), "vorn_iso");
  if (real()) {
    const std::string link = inside({"/usr/sbin/ip", "-d", "link", "show", "epair0a"}).out;
    EXPECT_NE(
        link.find(fmt::format("group {}", vorn::platform::sim::link_group_number("vorn_iso"))),
        std::string::npos)
        << link;
  }
  // A container's stays out of it.
  run(m->attach_task("t2", "j1"));
  // The log() call above already took t1's rows, so a match here could only come from t2's attach.
  EXPECT_EQ(log().find("group vorn_iso"), std::string::npos);
}

// Walks the attach trace one failing command at a time. Several rows share a step, since tagging
// and bringing up take more than one command, and each of those has to report the same step.
TEST_P(AttachSim, AFaultAtEachStepRollsBackAndFreesTheAddress) {
  struct Case {
    std::string tool;
    std::string args;
    AttachStep step;
  };
  const Case cases[] = {
      {"ifconfig", "epair create", AttachStep::CreateEpair},
      {"ifconfig", "epair0a description", AttachStep::TagInterfaces},
      {"ifconfig", "epair0a group", AttachStep::TagInterfaces},
      {"ifconfig", "epair0b description", AttachStep::TagInterfaces},
      {"ifconfig", "epair0b ether", AttachStep::SetMac},
      {"pfctl", "vorn/port-epair0a -f", AttachStep::FilterPort},
      {"ifconfig", "addm", AttachStep::JoinBridge},
      {"ifconfig", "epair0a up", AttachStep::HostSideUp},
      {"ifconfig", "vnet j1", AttachStep::MoveToJail},
      {"ifconfig", "inet 10.88.0.2/24", AttachStep::AssignAddress},
      {"ifconfig", "j1 epair0b up", AttachStep::BringUp},
      {"ifconfig", "lo0 up", AttachStep::BringUp},
      {"route", "add default", AttachStep::DefaultRoute},
  };
  for (const auto& c : cases) {
    fault({c.tool, "--args", c.args, "--times", "1", "--exit", "1", "--stderr",
           c.tool + ": injected failure"});
    auto e = error_of<NetError>(m->attach_task("t1", "j1"));
    EXPECT_EQ(e.kind(), NetError::Kind::Attach) << c.args;
    EXPECT_EQ(e.step(), c.step) << c.args << ": " << e.message();
    EXPECT_TRUE(e.rolled_back()) << c.args;
    ASSERT_NE(e.source(), nullptr);
    // The outer error has kind Attach and tells the step; the kind of the tool that failed is
    // found on its source.
    EXPECT_EQ(e.source()->kind(), c.tool == "route"   ? NetError::Kind::Route
                                  : c.tool == "pfctl" ? NetError::Kind::Pf
                                                      : NetError::Kind::Ifconfig);
    EXPECT_NE(e.message().find("injected failure"), std::string::npos) << e.message();
    EXPECT_FALSE(m->address_of("vorn", "t1")) << c.args;
    EXPECT_FALSE(iface_exists("epair0a")) << c.args;
    EXPECT_FALSE(iface_exists("epair0b")) << c.args;
    log();
  }
  // The address is free again for the next attach.
  const TaskAttachment got = run(m->attach_task("t2", "j1"));
  EXPECT_EQ(got.ip.to_string(), "10.88.0.2");
}

// What a task's jail end was given is all its host end passes: the jail end carries its address's
// derived MAC, the port's anchor passes that MAC with that address and blocks the rest, and the
// anchor is emptied when the epair goes (after a failed attach too).
TEST_P(AttachSim, TheHostEndPassesOnlyTheMacAndAddressItsJailEndWasGiven) {
  const TaskAttachment got = run(m->attach_task("t1", "j1"));
  // Asks pfctl for the rules in force instead of reading the command log, so the checks below see
  // the effect of a load or a flush.
  const auto anchor = [&] {
    return net_tool("/sbin/pfctl", {"-a", "vorn/port-epair0a", "-s", "rules"}).out;
  };
  EXPECT_EQ(anchor(),
            "ether pass in quick on epair0a from 02:42:0a:58:00:02 l3 from 10.88.0.2 to any\n"
            "ether block in quick on epair0a\n");
  EXPECT_NE(net_tool("/sbin/ifconfig", {"-j", "j1", "epair0b"}).out.find("ether 02:42:0a:58:00:02"),
            std::string::npos);
  EXPECT_NE(net_tool("/sbin/ifconfig", {"vorn0"}).out.find("ether 02:42:0a:58:00:01"),
            std::string::npos)
      << "the bridge carries its gateway's derived MAC";
  if (real()) {
    const std::string bridged = inside({"/usr/sbin/nft", "list", "table", "bridge", "vorn"}).out;
    // The pass rule appears as two accepts. IPv4 must carry the task's own address, while frames
    // that are neither IPv4 nor IPv6, such as ARP, need just the right MAC. IPv6 from this port
    // matches neither and meets the drop.
    for (const char* rule :
         {"iifname \"epair0a\" ether saddr 02:42:0a:58:00:02 ip saddr 10.88.0.2 accept",
          "iifname \"epair0a\" ether saddr 02:42:0a:58:00:02 ether type != { ip, ip6 } accept",
          "iifname \"epair0a\" drop"}) {
      EXPECT_NE(bridged.find(rule), std::string::npos) << rule << "\n" << bridged;
    }
  }
  run(m->detach_task("t1", got));
  EXPECT_EQ(anchor(), "");
  if (real()) {
    const std::string bridged = inside({"/usr/sbin/nft", "list", "table", "bridge", "vorn"}).out;
    EXPECT_EQ(bridged.find("epair0a\" "), std::string::npos)
        << "the emptied anchor's rules are still in force\n"
        << bridged;
  }
  // The default route comes after FilterPort, so the anchor was already loaded when this attach
  // fails, and an empty anchor afterwards proves that the rollback flushed it.
  fault({"route", "--times", "1", "--exit", "1", "--stderr", "route: injected failure"});
  (void)error_of<NetError>(m->attach_task("t2", "j1"));
  EXPECT_EQ(anchor(), "");
}

// A jail holds a permanent entry for its gateway at the bridge's MAC, pinned after its default
// route; a pin that fails rolls the attach back.
TEST_P(AttachSim, TheJailPinsItsGatewayAndAFailedPinRollsBack) {
  // Records each pin as text and, once fail is set, throws from inside the coroutine, so the error
  // reaches the manager where it awaits the pin.
  struct Pins : JailNeighbours {
    std::vector<std::string> pinned;
    bool fail = false;
    boost::asio::awaitable<void> pin(std::string jail, core::Ipv4Addr address,
                                     core::MacAddr mac) override {
      if (fail) throw NeighbourError("the jail's table is full");
      pinned.push_back(fmt::format("{} {} {}", jail, address.to_string(), mac.to_string()));
      co_return;
    }
  };
  // Shared with the manager, so the test can still turn on fail after handing it over.
  const auto pins = std::make_shared<Pins>();
  m->set_jail_neighbours(pins);
  run(m->attach_task("t1", "j1"));
  EXPECT_EQ(pins->pinned, (std::vector<std::string>{"j1 10.88.0.1 02:42:0a:58:00:01"}));
  pins->fail = true;
  const NetError e = error_of<NetError>(m->attach_task("t2", "j1"));
  EXPECT_EQ(e.step(), AttachStep::PinGateway);
  EXPECT_TRUE(e.rolled_back());
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->kind(), NetError::Kind::Neighbour);
  EXPECT_NE(e.message().find("pin-gateway"), std::string::npos) << e.message();
  EXPECT_FALSE(m->address_of("vorn", "t2"));
  // t1 is still attached and holds epair0, so t2's pair was epair1.
  EXPECT_FALSE(iface_exists("epair1a"));
}

TEST_P(AttachSim, MissingJailFailsAtMoveToJailAndBothEndsGo) {
  auto e = error_of<NetError>(m->attach_task("t1", "nojail"));
  EXPECT_EQ(e.step(), AttachStep::MoveToJail);
  EXPECT_TRUE(e.rolled_back());
  const std::string commands = log();
  // The two rows must be adjacent: after the refused move nothing more is tried, and destroying
  // the host end also removes epair0b, which never left the host.
  EXPECT_NE(commands.find("/sbin/ifconfig epair0b vnet nojail\n/sbin/ifconfig epair0a destroy\n"),
            std::string::npos)
      << commands;
  EXPECT_FALSE(iface_exists("epair0a"));
  EXPECT_FALSE(iface_exists("epair0b"));
  EXPECT_FALSE(m->address_of("vorn", "t1"));
  EXPECT_EQ(run(m->attach_task("t2", "j1")).ip.to_string(), "10.88.0.2");
}

TEST_P(AttachSim, DefaultRouteFailureText) {
  fault({"route", "--times", "1", "--exit", "1", "--stderr",
         "route: writing to routing socket: "
         "Network is unreachable"});
  auto e = error_of<NetError>(m->attach_task("t1", "j1"));
  EXPECT_EQ(e.message(),
            "attaching task t1 to jail 'j1' failed at step default-route (rolled back: true): " +
                e.source()->message());
  // Only the fixed head is compared; what follows it is the tool's own failure text.
  const std::string route_head = "route (add default route via 10.88.0.1 in jail 'j1'): ";
  EXPECT_EQ(e.source()->message().substr(0, route_head.size()), route_head)
      << e.source()->message();
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
  // source's details open.
  EXPECT_EQ(e.debug().rfind(R"(Attach { task_id: "t1", jail: "j1", step: DefaultRoute, )"
                            R"(rolled_back: true, source: Route()",
                            0),
            0U)
      << e.debug();
}

TEST_P(AttachSim, AllocationAndEpairFailuresRunNothingMoreAndReleaseTheAddress) {
  // A full subnet: no command at all.
  {
    auto ipam = m->ipam();
    // A /24 has 256 addresses. Without .0, .255 and the gateway's .1 there are 253 left, .2 to
    // .254, so this loop uses up the subnet.
    for (int i = 0; i < 253; ++i) ASSERT_TRUE(ipam->allocate("vorn", fmt::format("x{}", i)));
  }
  auto full = error_of<NetError>(m->attach_task("t1", "j1"));
  EXPECT_EQ(full.step(), AttachStep::AllocateAddress);
  EXPECT_TRUE(full.rolled_back());
  EXPECT_EQ(full.source()->kind(), NetError::Kind::Ipam);
  EXPECT_EQ(log(), "");
  ASSERT_TRUE(m->ipam()->release("x0"));
  // t1 holds its address already, so only the release after the failed epair writes.
  ASSERT_EQ(m->ipam()->allocate("vorn", "t1")->to_string(), "10.88.0.2");

  // The epair fails and the release of the address fails too: rolled back false.
  fault({"ifconfig", "--args", "epair create", "--times", "1", "--exit", "1"});
  // A directory in the place of the temporary file makes saving the address table fail, and with
  // it the release.
  fs::create_directory(sim / "state" / "net" / "vorn.json.tmp");
  auto both = error_of<NetError>(m->attach_task("t1", "j1"));
  EXPECT_EQ(both.step(), AttachStep::CreateEpair);
  EXPECT_FALSE(both.rolled_back());
  fs::remove(sim / "state" / "net" / "vorn.json.tmp");
}

// Once the a end is reported missing, detach tries the b end too. Finding both gone is no failure,
// so the address and the published ports are still cleaned up.
TEST_P(AttachSim, DetachOfAVanishedPairStillReleasesAndUnpublishes) {
  const TaskAttachment got = run(m->attach_task("t1", "j1"));
  run(m->publish_ports("t1", {PortPublish{8080, got.ip, 80, core::PortProtocol::Tcp}}));
  ASSERT_EQ(net_tool("/sbin/ifconfig", {"epair0a", "destroy"}).exit_code, 0);
  // Drops the rows of the attach and the publish, so the comparison below covers the detach alone.
  log();
  logging::ScopedCapture capture;
  run(m->detach_task("t1", got));
  EXPECT_EQ(
      capture.count(
          {.message = "task epair a end already gone",
           .fields = {{"iface_a", "epair0a"}, {"iface_b", "epair0b"}, {"destroyed_b", "false"}}}),
      1U);
  EXPECT_EQ(capture.count({.message = "published ports removed"}), 1U);
  EXPECT_FALSE(m->address_of("vorn", "t1"));
  // The port's table is killed last, after the rules that use it are flushed. Its name is built
  // from host port 8080, tcp and target port 80.
  EXPECT_EQ(log(),
            "/sbin/ifconfig epair0a destroy\n"
            "/sbin/ifconfig epair0b destroy\n"
            "/sbin/pfctl -a vorn/port-epair0a -f -\n"
            "/sbin/pfctl -a vorn/rdr -F nat\n"
            "/sbin/pfctl -a vorn/rdr -F rules\n"
            "/sbin/pfctl -a vorn/rdr -t vorn_p8080_tcp_80 -T kill\n");
}

TEST_P(AttachSim, AFailedDetachKeepsTheAddressAndPublications) {
  const TaskAttachment got = run(m->attach_task("t1", "j1"));
  run(m->publish_ports("t1", {PortPublish{8080, got.ip, 80, core::PortProtocol::Tcp}}));
  fault({"ifconfig", "--args", "epair0a destroy", "--times", "1", "--exit", "1", "--stderr",
         "ifconfig: SIOCIFDESTROY: Device busy"});
  auto e = error_of<NetError>(m->detach_task("t1", got));
  EXPECT_EQ(e.kind(), NetError::Kind::Ifconfig);
  EXPECT_EQ(m->address_of("vorn", "t1")->to_string(), "10.88.0.2");
  auto applied = run(m->rdr_applied());
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->tables.contains("vorn_p8080_tcp_80"));
}

// Runs each test in both modes, so expectations outside an if (real()) block have to hold for
// both.
INSTANTIATE_TEST_SUITE_P(Modes, AttachSim, ::testing::Values(NetMode::state, NetMode::real),
                         hostsim::testing::mode_name);

}  // namespace
}  // namespace vorn::net
