// The node-local network end to end on a root with its own namespace: the daemon's network
// manager attaches two busybox jails to the bridge, and they reach each other and the gateway.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <future>

#include "tools/hostsim/testing/jail_fixture.hpp"
#include "tools/hostsim/testing/net_root.hpp"
#include "vorn-net/manager.hpp"

namespace hostsim::netlocal_jail_test {
namespace {

namespace fs = std::filesystem;
using testing::kPrefix;

// Each test gets a fresh root with its own namespace and drives the manager's coroutines through
// run(). The usual order is ensure(), start_jail(), then attach_task(), because attaching needs
// the bridge and a running jail.
struct NetlocalJails : testing::JailFixture {
  std::shared_ptr<vorn::net::NetworkManager> manager;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)";
    JailFixture::SetUp();
    ASSERT_EQ(ctl({"init", "--netns"}).exit_code, 0);
    // The default manager checks pf rules without enforcing them and names no egress interface.
    // Tests that need either call open_manager again before ensure().
    open_manager(vorn::net::PfMode::CheckOnly, std::nullopt);
  }
  void open_manager(vorn::net::PfMode mode, std::optional<std::string> egress) {
    auto runner = std::make_shared<testing::CtlExecRunner>();
    manager = vorn::net::NetworkManager::open_with(
        vorn::net::NetworkManagerConfig{.network_name = "vorn",
                                        .bridge = "vorn0",
                                        .group = "vorn",
                                        .ipam_dir = base / "net",
                                        .egress_if = std::move(egress),
                                        .pf_mode = mode,
                                        .pool = *vorn::net::parse_subnet("10.88.0.0/16")},
        vorn::net::Ifconfig(kPrefix + "/sbin/ifconfig", runner),
        vorn::net::Route(kPrefix + "/sbin/route", runner),
        vorn::net::PfCtl(kPrefix + "/sbin/pfctl", runner));
  }
  // GoogleTest calls TearDown after a skipped SetUp too, so the root check is repeated here.
  void TearDown() override {
    if (::geteuid() != 0) return;
    // Both names are deleted whether or not the test started them, and the results are ignored.
    // Jails go before the mounts, and MNT_DETACH lets an unmount succeed even while something
    // still uses the namespace.
    for (const auto& c : {"c1", "c2"}) ocijail({"delete", "--force", c});
    ::umount2((sim / "netns").c_str(), MNT_DETACH);
    if (fs::exists(base / "switch")) ::umount2((base / "switch").c_str(), MNT_DETACH);
    JailFixture::TearDown();
  }
  boost::asio::awaitable<int> ensure() {
    co_await manager->ensure_host_network();
    co_return 0;
  }
  // vnet gives the jail a network stack of its own, which an epair end can be moved into. The
  // default command only keeps the jail alive while the test runs.
  void start_jail(const std::string& name, std::vector<std::string> args = {"sleep", "1000"}) {
    auto s = spec(std::move(args));
    s.vnet = true;
    create(name, s);
    run(runtime->start(name));
  }
  vorn::CommandOutput in_jail(const std::string& jail, std::vector<std::string> args) {
    const fs::path process = base / ("run-" + jail + ".json");
    // The stream is a temporary, so the file is flushed and closed before ocijail reads it. Each
    // call overwrites the jail's file, so two calls for one jail must not overlap.
    std::ofstream(process) << nlohmann::json{{"args", args},
                                             {"cwd", "/"},
                                             {"env", {"PATH=/bin:/sbin"}},
                                             {"user", {{"uid", 0}, {"gid", 0}}}}
                                  .dump();
    return ocijail({"exec", "--process", process.string(), jail});
  }
  // The address a TCP connection from `jail` to 192.0.2.1:9999 comes from, as a listener on the
  // switch sees it (with its line feed); empty when nothing arrived.
  std::string source_seen_on_switch(const fs::path& sw, const std::string& jail) {
    // The listener blocks in accept, so it runs on a thread of its own while this one connects.
    // Its 20-second timeout makes sure get() returns even if no connection arrives.
    auto listener = std::async(std::launch::async, [&] {
      return run_program(
          "/usr/bin/nsenter",
          {"--net=" + sw.string(), "/usr/bin/python3", "-c",
           "import socket\n"
           "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind(('192.0.2.1', 9999)); s.listen(1); s.settimeout(20)\n"
           "c, peer = s.accept(); print(peer[0])\n"});
    });
    vorn::CommandOutput sent;
    // Nothing signals that the listener is bound yet, so a refused connection is simply tried
    // again, up to 20 times. The first success ends the loop, since the listener accepts only one.
    for (int attempt = 0; attempt < 20; ++attempt) {
      sent = in_jail(jail, {"sh", "-c", "echo hi | nc -w 3 192.0.2.1 9999"});
      if (sent.exit_code == 0) break;
    }
    EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    const auto heard = listener.get();
    EXPECT_FALSE(heard.out.empty()) << heard.err;
    return heard.out;
  }
  vorn::CommandOutput ping_from(const std::string& jail, const std::string& addr) {
    // A file name different from in_jail's, so the two helpers do not overwrite each other's
    // process file.
    const fs::path process = base / ("ping-" + jail + ".json");
    std::ofstream(process) << nlohmann::json{{"args", {"ping", "-c", "1", "-W", "5", addr}},
                                             {"cwd", "/"},
                                             {"env", {"PATH=/bin:/sbin"}},
                                             {"user", {{"uid", 0}, {"gid", 0}}}}
                                  .dump();
    return ocijail({"exec", "--process", process.string(), jail});
  }
};

TEST_F(NetlocalJails, TwoAttachedJailsReachEachOtherAndTheGateway) {
  run(ensure());
  start_jail("c1");
  start_jail("c2");
  const auto a = run(manager->attach_task("t1", "c1"));
  const auto b = run(manager->attach_task("t2", "c2"));
  EXPECT_EQ(a.ip.to_string(), "10.88.0.2");
  EXPECT_EQ(b.ip.to_string(), "10.88.0.3");
  for (const auto& [jail, addr] : std::vector<std::pair<std::string, std::string>>{
           {"c1", "10.88.0.1"}, {"c1", "10.88.0.3"}, {"c2", "10.88.0.1"}, {"c2", "10.88.0.2"}}) {
    const auto ping = ping_from(jail, addr);
    EXPECT_EQ(ping.exit_code, 0) << jail << " -> " << addr << ": " << ping.out << ping.err;
  }
  run(manager->detach_task("t1", a));
  // Jail c1 is still running at this point. Only its network was taken away, so the missing reply
  // comes from the detach and not from a stopped jail.
  EXPECT_NE(ping_from("c2", "10.88.0.2").exit_code, 0) << "t1's address is gone with its epair";
  EXPECT_FALSE(manager->address_of("vorn", "t1"));
}

TEST_F(NetlocalJails, EnforcedNatGivesAJailTheNodesEgressAddressOnTheSwitch) {
  const fs::path sw = base / "switch";
  ASSERT_EQ(ctl({"switch", sw.string()}).exit_code, 0);
  ASSERT_EQ(ctl({"underlay", sw.string(), "192.0.2.2/24"}).exit_code, 0);
  open_manager(vorn::net::PfMode::Enforce, "em0");
  run(ensure());
  start_jail("c1");
  run(manager->attach_task("t1", "c1"));
  EXPECT_EQ(source_seen_on_switch(sw, "c1"), "192.0.2.2\n");
}

// Without pf enforced nothing translates: a connection from the jail reaches the switch from the
// jail's own address (the switch routes the bridge network back through the node).
TEST_F(NetlocalJails, InCheckModeTheSourceStaysTheJails) {
  const fs::path sw = base / "switch";
  ASSERT_EQ(ctl({"switch", sw.string()}).exit_code, 0);
  ASSERT_EQ(ctl({"underlay", sw.string(), "192.0.2.2/24"}).exit_code, 0);
  // Without translation the switch sees a 10.88.0.x source and has no route to it. This route lets
  // its replies return through the node, and without it the TCP handshake could not finish.
  const auto route = run_program(
      "/usr/bin/nsenter",
      {"--net=" + sw.string(), "/usr/sbin/ip", "route", "add", "10.88.0.0/24", "via", "192.0.2.2"});
  ASSERT_EQ(route.exit_code, 0) << route.err;
  open_manager(vorn::net::PfMode::CheckOnly, "em0");
  run(ensure());
  start_jail("c1");
  const auto attached = run(manager->attach_task("t1", "c1"));
  EXPECT_EQ(source_seen_on_switch(sw, "c1"), attached.ip.to_string() + "\n");
}

TEST_F(NetlocalJails, TwoConnectionsToAPublishedPortReachBothJails) {
  const fs::path sw = base / "switch";
  ASSERT_EQ(ctl({"switch", sw.string()}).exit_code, 0);
  ASSERT_EQ(ctl({"underlay", sw.string(), "192.0.2.2/24"}).exit_code, 0);
  open_manager(vorn::net::PfMode::Enforce, "em0");
  run(ensure());
  // nc serves one connection and exits, so the loop starts it again for the next. Each jail
  // collects what it receives in its own /tmp/got.
  const std::vector<std::string> listen{"sh", "-c", "while true; do nc -l -p 80 >> /tmp/got; done"};
  start_jail("c1", listen);
  start_jail("c2", listen);
  const auto a = run(manager->attach_task("t1", "c1"));
  const auto b = run(manager->attach_task("t2", "c2"));
  using vorn::core::PortProtocol;
  // Both tasks publish the same node port, 8080, with their own address as target. Both must be in
  // place before the first connection, or there would be only one jail to choose from.
  run(manager->publish_ports("t1", {{8080, a.ip, 80, PortProtocol::Tcp}}));
  run(manager->publish_ports("t2", {{8080, b.ip, 80, PortProtocol::Tcp}}));
  for (const char* word : {"one", "two"}) {
    const auto sent =
        run_program("/usr/bin/nsenter",
                    {"--net=" + sw.string(), "/usr/bin/python3", "-c",
                     fmt::format("import socket\n"
                                 "c = socket.create_connection(('192.0.2.2', 8080), timeout=10)\n"
                                 "c.sendall(b'{}\\n'); c.close()\n",
                                 word)});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }
  std::string got;
  // The senders finish before the jails have necessarily written their data, so this polls until
  // all 8 bytes are there: "one" and "two" with a line feed each, 4 + 4. It gives up after 50
  // rounds and leaves the verdict to the checks below.
  for (int attempt = 0; attempt < 50 && got.size() < 8; ++attempt) {
    got = in_jail("c1", {"cat", "/tmp/got"}).out + in_jail("c2", {"cat", "/tmp/got"}).out;
  }
  const std::string one = in_jail("c1", {"cat", "/tmp/got"}).out;
  const std::string two = in_jail("c2", {"cat", "/tmp/got"}).out;
  // Four bytes in each jail rules out both connections landing in one, which would give 8 and 0.
  // The words must differ, but which jail got which is left open.
  EXPECT_EQ(one.size(), 4U) << one;
  EXPECT_EQ(two.size(), 4U) << two;
  EXPECT_NE(one, two);
}

}  // namespace
}  // namespace hostsim::netlocal_jail_test
