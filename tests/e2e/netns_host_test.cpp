// Simulated hosts on one switch: real packets between their underlay links, parallel stand-in
// runs that keep every state file whole, and a reset that drops what the stand-ins made.
#include "netns_host.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "vorn-platform/sim/net_store.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;

// The hosts are locals of each test and are gone before TearDown runs, so the switch outlives
// them. It sits in an optional because it can be built only once the base exists.
struct NetnsHosts : ::testing::Test {
  fs::path base;
  std::optional<NetnsSwitch> sw;

  void SetUp() override {
    if (!can_make_netns()) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)";
    base = netns_test_base("vorn-netns-e2e");
    sw.emplace(base);
  }
  void TearDown() override {
    // The switch's pin is a mount inside the base, so it goes before the directory does.
    sw.reset();
    std::error_code ec;
    // TearDown also runs after a skipped SetUp; `base` is then still empty and there is nothing to
    // remove.
    if (!base.empty()) fs::remove_all(base, ec);
  }
};

// A UDP socket that gives up a receive after 10 s, and the address `addr`:7000.
int udp_socket(const std::string& addr, sockaddr_in& where) {
  // A socket belongs to the namespace its thread is in when it is made, so this has to be called
  // within inside(). The server binds to `where`, the client sends to it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  where = sockaddr_in{};
  where.sin_family = AF_INET;
  where.sin_port = htons(7000);  // fixed-port-ok: in the test's own namespaces
  ::inet_pton(AF_INET, addr.c_str(), &where.sin_addr);
  return fd;
}

// One UDP datagram from this thread's namespace to `to`:7000 and its echo back.
std::string udp_round_trip(const std::string& to, const std::string& text) {
  sockaddr_in peer;
  const int fd = udp_socket(to, peer);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  char buf[256];
  // A lost datagram ends here after the timeout with -1 and gives an empty answer, so the test
  // fails on its comparison instead of hanging.
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Answers one datagram on `at`:7000 with its own bytes; tells `ready` once bound.
void udp_echo_once(const std::string& at, std::promise<void>& ready, std::string& seen_from) {
  sockaddr_in self;
  const int fd = udp_socket(at, self);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    // The waiting test must be released even when the bind fails. `seen_from` stays empty, which
    // the test's comparison then reports.
    ready.set_value();
    ::close(fd);
    return;
  }
  // From the bind on, the kernel queues what arrives, so the client may send before recvfrom is
  // reached.
  ready.set_value();
  char buf[256];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n > 0) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    seen_from = text;
    ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  ::close(fd);
}

TEST_F(NetnsHosts, TwoHostsEchoUdpOverTheirUnderlayEachWay) {
  NetnsHost a(base, "node-a", *sw, "192.0.2.10/24");
  NetnsHost b(base, "node-b", *sw, "192.0.2.11/24");
  for (const auto* host : {&a, &b}) {
    const auto route = host->tool("/sbin/route", {"-n", "get", "default"});
    EXPECT_NE(route.out.find("  interface: em0\n"), std::string::npos) << route.out;
    const auto inet = host->tool("/sbin/ifconfig", {"-a", "inet"});
    EXPECT_NE(inet.out.find("\tinet " + host->address() +
                            " netmask 0xffffff00 broadcast "
                            "192.0.2.255\n"),
              std::string::npos)
        << inet.out;
    EXPECT_EQ(host->exec({"/bin/hostname"}).out, host->name() + "\n");
  }
  // Each host serves once and asks once, so a path that works in one direction only would still
  // fail.
  for (const auto& [server, client] : {std::pair{&b, &a}, std::pair{&a, &b}}) {
    std::promise<void> ready;
    std::string seen_from;
    auto echo = std::async(std::launch::async, [&, s = server] {
      s->inside([&] { udp_echo_once(s->address(), ready, seen_from); });
    });
    // UDP doesn't repeat a datagram sent before the server has bound its port, so the client waits
    // for that.
    ready.get_future().wait();
    std::string answer;
    client->inside([&] { answer = udp_round_trip(server->address(), "hello " + server->name()); });
    // get() comes before the comparisons: it makes the server thread's write to `seen_from`
    // visible here and throws again whatever failed in that thread.
    echo.get();
    EXPECT_EQ(answer, "hello " + server->name());
    // The server must see the client's own underlay address, which shows that nothing on the way
    // rewrote it.
    EXPECT_EQ(seen_from, client->address());
  }
}

TEST_F(NetnsHosts, ParallelEpairsOnFourHostsAreDistinctAndTheStateStaysWhole) {
  std::vector<std::unique_ptr<NetnsHost>> hosts;
  for (int i = 0; i < 4; ++i) {
    hosts.push_back(std::make_unique<NetnsHost>(base, "node-" + std::to_string(i), *sw,
                                                "192.0.2." + std::to_string(20 + i) + "/24"));
  }
  std::vector<std::future<std::pair<int, CommandOutput>>> runs;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 4; ++i) {
      // Each run gets its own thread, so up to 200 may overlap, 50 of them on one host's state
      // files. `i` is copied because the loop moves on while the runs start.
      runs.push_back(std::async(std::launch::async, [&, i] {
        return std::pair{i, hosts[i]->tool("/sbin/ifconfig", {"epair", "create"})};
      }));
    }
  }
  // The printed name is paired with the host, since two hosts may well use the same name. Had two
  // runs on one host printed the same name, the set would hold fewer than 200 entries.
  std::set<std::pair<int, std::string>> pairs;
  for (auto& run : runs) {
    auto [host, out] = run.get();
    EXPECT_EQ(out.exit_code, 0) << out.err;
    pairs.emplace(host, out.out);
  }
  EXPECT_EQ(pairs.size(), 200u);
  for (const auto& host : hosts) {
    const auto json = vorn::platform::sim::read_net_document(host->root());
    // Every epair has two ends with a record each, so 50 creations leave 100. A lost update by a
    // parallel writer would show as a lower number.
    int epairs = 0;
    for (const auto& [name, iface] : json["stacks"]["host"]["ifaces"].items()) {
      if (iface.value("family", "") == "epair") ++epairs;
    }
    EXPECT_EQ(epairs, 100) << host->name();
    std::ifstream log(host->root() / "commands.log");
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    EXPECT_EQ(lines, 50);
    const auto links = host->exec({"/usr/sbin/ip", "-o", "link", "show", "type", "veth"});
    // 50 pairs are 100 links, and a line such as "epair0a@epair0b" holds the word twice, hence
    // 200. Stepping `at` on by one keeps the search from finding the same spot again.
    int veths = 0;
    for (std::size_t at = 0; (at = links.out.find("epair", at)) != std::string::npos; ++at) ++veths;
    EXPECT_EQ(veths, 200) << "each end is named twice: its own name and its peer's";
  }
  // A reset drops every link the stand-ins made and keeps the underlay.
  ASSERT_EQ(hosts[0]->ctl({"reset"}).exit_code, 0);
  const auto after = hosts[0]->exec({"/usr/sbin/ip", "-o", "link"}).out;
  EXPECT_EQ(after.find("epair"), std::string::npos) << after;
  // The "@" follows the name because em0 is one end of a pair whose other end lies elsewhere;
  // finding it shows that the link to the switch survived. The default route must still lead there
  // as well.
  EXPECT_NE(after.find("em0@"), std::string::npos) << after;
  EXPECT_NE(hosts[0]->tool("/sbin/route", {"-n", "get", "default"}).out.find("interface: em0"),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::e2e
