// vornd inside a simulated host with real networking: its node-local network is made in the
// host's own namespace (the kernel shows the bridge's gateway address), a restart adopts the
// bridge, and a corrupt address plan stops the start with its cause; ports published by
// containers it runs answer from the switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.hpp"
#include "netns_host.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-core/defaults.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNetnsVornd = VORN_TEST_VORND_BIN;

struct NetnsVornd : ::testing::Test {
  fs::path base;
  std::optional<NetnsSwitch> sw;
  std::optional<NetnsHost> host;
  fs::path state, config;
  std::vector<e2e::Run> runs;
  std::optional<image::testing::DockerRegistry> registry;
  std::vector<pid_t> outside;  // programs started on the switch

  void SetUp() override {
    if (!can_make_netns()) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)";
    runs.reserve(8);  // the tests hold references to their runs
    base = netns_test_base("vorn-netns-vornd");
    sw.emplace(base);
    host.emplace(base, "n1", *sw, "192.0.2.11/24");
    state = base / "state";
    const auto root =
        host->tool("/sbin/zfs", {"create", "-o", "mountpoint=" + state.string(), "zroot/vorn"});
    ASSERT_EQ(root.exit_code, 0) << root.err;
    config = base / "vornd.toml";
    write_config("127.0.0.1:" + std::to_string(vorn::testing::reserve_ports()));
  }
  // The daemon's configuration with `addr` as its cluster address, and `extra` lines.
  void write_config(const std::string& addr, const std::string& extra = "") {
    std::ofstream(config) << "socket_path = \"" << (base / "vorn.sock").string()
                          << "\"\nstate_dir = \"" << state.string()
                          << "\"\nnode_name = \"n1\"\nlisten_addr = \"" << addr
                          << "\"\nadvertise_addr = \"" << addr << "\"\n"
                          << extra;
  }
  void TearDown() override {
    for (const pid_t pid : outside) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (auto& run : runs) {
      if (!run.status && run.pid > 0) {
        ::kill(run.pid, SIGKILL);
        ::waitpid(run.pid, nullptr, 0);
      }
    }
    registry.reset();
    // The containers outlive the daemon: their jails and mounts go with the simulated host's.
    if (host) host->ctl({"reset"});
    host.reset();
    sw.reset();
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }

  e2e::Run& start() {
    e2e::Run run;
    run.out = base / ("out" + std::to_string(runs.size()));
    run.err = base / ("err" + std::to_string(runs.size()));
    run.pid = host->spawn({kNetnsVornd, "--config", config.string(), "--log-format", "json"},
                          run.out, run.err);
    runs.push_back(run);
    return runs.back();
  }
  // The run's exit status, waiting at most `limit`.
  std::optional<int> wait_exit(e2e::Run& run, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run.status;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // Until the engine API answers (the signal handlers are set by then).
  bool wait_serving(e2e::Run& run, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !run.status) {
      if (http(base / "vorn.sock", "GET", "/_ping").first == 200) return true;
      int status = 0;
      if (::waitpid(run.pid, &status, WNOHANG) == run.pid) run.status = status;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The registry with the test image in the host's namespace, and a daemon that enforces pf with
  // em0 as its way out and the host's own address as its underlay (as `make run` has it: over
  // loopback the overlay's blackhole remote would be this host), serving; the image's name.
  std::string start_networked(e2e::Run*& run) {
    std::string image;
    host->inside([&] {
      registry.emplace();
      push_test_image(registry->host(), base / "layout");
      image = registry->host() + "/t/wo:1";
    });
    // A fixed port: the host's namespace is this test's alone.
    write_config(host->address() + ":2377", "pf_mode = \"enforce\"\negress_if = \"em0\"\n");
    run = &start();
    return wait_serving(*run) ? image : std::string();
  }
  // The stock docker CLI against the daemon: exit status and output.
  std::pair<int, std::string> docker(const std::string& args) {
    return sh("timeout 120 env DOCKER_HOST=unix://" + (base / "vorn.sock").string() + " docker " +
              args + " 2>&1");
  }
  // A script run on the switch, which reaches the node only over em0.
  std::pair<int, std::string> from_switch(const std::string& script) {
    return sh("nsenter --net=" + sw->pin().string() + " sh -c '" + script + "' 2>&1");
  }
  // Starts a long-running program on the switch, the stand-in for the outside; ended with the
  // test.
  void spawn_on_switch(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/nsenter", "--net=" + sw->pin().string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "spawn " << args[2];
    outside.push_back(pid);
  }
  // Until `done` holds (every 500 ms, at most `limit`).
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    return vorn::testing::eventually(done, limit, 500ms);
  }
  std::optional<Json> wait_for(e2e::Run& run, const std::string& message, const Fields& fields,
                               std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& event : run.events()) {
        if (event_matches(event, message, fields)) return event;
      }
      int status = 0;
      if (!run.status && ::waitpid(run.pid, &status, WNOHANG) == run.pid) run.status = status;
      if (run.status) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
};

TEST_F(NetnsVornd, TheNodeLocalNetworkIsMadeInTheHostsNamespaceAndAdoptedOnRestart) {
  const Fields ready{{"network", "vorn"},
                     {"bridge", "vorn0"},
                     {"subnet", "10.88.0.0/16"},
                     {"gateway", "10.88.0.1"},
                     {"pf_mode", "check"}};
  e2e::Run& first = start();
  ASSERT_TRUE(wait_for(first, "node-local network ready", ready))
      << first.stderr_text() << host->ctl({"log"}).out;
  const auto addresses = host->exec({"/usr/sbin/ip", "-o", "-4", "addr", "show"});
  EXPECT_NE(addresses.out.find("10.88.0.1/16"), std::string::npos) << addresses.out;
  const auto machine =
      SystemRunner().run_sync(CommandSpec("/usr/sbin/ip", {"-o", "-4", "addr", "show"}));
  EXPECT_EQ(machine.out.find("10.88.0.1/16"), std::string::npos) << "the machine's own links";
  ASSERT_EQ(host->ctl({"log", "--clear"}).exit_code, 0);
  ASSERT_TRUE(wait_serving(first)) << first.stderr_text();
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first, 60s), 0) << first.stderr_text();

  e2e::Run& second = start();
  ASSERT_TRUE(wait_for(second, "node-local network ready", ready)) << second.stderr_text();
  const std::string commands = host->ctl({"log"}).out;
  EXPECT_EQ(commands.find("bridge create"), std::string::npos) << commands;
  EXPECT_NE(commands.find("ifconfig vorn0"), std::string::npos) << commands;
  ASSERT_TRUE(wait_serving(second)) << second.stderr_text();
  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(wait_exit(second, 60s), 0) << second.stderr_text();

  std::ofstream(state / "net" / "vorn.json", std::ios::trunc) << "{";
  e2e::Run& third = start();
  EXPECT_EQ(wait_exit(third, 60s), 1) << third.stderr_text();
  const std::string all = third.stderr_text() + "\n" + [&] {
    std::string out;
    for (const auto& e : third.events()) out += e.dump() + "\n";
    return out;
  }();
  EXPECT_NE(all.find("failed to open the node-local network manager"), std::string::npos) << all;
  EXPECT_NE(all.find("corrupt IPAM state file " + (state / "net" / "vorn.json").string()),
            std::string::npos)
      << all;
}

// A container's published port (a pf redirect, mirrored into the host's nftables) and a
// service's port with the PROXY protocol label (the daemon's own listener) answer connections
// from the switch, each reaching the task's process in its jail.
TEST_F(NetnsVornd, PublishedPortsReachTheRunningTasksFromTheSwitch) {
  if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
  e2e::Run* started = nullptr;
  const std::string image = start_networked(started);
  e2e::Run& run = *started;
  ASSERT_FALSE(image.empty()) << run.stderr_text();
  auto [status, out] =
      docker("run -d --name web -p 8080:80 " + image + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("service create -d --endpoint-mode dnsrr --name echo --label " +
                                 std::string(core::defaults::kProxyProtocolLabel) +
                                 "=v2 --publish mode=host,published=8081,target=80 " + image +
                                 " /bin/busybox nc -ll -p 80 -e /bin/cat");
  ASSERT_EQ(status, 0) << out;

  const std::string node = host->address();
  std::string served;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    served = from_switch("curl -s -m 2 http://" + node + ":8080/" + image::testing::kWhiteoutUpper)
                 .second;
    if (served == image::testing::kWhiteoutUpperText) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(served, image::testing::kWhiteoutUpperText)
      << docker("ps -a").second << host->exec({"/usr/sbin/nft", "list", "ruleset"}).out
      << run.stderr_text();

  // The member echoes what the proxy sends: the PROXY v2 header naming the switch's address as
  // the client, then the client's bytes; the client's half-close ends the member's reply.
  std::string echoed;
  while (std::chrono::steady_clock::now() < until + 60s) {
    echoed = from_switch("printf hello | socat -t 5 - TCP:" + node +
                         ":8081 | od -An -tx1 | tr -d \" \\n\"")
                 .second;
    if (echoed.find("68656c6c6f") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  // "\r\n\r\n\0\r\nQUIT\n", version 2 PROXY over TCP/IPv4, 12 address bytes, the source 192.0.2.1.
  EXPECT_EQ(echoed.rfind("0d0a0d0a000d0a515549540a2111000cc0000201", 0), 0U) << echoed;
  EXPECT_TRUE(echoed.ends_with("68656c6c6f")) << echoed;
  const std::string events = [&] {
    std::string text;
    for (const auto& e : run.events()) text += e.dump() + "\n";
    return text;
  }();
  EXPECT_NE(events.find("proxy listener bound (PROXY protocol v2)"), std::string::npos) << events;

  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(wait_exit(run, 60s), 0) << run.stderr_text();
}

// A busybox httpd on `port` that answers GET /id with `text`.
std::string serving(const std::string& text, int port) {
  return "/bin/busybox sh -c \"mkdir -p /w && echo " + text +
         " > /w/id && exec /bin/busybox httpd -f -p " + std::to_string(port) + " -h /w\"";
}

// A published port takes only what is addressed to the host: a container's connection to the same
// port of an outside address reaches that address, for a container's port (published on the host
// alone) as for a service's (through the routing mesh), while the port still answers at the host's
// address from the switch and from a container of the node.
TEST_F(NetnsVornd, APublishedPortTakesOnlyWhatIsAddressedToTheHost) {
  if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
  e2e::Run* run = nullptr;
  const std::string image = start_networked(run);
  ASSERT_FALSE(image.empty()) << run->stderr_text();
  const std::vector<std::pair<int, std::string>> published{{34180, "hostport"}, {34182, "mesh"}};
  for (const auto& [port, _] : published) {
    const std::string listen = "TCP-LISTEN:" + std::to_string(port);  // fixed-port-ok: the switch
    spawn_on_switch({"/usr/bin/socat", listen + ",bind=192.0.2.1,fork,reuseaddr",
                     "SYSTEM:echo HTTP/1.0 200 OK; echo; echo outside"});
  }
  auto [status, out] =
      docker("run -d --name hostport -p 34180:8080 " + image + " " + serving("hostport", 8080));
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      docker("service create -d --endpoint-mode dnsrr --name mesh -p 34182:8080 " + image + " " +
             serving("mesh", 8080));
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("run -d --name client " + image + " /bin/busybox sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const auto from_client = [&](const std::string& address, int port) {
    return docker("exec client /bin/busybox timeout 5 /bin/busybox wget -q -O - http://" + address +
                  ":" + std::to_string(port) + "/id")
        .second;
  };
  const std::string node = host->address();
  for (const auto& [port, owner] : published) {
    const std::string p = std::to_string(port);
    std::string got;
    EXPECT_TRUE(eventually(
        [&] {
          got = from_switch("curl -s -m 3 http://" + node + ":" + p + "/id").second;
          return got == owner + "\n";
        },
        120s))
        << port << " from the switch: " << got << docker("ps -a").second << run->stderr_text();
    EXPECT_TRUE(eventually([&] { return (got = from_client(node, port)) == owner + "\n"; }, 60s))
        << port << " from a container at the host's address: " << got
        << host->exec({"/usr/sbin/nft", "list", "ruleset"}).out;
    EXPECT_TRUE(
        eventually([&] { return (got = from_client("192.0.2.1", port)) == "outside\n"; }, 30s))
        << port << " from a container at an outside address: " << got
        << host->exec({"/usr/sbin/nft", "list", "ruleset"}).out;
  }
  ::kill(run->pid, SIGTERM);
  EXPECT_EQ(wait_exit(*run, 60s), 0) << run->stderr_text();
}

// A host port already held is given to no second workload, by a container or a service, at create
// or by --publish-add; each refusal names the holder, the refused container stays created, and
// the first owner still answers every request.
TEST_F(NetnsVornd, AHeldHostPortIsGivenToNoSecondWorkload) {
  if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
  e2e::Run* run = nullptr;
  const std::string image = start_networked(run);
  ASSERT_FALSE(image.empty()) << run->stderr_text();

  auto [status, out] =
      docker("run -d --name app1 -p 34080:8080 " + image + " " + serving("app1", 8080));
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker(
      "service create -d --endpoint-mode dnsrr --replicas 2 --name webx -p "
      "34082:8080 " +
      image + " " + serving("webx", 8080));
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      docker("run -d --name pc1 -p 34088:80 " + image + " " + serving("pc1", 80));
  ASSERT_EQ(status, 0) << out;
  const std::string node = host->address();
  const auto answers = [&](int port) {
    return from_switch("curl -s -m 3 http://" + node + ":" + std::to_string(port) + "/id").second;
  };
  // The mesh routes to a task from its start on, before its server listens: ready is when four
  // answers in a row, both of the service's tasks in turn, come from the owner.
  const auto ready = [&](int port, const std::string& owner) {
    for (int i = 0; i < 4; ++i) {
      if (answers(port) != owner + "\n") return false;
    }
    return true;
  };
  for (const auto& [port, owner] :
       std::vector<std::pair<int, std::string>>{{34080, "app1"}, {34082, "webx"}, {34088, "pc1"}}) {
    EXPECT_TRUE(eventually([&] { return ready(port, owner); }, 120s))
        << port << docker("ps -a").second << docker("service ps webx").second << run->stderr_text();
  }

  // A service after a container and after a service, a container after a service and after a
  // container.
  for (const auto& [port, holder] : std::vector<std::pair<std::string, std::string>>{
           {"34080", "container 'app1'"}, {"34082", "service 'webx'"}}) {
    std::tie(status, out) = docker("service create -d --endpoint-mode dnsrr --name steal -p " +
                                   port + ":8080 " + image + " " + serving("steal", 8080));
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("port '" + port + "' is already in use by " + holder), std::string::npos)
        << out;
  }
  for (const auto& [name, port, holder] : std::vector<std::tuple<std::string, int, std::string>>{
           {"pc3", 34082, "service 'webx'"}, {"pc2", 34088, "container 'pc1'"}}) {
    std::tie(status, out) = docker("run -d --name " + name + " -p " + std::to_string(port) +
                                   ":80 " + image + " " + serving(name, 80));
    EXPECT_EQ(status, 125) << out;
    EXPECT_NE(out.find("Bind for 0.0.0.0:" + std::to_string(port) +
                       " failed: port is already allocated to " + holder),
              std::string::npos)
        << out;
    EXPECT_EQ(docker("inspect -f '{{.State.Status}}' " + name).second, "created\n") << name;
  }
  // A port added to a service by an update.
  for (const auto& [port, holder] : std::vector<std::pair<std::string, std::string>>{
           {"34080", "container 'app1'"}, {"34088", "container 'pc1'"}}) {
    std::tie(status, out) = docker("service update -d --publish-add " + port + ":8080 webx");
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("port '" + port + "' is already in use by " + holder), std::string::npos)
        << out;
  }
  EXPECT_EQ(docker("service inspect -f '{{len .Spec.EndpointSpec.Ports}}' webx").second, "1\n");
  EXPECT_EQ(docker("service ls -q --filter name=steal").second, "");

  // Every request still reaches the first owner.
  for (const auto& [port, owner] :
       std::vector<std::pair<int, std::string>>{{34080, "app1"}, {34082, "webx"}, {34088, "pc1"}}) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(answers(port), owner + "\n")
          << port << " #" << i << docker("ps -a").second << docker("service ps webx").second;
    }
  }
  ::kill(run->pid, SIGTERM);
  EXPECT_EQ(wait_exit(*run, 60s), 0) << run->stderr_text();
}

// The id of the running container whose name starts with `prefix` (a service's task: its name
// starts with the service's), or empty.
std::string container_named(NetnsVornd& t, const std::string& prefix) {
  std::istringstream rows(t.docker("ps --format '{{.ID}} {{.Names}}'").second);
  for (std::string id, name; rows >> id >> name;) {
    if (name.rfind(prefix, 0) == 0) return id;
  }
  return "";
}

// The ids of the running containers whose names start with `prefix`, in name order.
std::vector<std::string> containers_named(NetnsVornd& t, const std::string& prefix) {
  std::map<std::string, std::string> found;
  std::istringstream rows(t.docker("ps --format '{{.ID}} {{.Names}}'").second);
  for (std::string id, name; rows >> id >> name;) {
    if (name.rfind(prefix, 0) == 0) found.emplace(name, id);
  }
  std::vector<std::string> ids;
  for (const auto& [_, id] : found) ids.push_back(id);
  return ids;
}

// A container takes no neighbour's gateway by ARP: one that puts its neighbours' gateway on its
// own link and announces it (gratuitous ARP) changes the entry of no other container, on the
// node-local network (the gateway of standalone containers) as on an overlay network (the node's
// gateway there, the tasks' DNS responder).
TEST_F(NetnsVornd, AGratuitousArpForTheGatewayChangesNoOtherContainersEntry) {
  if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
  e2e::Run* run = nullptr;
  const std::string image = start_networked(run);
  ASSERT_FALSE(image.empty()) << run->stderr_text();
  auto [status, out] = docker("network create -d overlay ov");
  ASSERT_EQ(status, 0) << out;
  for (const char* name : {"local1", "local2"}) {
    std::tie(status, out) =
        docker(std::string("run -d --name ") + name + " " + image + " /bin/busybox sleep 1d");
    ASSERT_EQ(status, 0) << out;
  }
  std::tie(status, out) =
      docker("service create -d --endpoint-mode dnsrr --replicas 2 --network ov --name pair " +
             image + " /bin/busybox sleep 1d");
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> pair;
  ASSERT_TRUE(eventually(
      [&] {
        pair = containers_named(*this, "pair");
        return pair.size() == 2 && std::all_of(pair.begin(), pair.end(), [&](const auto& id) {
                 return docker("exec " + id + " /bin/busybox true").first == 0;
               });
      },
      120s))
      << docker("service ps pair").second << run->stderr_text();
  const auto in = [&](const std::string& container, const std::string& script) {
    return docker("exec " + container + " /bin/busybox sh -c '" + script + "'").second;
  };
  // The tasks' resolver is the node's gateway on their overlay network.
  const std::string responder =
      in(pair[0], "/bin/busybox awk \"/^nameserver/ { print \\$2; exit }\" /etc/resolv.conf");
  ASSERT_EQ(responder.find("Error"), std::string::npos)
      << responder << docker("service ps --no-trunc pair").second << run->stderr_text();
  const std::string node_gateway = "10.88.0.1";

  const struct {
    std::string victim, attacker, gateway;
  } cases[] = {{"local1", "local2", node_gateway},
               {pair[0], pair[1], responder.substr(0, responder.find('\n'))}};
  for (const auto& c : cases) {
    // The MAC of the victim's entry for its gateway, as the kernel lists it, or the listing.
    const auto entry = [&] {
      const std::string shown = in(c.victim, "/bin/busybox ip neigh show " + c.gateway);
      const auto at = shown.find(" lladdr ");
      return at == std::string::npos ? shown : shown.substr(at + 8, 17);
    };
    EXPECT_EQ(docker("exec " + c.victim + " /bin/busybox ping -c 1 -W 3 " + c.gateway).first, 0)
        << c.victim << " reaches its gateway " << c.gateway;
    const std::string before = entry();
    ASSERT_EQ(before.size(), 17U) << c.victim << " has no entry for " << c.gateway << ": "
                                  << before;
    // Three announcements a second apart: the last comes after the kernel's lock time, when an
    // entry that may be replaced is.
    const std::string attack =
        in(c.attacker, "set -- $(/bin/busybox ip route get " + c.gateway +
                           "); /bin/busybox ip addr add " + c.gateway +
                           "/32 dev $3 && /bin/busybox ip -o link show dev $3 | "
                           "/bin/busybox awk \"{ for (i = 1; i < NF; i++) if (\\$i == "
                           "\\\"link/ether\\\") print \\$(i + 1) }\" && "
                           "/bin/busybox arping -U -c 3 -I $3 -s " +
                           c.gateway + " " + c.gateway);
    const std::string attacker_mac = attack.substr(0, attack.find('\n'));
    ASSERT_EQ(attacker_mac.size(), 17U) << c.attacker << ": " << attack;
    const std::string after = entry();
    EXPECT_EQ(after, before) << c.victim << "'s entry for " << c.gateway << " moved (attacker "
                             << attacker_mac << "): " << attack;
    EXPECT_NE(after, attacker_mac);
  }
  ::kill(run->pid, SIGTERM);
  EXPECT_EQ(wait_exit(*run, 60s), 0) << run->stderr_text();
}

// A workload's traffic stays within the networks it joined: a task of one overlay network
// reaches no task of another, neither at its bridge address nor at its overlay address, a
// standalone container no task's address and no task a container's; each still reaches its own
// network's members and the outside (the switch). A task's inspect shows every network it is on
// with its address there, and a service is refused a node-local network.
TEST_F(NetnsVornd, NetworksReachOnlyTheirOwnMembersAndTheOutside) {
  if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
  e2e::Run* run = nullptr;
  const std::string image = start_networked(run);
  ASSERT_FALSE(image.empty()) << run->stderr_text();
  for (const char* args :
       {"network create -d overlay ov1", "network create -d overlay ov2", "network create nb1"}) {
    const auto [status, out] = docker(args);
    ASSERT_EQ(status, 0) << args << ": " << out;
  }
  auto [status, out] =
      docker("service create -d --endpoint-mode dnsrr --network nb1 --name local " + image +
             " /bin/busybox sleep 1d");
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("The network nb1 cannot be used with services. Only networks scoped to the "
                     "swarm can be used, such as those created with the overlay driver."),
            std::string::npos)
      << out;
  EXPECT_EQ(docker("service ls -q --filter name=local").second, "");

  for (const auto& [name, network] : std::vector<std::pair<std::string, std::string>>{
           {"front", "ov1"}, {"peer", "ov1"}, {"iso", "ov2"}}) {
    std::tie(status, out) = docker("service create -d --endpoint-mode dnsrr --network " + network +
                                   " --name " + name + " " + image + " " + serving(name, 80));
    ASSERT_EQ(status, 0) << out;
  }
  for (const char* name : {"c1", "c2"}) {
    std::tie(status, out) =
        docker(std::string("run -d --name ") + name + " " + image + " " + serving(name, 80));
    ASSERT_EQ(status, 0) << out;
  }
  std::map<std::string, std::string> id;
  ASSERT_TRUE(eventually(
      [&] {
        for (const char* name : {"front", "peer", "iso", "c1", "c2"}) {
          id[name] = container_named(*this, name);
          if (id[name].empty()) return false;
        }
        return true;
      },
      120s))
      << docker("ps -a").second << run->stderr_text();
  // Every network each is on, with its address there.
  std::map<std::string, Json> networks;
  for (const auto& [name, container] : id) {
    networks[name] =
        Json::parse(docker("inspect -f '{{json .NetworkSettings.Networks}}' " + container).second,
                    nullptr, false);
  }
  const auto address = [&](const std::string& name, const std::string& network) {
    const Json& all = networks[name];
    if (!all.is_object() || !all.contains(network)) return std::string();
    return all[network].value("IPAddress", std::string());
  };
  for (const auto& [name, network] : std::vector<std::pair<std::string, std::string>>{
           {"front", "ov1"}, {"peer", "ov1"}, {"iso", "ov2"}}) {
    EXPECT_FALSE(address(name, "vorn").empty()) << name << " " << networks[name].dump();
    EXPECT_FALSE(address(name, network).empty()) << name << " " << networks[name].dump();
  }
  EXPECT_EQ(networks["c1"].size(), 1U) << networks["c1"].dump();

  // GET /id from the container `from` at `host`: the body, or empty.
  const auto fetch = [&](const std::string& from, const std::string& host) {
    return docker("exec " + id[from] + " /bin/busybox timeout 5 /bin/busybox wget -q -O - http://" +
                  host + "/id")
        .second;
  };
  const auto pings = [&](const std::string& from, const std::string& host) {
    return docker("exec " + id[from] + " /bin/busybox ping -c 1 -W 3 " + host).first == 0;
  };
  // What each may reach: its own network's members and the outside.
  for (const auto& [from, to, network] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"front", "peer", "ov1"},
                                                                      {"c1", "c2", "vorn"}}) {
    std::string got;
    EXPECT_TRUE(
        eventually([&] { return (got = fetch(from, address(to, network))) == to + "\n"; }, 60s))
        << from << " -> " << to << ": " << got
        << host->exec({"/usr/sbin/nft", "list", "ruleset"}).out;
  }
  for (const char* from : {"front", "iso", "c1"}) {
    EXPECT_TRUE(eventually([&] { return pings(from, "192.0.2.1"); }, 60s)) << from;
  }
  // And what none may.
  const struct {
    const char* from;
    const char* to;
    const char* network;
    const char* what;
  } refused[] = {
      {"front", "iso", "vorn", "another overlay's task at its bridge address"},
      {"front", "iso", "ov2", "another overlay's task at its overlay address"},
      {"front", "peer", "vorn", "a task of its own overlay at its bridge address"},
      {"front", "c1", "vorn", "a standalone container"},
      {"c1", "iso", "vorn", "a task at its bridge address"},
      {"c1", "iso", "ov2", "a task at its overlay address"},
      {"iso", "front", "ov1", "another overlay's task at its overlay address"},
  };
  for (const auto& r : refused) {
    const std::string to = address(r.to, r.network);
    EXPECT_NE(fetch(r.from, to), std::string(r.to) + "\n")
        << r.from << " reached " << r.what << " (" << to << ")";
    EXPECT_FALSE(pings(r.from, to)) << r.from << " pinged " << r.what << " (" << to << ")";
  }
  ::kill(run->pid, SIGTERM);
  EXPECT_EQ(wait_exit(*run, 60s), 0) << run->stderr_text();
}

}  // namespace
}  // namespace vorn::e2e
