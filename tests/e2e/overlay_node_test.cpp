// Two simulated nodes on one switch, each with two busybox jails of the jail stand-in on overlay
// network "blue": the overlay node driver (run inside each node) builds the interfaces and then
// programs the VTEPs' forwarding tables and the jails' ARP tables, and the jails really talk
// across the tunnel. Needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "netns_host.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vorn-runtime/oci.hpp"

extern char** environ;

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kOnOverlayNode = VORN_TEST_OVERLAY_NODE_BIN;
const std::string kOnPrefix = VORN_TEST_TOOL_PREFIX;
const std::string kOnRootfs = VORN_TEST_ROOTFS_SCRIPT;

struct OnJail {
  std::string node;  // "a" or "b"
  std::string id;
  std::string address;
  std::string mac;  // derived from the address: 02:42 and its four octets
  fs::path pin;     // the jail's network namespace
};

std::string on_derived_mac(const std::string& address) {
  unsigned o[4];
  std::sscanf(address.c_str(), "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]);
  char text[18];
  std::snprintf(text, sizeof text, "02:42:%02x:%02x:%02x:%02x", o[0], o[1], o[2], o[3]);
  return text;
}

CommandOutput on_run(const std::string& program, std::vector<std::string> args) {
  return SystemRunner().run_sync(CommandSpec(program, std::move(args)));
}

// Answers UDP datagrams and TCP connections on `address`:7000 with their own bytes, until killed.
const char* const kOnEchoServer =
    "import socket, select, sys\n"
    "a = sys.argv[1]\n"
    "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((a, 7000))\n"
    "t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "t.bind((a, 7000)); t.listen(16)\n"
    "print('ready', flush=True)\n"
    "while True:\n"
    "  r, _, _ = select.select([u, t], [], [])\n"
    "  if u in r:\n"
    "    data, peer = u.recvfrom(256); u.sendto(data, peer)\n"
    "  if t in r:\n"
    "    c, _ = t.accept(); c.settimeout(5)\n"
    "    try:\n"
    "      c.sendall(c.recv(256))\n"
    "    except OSError:\n"
    "      pass\n"
    "    c.close()\n";

// Sends one datagram to `address`:7000 up to three times; prints what came back.
const char* const kOnUdpProbe =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(1)\n"
    "for _ in range(3):\n"
    "  s.sendto(b'over', (sys.argv[1], 7000))\n"
    "  try:\n"
    "    print(s.recv(64).decode()); break\n"
    "  except OSError:\n"
    "    pass\n";

struct OverlayNodes : ::testing::Test {
  fs::path base;
  std::optional<NetnsSwitch> sw;
  std::map<std::string, std::unique_ptr<NetnsHost>> nodes;
  std::vector<OnJail> jails;
  std::vector<pid_t> servers;

  void SetUp() override {
    if (!can_make_netns()) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs python3";
    base = netns_test_base("vorn-overlay-node");
    sw.emplace(base);
    nodes["a"] = std::make_unique<NetnsHost>(base, "a", *sw, "192.0.2.2/24");
    nodes["b"] = std::make_unique<NetnsHost>(base, "b", *sw, "192.0.2.3/24");
    for (const auto& [name, node] : nodes) {
      const auto rule = node->tool("/sbin/devfs", {"rule", "-s", "5000", "add", "include", "1"});
      ASSERT_TRUE(rule.success()) << rule.err;
    }
    for (const auto& [node, id, address] :
         {std::tuple{"a", "c1", "10.0.9.5"}, std::tuple{"a", "c2", "10.0.9.6"},
          std::tuple{"b", "c3", "10.0.9.7"}, std::tuple{"b", "c4", "10.0.9.8"}}) {
      ASSERT_NO_FATAL_FAILURE(start_jail(node, id, address));
    }
  }

  void TearDown() override {
    for (const pid_t pid : servers) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const auto& j : jails) ocijail(j.node, {"delete", "--force", j.id});
    nodes.clear();
    sw.reset();
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }

  NetnsHost& node(const std::string& name) { return *nodes.at(name); }
  const OnJail& jail(const std::string& id) const {
    return *std::find_if(jails.begin(), jails.end(), [&](const OnJail& j) { return j.id == id; });
  }

  CommandOutput ocijail(const std::string& on, std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", (base / ("ocijail-" + on)).string()});
    return node(on).tool("/usr/local/bin/ocijail", std::move(args));
  }

  // A running busybox vnet jail; its output goes to files so no pipe of ours stays open.
  void start_jail(const std::string& on, const std::string& id, const std::string& address) {
    const fs::path bundle = base / ("bundle-" + id);
    fs::create_directories(bundle);
    ASSERT_TRUE(on_run(kOnRootfs, {(bundle / "rootfs").string()}).success());
    runtime::BundleSpec spec;
    spec.rootfs = bundle / "rootfs";
    spec.args = {"sleep", "100000"};
    spec.env = {"PATH=/bin:/sbin"};
    spec.cwd = "/";
    spec.platform = runtime::JailPlatform::Linux;
    spec.vnet = true;
    std::ofstream(bundle / "config.json") << runtime::config_json(runtime::build_config(spec));
    const std::string create = "exec " + kOnPrefix + "/usr/local/bin/ocijail --root " +
                               (base / ("ocijail-" + on)).string() + " create -b " +
                               bundle.string() + " --pid-file " + (bundle / "pid").string() + " " +
                               id + " </dev/null >" + (bundle / "log").string() + " 2>&1";
    const auto made = node(on).exec({"/bin/sh", "-c", create});
    ASSERT_TRUE(made.success()) << made.err << fs::path(bundle / "log");
    const auto started = ocijail(on, {"start", id});
    ASSERT_TRUE(started.success()) << started.err;
    const Json table = vorn::platform::sim::read_jail_table(node(on).root());
    const fs::path pin = table.at("jails").at(id).at("net_pin").get<std::string>();
    jails.push_back({on, id, address, on_derived_mac(address), pin});
  }

  // The description of node `on`: its own jails as tasks, every other listed jail as a remote.
  Json description(const std::string& on, const std::set<std::string>& dropped = {},
                   bool program = true) {
    Json tasks = Json::array();
    Json remotes = Json::array();
    for (const auto& j : jails) {
      if (dropped.contains(j.id)) continue;
      if (j.node == on) {
        tasks.push_back({{"id", "t-" + j.id}, {"jail", j.id}, {"address", j.address}});
      } else {
        remotes.push_back({{"address", j.address}, {"vtep", node(j.node).address()}});
      }
    }
    return Json{{"network", "blue"},
                {"vni", 42},
                {"subnet", "10.0.9.0/24"},
                {"gateway", on == "a" ? "10.0.9.2" : "10.0.9.3"},
                {"mtu", 1450},
                {"local_vtep", node(on).address()},
                {"default_remote", "192.0.2.254"},
                {"program", program},
                {"tasks", tasks},
                {"remotes", remotes}};
  }

  // One driver pass on node `on`; its report.
  Json pass(const std::string& on, const Json& doc) {
    const fs::path file = base / ("overlay-" + on + ".json");
    std::ofstream(file) << doc.dump();
    const auto out = node(on).exec({kOnOverlayNode, file.string()});
    EXPECT_EQ(out.exit_code, 0) << on << ": " << out.out << out.err;
    if (out.exit_code != 0) return Json::object();
    return Json::parse(out.out);
  }

  void serve_everywhere() {
    for (const auto& j : jails) {
      const fs::path ready = base / ("server-" + j.id);
      std::vector<std::string> argv_text{"/usr/bin/nsenter", "--net=" + j.pin.string(),
                                         "/usr/bin/python3", "-c",
                                         kOnEchoServer,      j.address};
      std::vector<char*> argv;
      for (auto& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      ::posix_spawn_file_actions_addopen(&actions, 1, ready.c_str(), O_WRONLY | O_CREAT, 0644);
      ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
      ::posix_spawn_file_actions_destroy(&actions);
      servers.push_back(pid);
      // Waits for the bind (the limit only ends a hung test).
      for (int i = 0; i < 500; ++i) {
        std::ifstream in(ready);
        std::string word;
        if (in >> word && word == "ready") break;
        ::usleep(10000);
      }
    }
  }

  bool udp_reaches(const OnJail& from, const OnJail& to) {
    const auto out = on_run("/usr/bin/nsenter", {"--net=" + from.pin.string(), "/usr/bin/python3",
                                                 "-c", kOnUdpProbe, to.address});
    return out.out == "over\n";
  }
  // A TCP exchange by busybox nc inside the jail.
  bool tcp_reaches(const OnJail& from, const OnJail& to) {
    const fs::path process = base / ("nc-" + from.id + ".json");
    std::ofstream(process) << Json{
        {"args", {"sh", "-c", "echo hi | nc -w 3 " + to.address + " 7000"}},
        {"cwd", "/"},
        {"env", {"PATH=/bin:/sbin"}},
        {"user",
         {{"uid", 0},
          {"gid", 0}}}}.dump();
    const auto out = ocijail(from.node, {"exec", "--process", process.string(), from.id});
    return out.exit_code == 0 && out.out == "hi\n";
  }

  // The VTEP's static entries on node `on` ("MAC dst VTEP" and the state words), without the
  // default remote.
  std::set<std::string> fdb_of(const std::string& on) {
    const auto out = node(on).exec({"/usr/sbin/bridge", "fdb", "show", "dev", "vorn-vx42"});
    EXPECT_TRUE(out.success()) << out.err;
    std::set<std::string> rows;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" dst ") == std::string::npos || line.rfind("00:00:00:00:00:00", 0) == 0)
        continue;
      rows.insert(line);
    }
    return rows;
  }
  // Every IPv4 neighbour entry of the jail, as `ip -4 neigh show` prints it.
  std::set<std::string> neigh_of(const OnJail& j) {
    const auto out = on_run("/usr/bin/nsenter",
                            {"--net=" + j.pin.string(), "/usr/sbin/ip", "-4", "neigh", "show"});
    EXPECT_TRUE(out.success()) << out.err;
    std::set<std::string> rows;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) rows.insert(line);
    }
    return rows;
  }
  std::set<std::string> permanent_neigh_of(const OnJail& j) {
    std::set<std::string> rows;
    for (const auto& row : neigh_of(j)) {
      if (row.find("PERMANENT") != std::string::npos) rows.insert(row);
    }
    return rows;
  }
  // What the passes should have left on node `on`: the endpoints of the other node behind its
  // VTEP, permanent.
  std::set<std::string> expected_fdb(const std::string& on, const std::set<std::string>& dropped) {
    std::set<std::string> rows;
    for (const auto& other : jails) {
      if (other.node == on || dropped.contains(other.id)) continue;
      rows.insert(other.mac + " dst " + node(other.node).address() + " self permanent");
    }
    return rows;
  }
  // The permanent entries reduced to "ADDRESS MAC".
  static std::set<std::string> neigh_pairs(const std::set<std::string>& rows) {
    std::set<std::string> out;
    for (const auto& row : rows) {
      std::istringstream words(row);
      std::string addr, word, mac;
      words >> addr;
      while (words >> word) {
        if (word == "lladdr") words >> mac;
      }
      out.insert(addr + " " + mac);
    }
    return out;
  }
  std::set<std::string> expected_pairs(const OnJail& j, const std::set<std::string>& dropped) {
    std::set<std::string> out;
    for (const auto& other : jails) {
      if (other.id == j.id || dropped.contains(other.id)) continue;
      out.insert(other.address + " " + other.mac);
    }
    return out;
  }
};

TEST_F(OverlayNodes, JailsOnTwoNodesTalkOnlyOnceTheirEntriesAreProgrammed) {
  // The interfaces alone: nothing is known about the other node's endpoints.
  for (const auto& on : {"a", "b"}) {
    const Json report = pass(on, description(on, {}, false));
    ASSERT_EQ(report.value("attached", Json::array()).size(), 2u) << report.dump();
  }
  serve_everywhere();
  EXPECT_FALSE(udp_reaches(jail("c1"), jail("c3"))) << "no forwarding entry yet";
  EXPECT_FALSE(udp_reaches(jail("c4"), jail("c2"))) << "no forwarding entry yet";

  for (const auto& on : {"a", "b"}) {
    const Json report = pass(on, description(on));
    ASSERT_TRUE(report.contains("applied")) << report.dump();
    EXPECT_EQ(report["applied"]["fdb_added"].size(), 2u) << report.dump();
    // Each of the two jails learns the three others.
    EXPECT_EQ(report["applied"]["arp_added"].size(), 6u) << report.dump();
    EXPECT_EQ(report["applied"]["failures"], Json::array()) << report.dump();
  }
  for (const auto& from : jails) {
    for (const auto& to : jails) {
      if (from.id == to.id) continue;
      EXPECT_TRUE(udp_reaches(from, to)) << from.id << " -> " << to.id << " by UDP";
      EXPECT_TRUE(tcp_reaches(from, to)) << from.id << " -> " << to.id << " by TCP";
    }
  }
  for (const auto& on : {"a", "b"}) EXPECT_EQ(fdb_of(on), expected_fdb(on, {})) << on;
  for (const auto& j : jails) {
    EXPECT_EQ(neigh_pairs(permanent_neigh_of(j)), expected_pairs(j, {})) << j.id;
    // Nothing was resolved the ordinary way: every entry the jail holds is a programmed one.
    EXPECT_EQ(neigh_of(j), permanent_neigh_of(j)) << j.id;
  }
}

TEST_F(OverlayNodes, ADroppedEndpointLeavesBothNodesAndAnUnchangedPassChangesNothing) {
  for (const auto& on : {"a", "b"}) pass(on, description(on));
  serve_everywhere();
  ASSERT_TRUE(udp_reaches(jail("c1"), jail("c4")));

  // c4 goes: its node takes its interface away, the other node its remote entries.
  const Json b = pass("b", description("b", {"c4"}));
  EXPECT_EQ(b.value("detached", Json::array()).size(), 1u) << b.dump();
  EXPECT_EQ(b["applied"]["arp_removed"], Json::array({Json::array({"c3", "10.0.9.8"})}))
      << b.dump();
  const Json a = pass("a", description("a", {"c4"}));
  EXPECT_EQ(a["applied"]["fdb_removed"], Json::array({jail("c4").mac})) << a.dump();
  EXPECT_EQ(a["applied"]["arp_removed"].size(), 2u) << a.dump();
  for (const auto& on : {"a", "b"}) EXPECT_EQ(fdb_of(on), expected_fdb(on, {"c4"})) << on;
  for (const auto& id : {"c1", "c2", "c3"}) {
    EXPECT_EQ(neigh_pairs(permanent_neigh_of(jail(id))), expected_pairs(jail(id), {"c4"})) << id;
  }
  EXPECT_FALSE(udp_reaches(jail("c1"), jail("c4")));
  EXPECT_FALSE(udp_reaches(jail("c3"), jail("c4")));
  EXPECT_TRUE(udp_reaches(jail("c1"), jail("c3")));

  // Another pass with the same description: nothing to do, and the kernel's tables stay as
  // they are, entry for entry. Only the programmed neighbour entries are compared: the probes
  // towards c4 above leave the kernel resolving its address, and that entry turns FAILED in its
  // own time.
  std::map<std::string, std::set<std::string>> before;
  for (const auto& on : {"a", "b"}) before[on] = fdb_of(on);
  for (const auto& id : {"c1", "c2", "c3"}) before[id] = permanent_neigh_of(jail(id));
  for (const auto& on : {"a", "b"}) {
    const Json again = pass(on, description(on, {"c4"}));
    EXPECT_EQ(again["applied"]["summary"],
              "fdb +0 ~0 -0 (absent 0), arp +0 -0 (absent 0), failures 0")
        << again.dump();
    EXPECT_EQ(again["attached"], Json::array()) << again.dump();
    EXPECT_EQ(again["detached"], Json::array()) << again.dump();
    EXPECT_EQ(fdb_of(on), before[on]) << on;
  }
  for (const auto& id : {"c1", "c2", "c3"}) {
    EXPECT_EQ(permanent_neigh_of(jail(id)), before[id]) << id;
  }

  // c4 comes back on a new interface in the same jail: its table is programmed afresh.
  for (const auto& on : {"b", "a"}) pass(on, description(on));
  EXPECT_EQ(neigh_pairs(permanent_neigh_of(jail("c4"))), expected_pairs(jail("c4"), {}));
  EXPECT_TRUE(udp_reaches(jail("c4"), jail("c1")));
  EXPECT_TRUE(udp_reaches(jail("c1"), jail("c4")));
}

// A description the driver cannot use is refused before anything is touched, with its reason.
// ---- the same nodes with the daemon's overlay manager: one driver run per daemon start

const std::string kOnManager = VORN_TEST_OVERLAY_MANAGER_BIN;

// An object id made from a readable seed.
std::string on_id(const std::string& seed) { return seed + std::string(25 - seed.size(), '0'); }

struct OverlayManagers : OverlayNodes {
  const std::string network_id = on_id("netblue");

  std::string node_id(const std::string& on) const { return on_id("node" + on); }
  static std::string task_of(const std::string& jail) { return on_id("task" + jail); }

  // The snapshot node `on` receives: network blue with one endpoint per listed jail (c3 is
  // service "web"); its own listed jails are attached, the `detach` ones taken off.
  Json manager_doc(const std::string& on, const std::set<std::string>& listed,
                   const std::set<std::string>& detach = {}, int serve_ms = 0) {
    Json endpoints = Json::array();
    Json local = Json::array();
    for (const auto& j : jails) {
      if (!listed.contains(j.id)) continue;
      endpoints.push_back({{"task_id", task_of(j.id)},
                           {"node_id", node_id(j.node)},
                           {"addr", j.address},
                           {"vtep", node(j.node).address()},
                           {"service_name", j.id == "c3" ? "web" : "svc-" + j.id}});
      if (j.node == on && !detach.contains(j.id)) {
        local.push_back({{"task_id", task_of(j.id)},
                         {"jail", j.id},
                         {"network_id", network_id},
                         {"address", j.address + "/24"}});
      }
    }
    Json detached = Json::array();
    for (const auto& j : detach) detached.push_back(task_of(j));
    return Json{{"node_id", node_id(on)},
                {"address", node(on).address()},
                {"state_dir", (base / ("manager-" + on)).string()},
                {"networks",
                 {{{"id", network_id},
                   {"name", "blue"},
                   {"vni", 4100},
                   {"subnet", "10.0.9.0/24"},
                   {"gateways", {{node_id("a"), "10.0.9.2"}, {node_id("b"), "10.0.9.3"}}},
                   {"endpoints", endpoints}}}},
                {"local", local},
                {"detach", detached},
                {"serve_ms", serve_ms}};
  }
  Json manager_pass(const std::string& on, const Json& doc) {
    const fs::path file = base / ("manager-" + on + ".json");
    std::ofstream(file) << doc.dump();
    const auto out = node(on).exec({kOnManager, file.string()});
    EXPECT_EQ(out.exit_code, 0) << on << ": " << out.out << out.err;
    if (out.exit_code != 0) return Json::object();
    return Json::parse(out.out);
  }
  // A manager run on `on` that keeps its responder up; its pid once its tables are built.
  pid_t serving(const std::string& on, const Json& doc) {
    const fs::path file = base / ("serving-" + on + ".json");
    const fs::path out = base / ("serving-" + on + ".out");
    std::ofstream(file) << doc.dump();
    fs::remove(out);
    const pid_t pid = node(on).spawn({kOnManager, file.string()}, out, base / "serving.err");
    servers.push_back(pid);
    // The report line comes once the tables are built (the limit only ends a hung test).
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in(out);
      std::string line;
      if (std::getline(in, line) && !line.empty()) break;
      ::usleep(10000);
    }
    return pid;
  }
  // busybox nslookup inside the jail, against `server`.
  std::string nslookup(const OnJail& from, const std::string& name, const std::string& server) {
    const fs::path process = base / ("nslookup-" + from.id + ".json");
    std::ofstream(process) << Json{{"args", {"nslookup", name, server}},
                                   {"cwd", "/"},
                                   {"env", {"PATH=/bin:/sbin"}},
                                   {"user", {{"uid", 0}, {"gid", 0}}}}
                                  .dump();
    return ocijail(from.node, {"exec", "--process", process.string(), from.id}).out;
  }
  std::string commands(const std::string& on, bool clear = true) {
    const auto out = node(on).ctl({"log"});
    if (clear) {
      EXPECT_TRUE(node(on).ctl({"log", "--clear"}).success());
    }
    return out.out;
  }
};

TEST_F(OverlayManagers, EachManagerAttachesItsJailAndTheyTalkUntilThePeersEndpointLeaves) {
  const std::set<std::string> both{"c1", "c3"};
  const Json first = manager_pass("a", manager_doc("a", both));
  ASSERT_EQ(first["epairs"][task_of("c1")].size(), 2U) << first.dump();
  ASSERT_EQ(manager_pass("b", manager_doc("b", both))["epairs"][task_of("c3")].size(), 2U);
  ASSERT_NO_FATAL_FAILURE(serve_everywhere());
  EXPECT_TRUE(udp_reaches(jail("c1"), jail("c3")));
  EXPECT_TRUE(udp_reaches(jail("c3"), jail("c1")));
  EXPECT_FALSE(udp_reaches(jail("c1"), jail("c4")));  // not on the overlay

  // A new manager over the same host adopts the epair: nothing is created or destroyed.
  (void)commands("a");
  // Only the host end is listed on the host: the jail end went into the jail.
  EXPECT_EQ(manager_pass("a", manager_doc("a", both))["epairs"][task_of("c1")],
            Json::array({first["epairs"][task_of("c1")][0]}));
  const std::string again = commands("a");
  EXPECT_EQ(again.find("epair create"), std::string::npos) << again;
  EXPECT_EQ(again.find(" destroy"), std::string::npos) << again;
  EXPECT_TRUE(udp_reaches(jail("c1"), jail("c3")));

  // The peer's endpoint leaves node a's assignment: its entries go, and so does the traffic.
  (void)manager_pass("a", manager_doc("a", {"c1"}));
  EXPECT_FALSE(udp_reaches(jail("c1"), jail("c3")));
}

TEST_F(OverlayManagers, NamesResolveThroughThisNodesResponderAndFollowTheTasks) {
  const std::set<std::string> both{"c1", "c3"};
  ASSERT_FALSE(manager_pass("b", manager_doc("b", both)).empty());
  serving("a", manager_doc("a", both, {}, 60000));
  const std::string found = nslookup(jail("c1"), "web", "10.0.9.2");
  EXPECT_NE(found.find("10.0.9.7"), std::string::npos) << found;
  ASSERT_NO_FATAL_FAILURE(serve_everywhere());
  EXPECT_TRUE(udp_reaches(jail("c1"), jail("c3")));
  for (const pid_t pid : servers) ::kill(pid, SIGKILL);

  // Node b's task is detached and both assignments drop it: a's next rebuild loses the name.
  const Json gone = manager_pass("b", manager_doc("b", {"c1"}, {"c3"}));
  EXPECT_FALSE(gone["epairs"].contains(task_of("c3"))) << gone.dump();
  serving("a", manager_doc("a", {"c1"}, {}, 60000));
  const std::string lost = nslookup(jail("c1"), "web", "10.0.9.2");
  EXPECT_EQ(lost.find("10.0.9.7"), std::string::npos) << lost;
  EXPECT_NE(nslookup(jail("c1"), "svc-c1", "10.0.9.2").find("10.0.9.5"), std::string::npos);
}

TEST(OverlayNodeDriver, AnUnusableDescriptionIsRefusedWithItsReason) {
  const std::string good =
      R"({"network": "blue", "vni": 42, "subnet": "10.0.9.0/24", "gateway": "10.0.9.2",
          "mtu": 1450, "local_vtep": "192.0.2.2", "default_remote": "192.0.2.254",
          "state_dir": "/nonexistent/state"})";
  struct Case {
    std::string key;
    std::string value;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"vni", "\"42\"", "\"vni\" must be a non-negative number"},
           {"subnet", "\"10.0.9.0\"", "\"subnet\" is not an IPv4 prefix"},
           {"gateway", "\"10.0.9\"", "\"gateway\" is not an IPv4 address"},
           {"default_remote", "null", "\"default_remote\" must be an IPv4 address"},
           {"program", "\"yes\"", "\"program\" must be true or false"},
       }) {
    Json doc = Json::parse(good);
    doc[c.key] = Json::parse(c.value);
    const auto out = SystemRunner().run_sync([&] {
      CommandSpec spec(kOnOverlayNode, {"-"});
      spec.stdin_data = doc.dump();
      return spec;
    }());
    EXPECT_EQ(out.exit_code, 2) << c.key;
    EXPECT_EQ(out.err, "vorn-overlay-node: " + c.reason + "\n") << c.key;
  }
  const auto not_json = SystemRunner().run_sync([&] {
    CommandSpec spec(kOnOverlayNode, {"-"});
    spec.stdin_data = "[1, 2]";
    return spec;
  }());
  EXPECT_EQ(not_json.err, "vorn-overlay-node: the description must be a JSON object\n");
}

}  // namespace
}  // namespace vorn::e2e
