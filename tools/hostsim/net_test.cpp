// ifconfig, route and arp: the daemon's wrappers round-trip through the stand-ins in both modes,
// a scripted sequence answers the same in both (link-layer addresses aside), real mode is read
// back through the kernel, and neither mode touches the machine's own links.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tools/hostsim/testing/net_root.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-net/arp.hpp"
#include "vorn-net/ifconfig.hpp"
#include "vorn-net/pf.hpp"
#include "vorn-net/route.hpp"
#include "vorn-platform/sim/net_store.hpp"

namespace hostsim::net_test {
namespace {

using testing::NetMode;
using vorn::net::IfconfigError;

// The parse result is dereferenced untested, so pass only literals known to be well formed.
vorn::core::Ipv4Addr netsim_ip(std::string_view text) { return *vorn::core::Ipv4Addr::parse(text); }
vorn::core::MacAddr netsim_mac(std::string_view text) { return *vorn::core::MacAddr::parse(text); }

// The machine's own links, one line each.
std::string machine_links() {
  // Started with run_program and not through inside(), so it lists the links the test process
  // itself sees rather than those of a root's namespace. Two snapshots can be compared as plain
  // strings.
  return testing::SimRootFixture::run_program("/usr/sbin/ip", {"-o", "link"}).out;
}

// Members initialise in declaration order and the three wrappers build their paths from prefix, so
// prefix must stay first. The wrappers take their runner from the base, which is constructed
// before any member here.
struct NetStandIns : testing::NetRootFixture {
  std::string prefix = VORN_TEST_TOOL_PREFIX;
  vorn::net::Ifconfig ifc{prefix + "/sbin/ifconfig", runner()};
  vorn::net::Route route{prefix + "/sbin/route", runner()};
  vorn::net::Arp arp{prefix + "/usr/sbin/arp", runner()};

  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the root is never opened and the test body does not run.
    // GoogleTest still calls TearDown after a skip, so the inherited teardown has to cope with a
    // setup that never ran.
    if (GetParam() == NetMode::real && ::geteuid() != 0) {
      GTEST_SKIP() << "real mode needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN for namespaces)";
    }
    NetRootFixture::SetUp();
  }
};

// One long story in which each step builds on the state left by the last: bridge and epair on the
// host, then the far end moved into a jail, then arp, then destruction. Moving a block changes
// what later expectations see. run() is used for calls that must succeed and error_of for calls
// that must fail with the given type.
TEST_P(NetStandIns, EveryWrapperOperationRoundTrips) {
  using Kind = IfconfigError::Kind;
  run(ifc.create_bridge("vorn0"));
  // The interface is made under its default name first and renamed afterwards, and the rename is
  // what fails here. That leaves a stray bridge1, which the wrapper destroys before reporting:
  // leaked() names it and leak_cleaned() says it is gone, as the exists() check confirms.
  const auto collision = error_of<IfconfigError>(ifc.create_bridge("vorn0"));
  EXPECT_EQ(collision.kind(), Kind::BridgeNameInUse);
  EXPECT_EQ(collision.leaked(), "bridge1");
  EXPECT_TRUE(collision.leak_cleaned());
  EXPECT_FALSE(run(ifc.exists("bridge1")));

  EXPECT_EQ(run(ifc.create_epair()), (vorn::net::EpairPair{"epair0a", "epair0b"}));
  // The MTU is set before the epair joins, because once it is a member its own MTU can no longer
  // be changed. The bridge then takes the 1400 from it.
  run(ifc.set_mtu("epair0a", 1400));
  run(ifc.bridge_addm("vorn0", "epair0a"));
  EXPECT_EQ(run(ifc.state("vorn0")).mtu, 1400u) << "the first member sets the bridge's MTU";
  // The two ways of adding differ on a duplicate: the if_absent form answers false and succeeds,
  // while the plain form reports Kind::Failed.
  EXPECT_FALSE(run(ifc.bridge_addm_if_absent("vorn0", "epair0a")));
  EXPECT_EQ(error_of<IfconfigError>(ifc.bridge_addm("vorn0", "epair0a")).kind(), Kind::Failed);
  // A refused MTU change has its own kind and names the member, so a caller can tell it from other
  // failures and change the bridge instead. The next step does just that: 1450 on vorn0 moves
  // epair0a from 1400 to 1450.
  const auto locked = error_of<IfconfigError>(ifc.set_mtu("epair0a", 1300));
  EXPECT_EQ(locked.kind(), Kind::MtuLockedByBridge);
  EXPECT_EQ(locked.iface(), "epair0a");
  run(ifc.set_mtu("vorn0", 1450));
  EXPECT_EQ(run(ifc.state("epair0a")).mtu, 1450u) << "a bridge's MTU change reaches its members";

  run(ifc.add_inet("vorn0", "10.88.0.1/24"));
  run(ifc.up("vorn0"));
  run(ifc.up("epair0a"));
  run(ifc.set_group("vorn0", "vorn"));
  run(ifc.set_descr("epair0b", "vorn:task t1"));
  const auto mac = netsim_mac("02:00:5e:10:00:01");
  run(ifc.set_ether("epair0b", mac));
  // One state() call reads back several earlier settings. The group "vorn" was set above, whereas
  // "bridge" was never set by this test: the interface has it from its creation.
  const auto bridge = run(ifc.state("vorn0"));
  EXPECT_TRUE(bridge.is_up());
  EXPECT_TRUE(bridge.is_running());
  EXPECT_EQ(bridge.members, std::vector<std::string>{"epair0a"});
  EXPECT_TRUE(bridge.in_group("vorn"));
  EXPECT_TRUE(bridge.in_group("bridge"));
  EXPECT_EQ(run(ifc.get_inet("vorn0")), std::vector{netsim_ip("10.88.0.1")});
  EXPECT_EQ(run(ifc.list_group("vorn")), std::vector<std::string>{"vorn0"});
  EXPECT_EQ(run(ifc.get_descr("epair0b")), "vorn:task t1");
  EXPECT_EQ(run(ifc.state("epair0b")).ether, mac);
  // True means an address was removed and false that there was none, so a repeat is not an error.
  EXPECT_TRUE(run(ifc.remove_inet("vorn0", netsim_ip("10.88.0.1"))));
  EXPECT_FALSE(run(ifc.remove_inet("vorn0", netsim_ip("10.88.0.1"))));
  // The address is put back because the rest depends on it: it is the jail's gateway, and its /24
  // is what makes the 10.88.0.x arp entries on-link.
  run(ifc.add_inet("vorn0", "10.88.0.1/24"));
  // Two different reasons give the same false: epair0b exists but is not a member, and nosuch0
  // does not exist at all.
  EXPECT_FALSE(run(ifc.bridge_deletem_if_member("vorn0", "epair0b")));
  EXPECT_FALSE(run(ifc.bridge_deletem_if_member("vorn0", "nosuch0")));
  EXPECT_TRUE(run(ifc.bridge_deletem_if_member("vorn0", "epair0a")));
  // epair0a has to be a member again for the later steps, since the jail's traffic reaches vorn0
  // through it.
  EXPECT_TRUE(run(ifc.bridge_addm_if_absent("vorn0", "epair0a")));
  EXPECT_EQ(run(ifc.state("epair0a")).mtu, 1450u) << "a later member takes the bridge's MTU";

  add_jail("t1", 1);
  // No jail t9 was added, so the move fails and epair0b stays on the host, ready for the move to
  // t1.
  EXPECT_EQ(error_of<IfconfigError>(ifc.move_to_jail("epair0b", "t9")).kind(), Kind::Failed);
  run(ifc.move_to_jail("epair0b", "t1"));
  // After the move the host no longer sees the interface, and from here on it is reached through
  // the jail_ calls only. The two ends of an epair keep separate MTUs, so the 1450 that epair0a
  // got from the bridge has to be set on epair0b by itself.
  EXPECT_FALSE(run(ifc.exists("epair0b")));
  run(ifc.jail_set_mtu("t1", "epair0b", 1450));
  run(ifc.jail_add_inet("t1", "epair0b", "10.88.0.2/24"));
  run(ifc.jail_up("t1", "epair0b"));
  const auto in_jail = run(ifc.jail_state("t1", "epair0b"));
  EXPECT_EQ(in_jail.inet, std::vector{netsim_ip("10.88.0.2")});
  EXPECT_TRUE(in_jail.is_running());
  EXPECT_EQ(in_jail.mtu, 1450u);
  // The address and the up flag must come first: a gateway outside the jail's connected networks
  // is refused as unreachable, as the script below shows with 10.99.0.1.
  run(route.add_default_in_jail("t1", netsim_ip("10.88.0.1")));
  run(route.add_default_in_jail("t1", netsim_ip("10.88.0.1")));  // present: done

  run(arp.set(netsim_ip("10.88.0.9"), mac));
  EXPECT_EQ(run(arp.get(netsim_ip("10.88.0.9"))), mac);
  run(arp.remove(netsim_ip("10.88.0.9")));
  // A missing entry reads as nullopt, and removing it a second time still counts as done.
  EXPECT_EQ(run(arp.get(netsim_ip("10.88.0.9"))), std::nullopt);
  run(arp.remove(netsim_ip("10.88.0.9")));
  const auto off_link = error_of<vorn::net::ArpError>(arp.set(netsim_ip("203.0.113.9"), mac));
  ASSERT_TRUE(off_link.failure());
  EXPECT_EQ(off_link.failure()->err,
            "arp: cannot intuit interface index and type for 203.0.113.9\n");
  // Many in one run: the off-link one fails alone, and the listing tells which took.
  const auto all = run(arp.set_all({{netsim_ip("10.88.0.10"), mac},
                                    {netsim_ip("203.0.113.9"), mac},
                                    {netsim_ip("10.88.0.11"), mac}}));
  // Results line up with the input order, and an empty slot means the entry took. Slot 1 is the
  // off-link address and holds the error, while slots 0 and 2 are empty. The size check is fatal
  // because the indexing below relies on it.
  ASSERT_EQ(all.size(), 3U);
  EXPECT_FALSE(all[0]);
  EXPECT_FALSE(all[2]);
  ASSERT_TRUE(all[1]);
  EXPECT_NE(std::string(all[1]->what()).find("cannot intuit interface index and type for 203"),
            std::string::npos)
      << all[1]->what();
  EXPECT_EQ(run(arp.get(netsim_ip("10.88.0.11"))), mac);
  if (real()) {
    EXPECT_NE(inside({"/usr/sbin/ip", "neigh", "show", "10.88.0.11"}).out.find(mac.to_string()),
              std::string::npos);
  }
  run(arp.remove(netsim_ip("10.88.0.10")));
  run(arp.remove(netsim_ip("10.88.0.11")));

  if (real()) {
    // ip prints a veth link as its name, an @ and its peer, so searching for "epair0a@" matches
    // the whole name and not a longer one that starts alike.
    EXPECT_NE(
        inside({"/usr/sbin/ip", "-o", "link", "show", "master", "vorn0"}).out.find("epair0a@"),
        std::string::npos);
    const std::string jail_pin = (sim / "jails/1/net").string();
    EXPECT_NE(run_program("/usr/bin/nsenter", {"--net=" + jail_pin, "/usr/sbin/ip", "-4", "-o",
                                               "addr", "show", "epair0b"})
                  .out.find("inet 10.88.0.2/24"),
              std::string::npos);
    EXPECT_NE(run_program("/usr/bin/nsenter",
                          {"--net=" + jail_pin, "/usr/sbin/ip", "route", "show", "default"})
                  .out.find("default via 10.88.0.1 dev epair0b"),
              std::string::npos);
    const auto ping = run_program("/usr/bin/nsenter", {"--net=" + jail_pin, "/bin/busybox", "ping",
                                                       "-c", "1", "-W", "5", "10.88.0.1"});
    EXPECT_EQ(ping.exit_code, 0) << ping.out << ping.err;
  }

  // The host's default route: the machine's in state mode, none in a fresh namespace.
  const auto routes = nlohmann::json::parse(ctl({"dump", "routes"}).out);
  // In state mode the expected interface is taken from the dump, because it depends on the
  // machine. On a machine with no default route the dump holds no object there, and nothing is
  // compared.
  const auto egress = run(route.default_egress_interface());
  if (real()) {
    EXPECT_EQ(egress, std::nullopt);
  } else if (routes["default"].is_object()) {
    EXPECT_EQ(egress, routes["default"]["interface"].get<std::string>());
  }

  // The pair is destroyed from the host side while its other end is in the jail. That end goes too
  // instead of returning to the host, and the bridge loses its member.
  EXPECT_TRUE(run(ifc.destroy_if_exists("epair0a")));
  EXPECT_FALSE(run(ifc.destroy_if_exists("epair0a")));
  EXPECT_EQ(error_of<IfconfigError>(ifc.jail_state("t1", "epair0b")).kind(), Kind::Failed)
      << "destroying one end of an epair destroys the other";
  EXPECT_EQ(run(ifc.state_if_exists("epair0b")), std::nullopt);
  EXPECT_EQ(run(ifc.state("vorn0")).members, std::vector<std::string>{});
  if (real()) {
    EXPECT_EQ(inside({"/usr/sbin/ip", "-o", "link", "show", "epair0a"}).exit_code, 1);
  }
}

// The answers of a run of commands, link-layer addresses blanked.
std::string transcript(
    const std::vector<std::vector<std::string>>& script,
    const std::function<vorn::CommandOutput(const std::vector<std::string>&)>& run) {
  // Blanking runs over the finished text, commands included, so "02:00:00:00:00:07" in an arp
  // command also becomes x's. Only lower-case, two-digit groups match.
  static const std::regex mac("([0-9a-f]{2}:){5}[0-9a-f]{2}");
  std::string out;
  for (const auto& args : script) {
    const auto answer = run(args);
    std::string line;
    for (const auto& a : args) line += " " + a;
    // Standard output comes before standard error however the program interleaved them, which
    // keeps the text the same from run to run. A command without an exit code is written as -1.
    out += fmt::format("$ {}\nexit {}\n{}{}", line, answer.exit_code.value_or(-1), answer.out,
                       answer.err);
  }
  return std::regex_replace(out, mac, "xx:xx:xx:xx:xx:xx");
}

// Many of these commands are meant to fail, and their messages are part of the answer. The order
// carries state: epair1a joins with MTU 9000, the bridge adopts it and epair0a takes it on
// joining, setting 1400 on epair0a alone is refused, and 1450 on vorn0 then reaches both. epair0b
// is no bridge member, so it still shows 1500 in the jail.
const std::vector<std::vector<std::string>>& net_script() {
  // The two vxlan creates share VNI 42, local address and port and differ in their remote. The
  // first keeps running under its new name, while the second can be brought up without running:
  // its flags are 8803 instead of 8843, the missing 0x40 being RUNNING. Renaming it to the name
  // already taken must fail too.
  static const std::vector<std::vector<std::string>> script{
      {"/sbin/ifconfig", "bridge", "create", "name", "vorn0"},
      {"/sbin/ifconfig", "bridge", "create", "name", "vorn0"},
      {"/sbin/ifconfig", "bridge1", "destroy"},
      {"/sbin/ifconfig", "vorn0", "description", "vorn network"},
      {"/sbin/ifconfig", "vorn0", "group", "vorn"},
      {"/sbin/ifconfig", "vorn0", "group", "vorn1"},
      {"/sbin/ifconfig", "vorn0", "inet", "10.88.0.1/24"},
      {"/sbin/ifconfig", "vorn0", "up"},
      {"/sbin/ifconfig", "epair", "create"},
      {"/sbin/ifconfig", "epair", "create"},
      {"/sbin/ifconfig", "epair1a", "mtu", "9000"},
      {"/sbin/ifconfig", "vorn0", "addm", "epair1a"},
      {"/sbin/ifconfig", "vorn0", "addm", "epair0a"},
      {"/sbin/ifconfig", "vorn0", "addm", "epair0a"},
      {"/sbin/ifconfig", "epair0a", "mtu", "1400"},
      {"/sbin/ifconfig", "vorn0", "mtu", "1450"},
      {"/sbin/ifconfig", "epair0a", "up"},
      {"/sbin/ifconfig", "epair0a"},
      {"/sbin/ifconfig", "vorn0"},
      {"/sbin/ifconfig", "-g", "vorn"},
      {"/sbin/ifconfig", "-g", "epair"},
      {"/sbin/ifconfig", "epair0b", "description", "vorn:task t1"},
      {"/sbin/ifconfig", "epair0b", "vnet", "nosuch"},
      {"/sbin/ifconfig", "epair0b", "vnet", "t1"},
      {"/sbin/ifconfig", "epair0b"},
      {"/sbin/ifconfig", "-j", "t1", "epair0b", "inet", "10.88.0.2/24"},
      {"/sbin/ifconfig", "-j", "t1", "epair0b", "up"},
      {"/sbin/ifconfig", "-j", "t1", "epair0b"},
      {"/sbin/ifconfig", "-j", "t1", "lo0"},
      {"/sbin/route", "-j", "t1", "add", "default", "10.99.0.1"},
      {"/sbin/route", "-j", "t1", "add", "default", "10.88.0.1"},
      {"/sbin/route", "-j", "t1", "add", "default", "10.88.0.1"},
      {"/sbin/ifconfig", "vorn0", "deletem", "epair1a"},
      {"/sbin/ifconfig", "vorn0", "deletem", "epair1a"},
      {"/sbin/ifconfig", "vorn0", "inet", "10.77.0.1", "-alias"},
      {"/sbin/ifconfig", "vxlan", "create", "vxlanid", "42", "vxlanlocal", "10.88.0.1",
       "vxlanremote", "10.88.0.200", "vxlanlocalport", "4790", "vxlanremoteport", "4790",
       "-vxlanlearn"},
      {"/sbin/ifconfig", "vxlan0", "name", "vorn-vx42"},
      {"/sbin/ifconfig", "vorn-vx42", "up"},
      {"/sbin/ifconfig", "vxlan", "create", "vxlanid", "42", "vxlanlocal", "10.88.0.1",
       "vxlanremote", "10.88.0.201", "vxlanlocalport", "4790", "vxlanremoteport", "4790",
       "-vxlanlearn"},
      {"/sbin/ifconfig", "vxlan1", "up"},
      {"/sbin/ifconfig", "vxlan1"},
      {"/sbin/ifconfig", "vorn-vx42"},
      {"/sbin/ifconfig", "vxlan1", "name", "vorn-vx42"},
      {"/sbin/ifconfig", "vxlan1", "destroy"},
      {"/sbin/ifconfig", "vorn-vx42", "destroy"},
      {"/usr/sbin/arp", "-s", "10.88.0.7", "02:00:00:00:00:07"},
      {"/usr/sbin/arp", "-n", "10.88.0.7"},
      {"/usr/sbin/arp", "-d", "10.88.0.7"},
      {"/usr/sbin/arp", "-d", "10.88.0.7"},
      {"/usr/sbin/arp", "-n", "10.88.0.7"},
      {"/sbin/ifconfig", "epair0a", "destroy"},
      {"/sbin/ifconfig", "-j", "t1", "epair0b"},
      {"/sbin/ifconfig", "epair0b", "destroy"},
      {"/sbin/ifconfig", "nosuch0"},
  };
  return script;
}

TEST_P(NetStandIns, AScriptedSequenceAnswersAlikeInBothModes) {
  // The script moves epair0b into t1, so the jail has to exist first. The name "nosuch" in the
  // script stays unregistered on purpose.
  add_jail("t1", 1);
  const std::string mine = transcript(net_script(), [&](const std::vector<std::string>& args) {
    return net_tool(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  });
  // Spot checks of FreeBSD's rules in the transcript itself.
  for (const char* text : {
           "ifconfig: ioctl SIOCSIFNAME (set name): File exists",
           "ifconfig: BRDGADD epair0a: already a member",
           "ifconfig: BRDGDEL epair1a: not a bridge member",
           "ifconfig: ioctl SIOCSIFMTU (set mtu): Operation not supported",
           "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address",
           "ifconfig: setifgroup: group names may not end in a digit",
           "ifconfig: jail \"nosuch\" not found",
           "ifconfig: interface epair0b does not exist",
           "vorn0: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1450\n"
           "\tdescription: vorn network",
           "\tgroups: bridge vorn\n",
           // A vxlan whose VNI is taken on its address and port is up but not running.
           "vxlan1: flags=8803<UP,BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1450",
           "\tvxlan vni 42 local 10.88.0.1:4790 remote 10.88.0.200:4790\n",
           "add net default: gateway 10.88.0.1 fib 0: route already in table\n"
           "route: writing to routing socket: File exists",
           "gateway 10.99.0.1 fib 0: Network is unreachable",
           "epair0b: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
           "\tdescription: vorn:task t1",
           "? (10.88.0.7) at xx:xx:xx:xx:xx:xx on vorn0 permanent [ethernet]",
           "10.88.0.7 (10.88.0.7) -- no entry",
           "arp: writing to routing socket: No such file or directory",
       }) {
    EXPECT_NE(mine.find(text), std::string::npos) << text;
  }
  // Keeps the comparison from being hollowed out: the test fails if the script shrinks below forty
  // commands.
  EXPECT_GE(net_script().size(), 40u);
  // A state-mode run ends with the spot checks. A real-mode run goes on to make the second
  // transcript itself, so both are compared within one test and no result has to pass between
  // tests.
  if (!real()) return;
  // The same script on a fresh state-mode root.
  const auto real_root = sim;
  const vorn::testing::TempDir state_root("vorn-hostsim-net");
  sim = state_root.path();
  ::setenv(vorn::platform::kHostsimRootEnv, sim.c_str(), 1);
  // init without --netns makes a root that has no namespace. It knows no jails, so t1 is
  // registered again with the same id.
  ASSERT_EQ(ctl({"init"}).exit_code, 0);
  register_jail(sim, "t1", 1, false);
  const std::string state = transcript(net_script(), [&](const std::vector<std::string>& args) {
    return tool(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  });
  // The fixture's own root is restored before the comparison, so whatever follows works on the
  // root that SetUp opened.
  sim = real_root;
  ::setenv(vorn::platform::kHostsimRootEnv, sim.c_str(), 1);
  EXPECT_EQ(state, mine);
}

// A reboot takes what the stand-ins made (links and pf's rules and tables, in the kernel too) and
// leaves the host's own links; the daemon's next start makes its bridge afresh.
TEST_P(NetStandIns, ARebootTakesTheStandInsLinksAndPfAndKeepsTheHostsOwn) {
  vorn::net::PfCtl pf{prefix + "/sbin/pfctl", runner()};
  // Asserted before the reboot, so that finding lo0 afterwards shows it was kept.
  ASSERT_TRUE(run(ifc.exists("lo0")));
  run(ifc.create_bridge("vorn0"));
  run(ifc.add_inet("vorn0", "10.88.0.1/24"));
  run(ifc.create_epair());
  run(ifc.bridge_addm("vorn0", "epair0a"));
  // The anchor is loaded before the table is filled because its text declares the table. The
  // address then put in the table is where port 8080 would be redirected, on port 80.
  run(pf.load_anchor("vorn/rdr",
                     "table <vorn_p8080_tcp_80> persist\n"
                     "rdr pass inet proto tcp from any to (self) port 8080 -> <vorn_p8080_tcp_80> "
                     "port 80 round-robin\n"));
  run(pf.replace_table("vorn/rdr", "vorn_p8080_tcp_80", {netsim_ip("10.88.0.2")}));

  const auto reboot = ctl({"reboot"});
  ASSERT_EQ(reboot.exit_code, 0) << reboot.err;
  for (const char* gone : {"vorn0", "epair0a", "epair0b"}) {
    EXPECT_FALSE(run(ifc.exists(gone))) << gone;
  }
  EXPECT_TRUE(run(ifc.exists("lo0")));
  EXPECT_EQ(net_tool("/sbin/pfctl", {"-a", "vorn/rdr", "-s", "rules"}).out, "");
  if (real()) {
    const auto links = inside({"/usr/sbin/ip", "-o", "link"});
    EXPECT_EQ(links.out.find("vorn0"), std::string::npos) << links.out;
    EXPECT_EQ(links.out.find("epair"), std::string::npos) << links.out;
    const auto nft = inside({"/usr/sbin/nft", "list", "table", "ip", "vorn"});
    EXPECT_EQ(nft.out.find("dnat"), std::string::npos) << nft.out;
  }
  // The name must be free again: a leftover vorn0 would end this create with BridgeNameInUse.
  run(ifc.create_bridge("vorn0"));
  EXPECT_TRUE(run(ifc.exists("vorn0")));
}

TEST_P(NetStandIns, TheNamespacesOwnLinksAreTakenWhenNamedAndAllWhenListed) {
  if (!real()) GTEST_SKIP() << "only a root with its own namespace has links of its own";
  ASSERT_TRUE(run(ifc.exists("lo0")));  // the first run takes the links there are
  ASSERT_EQ(inside({"/usr/sbin/ip", "link", "add", "vbx0", "type", "veth", "peer", "name", "vbx1"})
                .exit_code,
            0);
  const auto named = net_tool("/sbin/ifconfig", {"vbx0"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.out.rfind("vbx0: flags=", 0), 0U) << named.out;
  // Asking for vbx0 by name records that link alone. Its peer stays unrecorded until the listing
  // below.
  EXPECT_TRUE(vorn::platform::sim::read_net_iface(sim, "host", "vbx0"));
  EXPECT_FALSE(vorn::platform::sim::read_net_iface(sim, "host", "vbx1"));
  // A listing takes every link of the namespace first.
  const auto listed = net_tool("/sbin/ifconfig", {"-g", "phys"});
  EXPECT_NE(listed.out.find("vbx0\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("vbx1\n"), std::string::npos) << listed.out;
  EXPECT_TRUE(vorn::platform::sim::read_net_iface(sim, "host", "vbx1"));
  // A link the kernel lost goes from the state as its name is next asked for.
  ASSERT_EQ(inside({"/usr/sbin/ip", "link", "del", "vbx0"}).exit_code, 0);
  // Deleting one end of a veth pair deletes the other, so vbx1 left the kernel along with vbx0.
  // Its record lasts until this lookup, which drops it.
  EXPECT_FALSE(run(ifc.exists("vbx1")));
  EXPECT_FALSE(vorn::platform::sim::read_net_iface(sim, "host", "vbx1"));
}

// A destroyed epair is gone from the state at once and from the kernel just after (the kernel's
// part runs after the state lock): an epair made in between skips the unit whose links are still
// there, and a destroy of an end already gone is no failure.
TEST_P(NetStandIns, AnEpairMadeWhileAnotherIsLeavingTheKernelTakesTheNextUnit) {
  if (!real()) GTEST_SKIP() << "only real mode has a kernel to leave";
  EXPECT_EQ(run(ifc.create_epair()), (vorn::net::EpairPair{"epair0a", "epair0b"}));
  // epair1's links as a destroy leaves them until its kernel part has run.
  ASSERT_EQ(
      inside({"/usr/sbin/ip", "link", "add", "epair1a", "type", "veth", "peer", "name", "epair1b"})
          .exit_code,
      0);
  // Unit 1 is free in the state but its links are in the kernel, so the new pair gets unit 2.
  EXPECT_EQ(run(ifc.create_epair()), (vorn::net::EpairPair{"epair2a", "epair2b"}));
  EXPECT_TRUE(run(ifc.destroy_if_exists("epair0a")));
  EXPECT_FALSE(run(ifc.exists("epair0b")));
  // The kernel's part of the destroy has run by the time the wrapper returns. Unit 0 is then free
  // in both places, and the next create takes it ahead of 3.
  EXPECT_NE(inside({"/usr/sbin/ip", "link", "show", "epair0a"}).exit_code, 0)
      << "the destroyed epair is still in the kernel";
  EXPECT_EQ(run(ifc.create_epair()), (vorn::net::EpairPair{"epair0a", "epair0b"}));
}

TEST_P(NetStandIns, NeitherModeTouchesTheMachinesLinks) {
  const std::string before = machine_links();
  // Run straight from here, as anything outside the root's namespace would.
  const auto direct = tool("/sbin/ifconfig", {"bridge", "create", "name", "vorn0"});
  const auto epair = tool("/sbin/ifconfig", {"epair", "create"});
  const auto arp_set = tool("/usr/sbin/arp", {"-n", "10.0.0.1"});
  if (real()) {
    // A root with a namespace refuses runs from outside it with exit code 2 and a hint at "ctl
    // exec", before anything is changed. In state mode the same commands succeed, because they
    // write only to the root's state.
    for (const auto& out : {direct, epair, arp_set}) {
      EXPECT_EQ(out.exit_code, 2);
      EXPECT_NE(out.err.find("ctl exec"), std::string::npos) << out.err;
    }
    EXPECT_EQ(tool("/sbin/route", {"-n", "get", "default"}).exit_code, 2);
  } else {
    EXPECT_EQ(direct.exit_code, 0);
    EXPECT_EQ(epair.out, "epair0a\n");
  }
  EXPECT_EQ(machine_links(), before);
}

// Each jail's network is a record of its own: runs on different jails at once all land, and a
// reset leaves no record of any of them.
TEST_P(NetStandIns, RunsOnDifferentJailsAtOnceAllLandAndAResetClearsThem) {
  constexpr int kJails = 6;
  run(ifc.create_bridge("vorn0"));
  for (int j = 0; j < kJails; ++j) {
    add_jail("t" + std::to_string(j), j + 1);
    // Setup stays on one thread so that pair j is sure to get unit j. The threads below build
    // their interface names on that.
    EXPECT_EQ(run(ifc.create_epair()).b, "epair" + std::to_string(j) + "b");
    run(ifc.move_to_jail("epair" + std::to_string(j) + "b", "t" + std::to_string(j)));
  }
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::string> failures(kJails);
  for (int j = 0; j < kJails; ++j) {
    // j is captured by value because the loop changes it. The rest is captured by reference, which
    // holds because the threads are joined before those variables go out of scope.
    threads.emplace_back([&, j] {
      const std::string jail = "t" + std::to_string(j);
      const std::string iface = "epair" + std::to_string(j) + "b";
      const std::string net = "10.0." + std::to_string(j);
      for (const auto& args : std::vector<std::vector<std::string>>{
               {"-j", jail, iface, "inet", net + ".2/24"},
               {"-j", jail, iface, "up"},
               {"-j", jail, iface, "description", "vorn:" + jail}}) {
        const auto out = net_tool("/sbin/ifconfig", args);
        if (out.exit_code != 0) failures[j] += out.err;
      }
      const auto routed = net_tool("/sbin/route", {"-j", jail, "add", "default", net + ".1"});
      if (routed.exit_code != 0) failures[j] += routed.err;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int j = 0; j < kJails; ++j) {
    EXPECT_EQ(failures[j], "") << j;
    const std::string jail = "t" + std::to_string(j);
    const auto shown =
        net_tool("/sbin/ifconfig", {"-j", jail, "epair" + std::to_string(j) + "b"}).out;
    EXPECT_NE(shown.find("flags=8843<UP,"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\tdescription: vorn:" + jail + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\tinet 10.0." + std::to_string(j) + ".2 netmask 0xffffff00"),
              std::string::npos)
        << shown;
    EXPECT_NE(net_tool("/sbin/route", {"-j", jail, "add", "default", "10.0.0.1"})
                  .out.find("route already in table"),
              std::string::npos)
        << "the default route of " << jail << " landed";
  }
  ASSERT_EQ(ctl({"reset"}).exit_code, 0);
  for (const char* folder : {"net.d", "jails.d"}) {
    EXPECT_FALSE(std::filesystem::exists(sim / folder)) << folder;
  }
  // The reset forgets the jails as well as their networks, so even lo0 in t0 can no longer be
  // asked for.
  EXPECT_EQ(net_tool("/sbin/ifconfig", {"-j", "t0", "lo0"}).err,
            "ifconfig: jail \"t0\" not found\n");
}

// Each TEST_P runs once per mode, and without root the real runs show as skipped.
INSTANTIATE_TEST_SUITE_P(Modes, NetStandIns, ::testing::Values(NetMode::state, NetMode::real),
                         testing::mode_name);

}  // namespace
}  // namespace hostsim::net_test
