// The overlay data plane on two simulated nodes in real mode (own namespaces, one switch; needs
// root):
// - program: Programmer::reconcile of 1,000 remote peers into node a's VTEP and one jail (the
//   first pass into empty tables, then one peer moved between passes) beside `bridge -batch` of
//   the same 1,000 `fdb add` lines plus `ip -batch` of the 1,000 `neigh replace ... nud
//   permanent` lines inside the jail;
// - traffic: iperf3 TCP from a jail on node a to a jail on node b over the overlay beside iperf3
//   between the two nodes' em0 (the raw veth path, this machine's limit), in the same run.
// The last lines give the ratios. The nodes are built by the overlay node driver.
//
// On the stand-ins each forwarding-table ioctl is one netlink request to the VTEP (the kernel
// tells whether the entry exists), and the ARP helper's routing-socket messages each set one
// kernel neighbour, the simulated network's file being written once when the helper's socket
// closes; the rest of a pass is the helper child's start and the read-backs. A table larger
// than the one-page read-back is compared against the record the last pass kept, as the daemon
// keeps one per network, so one change costs one entry's writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-core/net.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/dataplane/ftable.hpp"
#include "vorn-overlay/dataplane/program.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace {

namespace fs = std::filesystem;
namespace ov = vorn::overlay;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kDpHostsim = VORN_BENCH_HOSTSIM_BIN;
const std::string kDpPrefix = VORN_BENCH_TOOL_PREFIX;
const std::string kDpDriver = VORN_BENCH_OVERLAY_NODE_BIN;
constexpr int kDpPeers = 1000;
const char* const kDpVtep = "vorn-vx42";

std::map<std::string, double> g_dp_ms;
std::map<std::string, double> g_dp_gbits;

vorn::CommandOutput dp_run(const std::string& program, std::vector<std::string> args) {
  return vorn::SystemRunner().run_sync(vorn::CommandSpec(program, std::move(args)));
}

vorn::core::Ipv4Addr dp_ip(const std::string& text) { return *vorn::core::Ipv4Addr::parse(text); }

// Peer i: its overlay address and the VTEP it sits behind (200 other nodes).
std::string dp_peer(int i) {
  return "10.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
}
std::string dp_peer_vtep(int i, int shift = 0) {
  return "192.0.2." + std::to_string(10 + (i + shift) % 200);
}

template <typename T>
T dp_wait(vorn::Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

struct DpNode {
  std::string name;
  fs::path root;
  std::string address;  // em0
  fs::path jail_pin;
  std::string jail_iface;

  std::vector<std::string> env(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/env", "VORN_HOSTSIM_ROOT=" + root.string(),
                               "VORN_TOOL_PREFIX=" + kDpPrefix, kDpHostsim});
    return args;
  }
  vorn::CommandOutput ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), "ctl");
    auto argv = env(std::move(args));
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return dp_run(program, std::move(argv));
  }
  vorn::CommandOutput exec(std::vector<std::string> args) const {
    args.insert(args.begin(), {"exec", "--"});
    return ctl(std::move(args));
  }
};

// Two nodes on one switch, each with one registered vnet jail attached to overlay "blue".
struct DpRoot {
  // Made by the set-up; removed once the namespaces are unpinned.
  std::optional<vorn::testing::TempDir> tmp;
  fs::path base;
  fs::path sw;
  DpNode a{"a", {}, "192.0.2.2", {}, {}};
  DpNode b{"b", {}, "192.0.2.3", {}, {}};
  std::string error;
  std::optional<vorn::Runtime> rt;
  std::optional<ov::program::Programmer> programmer;
  std::uint32_t unit = 0;

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  bool setup() {
    if (::geteuid() != 0) return fail("needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)");
    base = tmp.emplace("vorn-bench-overlay-dp").path();
    sw = base / "switch";
    a.root = base / "a";
    b.root = base / "b";
    if (!a.ctl({"switch", sw.string()}).success()) return fail("ctl switch failed");
    for (DpNode* n : {&a, &b}) {
      fs::create_directories(n->root);
      if (!n->ctl({"init", "--netns"}).success()) return fail("ctl init --netns failed");
      if (!n->ctl({"underlay", sw.string(), n->address + "/24"}).success())
        return fail("ctl underlay failed");
      if (!jail(*n)) return fail("cannot make a jail namespace");
    }
    // The nodes' own passes: each jail knows the other, so traffic flows for iperf3 too.
    if (!pass(a, "10.0.0.2", "10.0.0.5", {{"10.0.0.6", b.address}})) return false;
    if (!pass(b, "10.0.0.3", "10.0.0.6", {{"10.0.0.5", a.address}})) return false;
    // The programmer of node a in this process, as the daemon holds it.
    ::setenv("VORN_HOSTSIM_ROOT", a.root.c_str(), 1);
    ::setenv("VORN_TOOL_PREFIX", kDpPrefix.c_str(), 1);
    rt.emplace(vorn::Runtime::Options{.worker_threads = 1, .blocking_threads = 4});
    auto helper = ov::arphelper::ArpHelper::from_current_exe();
    if (!helper) return fail("cannot resolve this program's path");
    auto ftable = std::make_shared<ov::Ftable>();
    auto reader = std::make_shared<ov::FtableReader>(ov::FtableReader::system());
    programmer.emplace(ftable, reader,
                       std::make_shared<ov::arphelper::ArpHelper>(std::move(*helper)));
    try {
      unit = dp_wait(*rt, reader->resolve_unit(*ftable, kDpVtep));
    } catch (const std::exception& e) {
      return fail(std::string("cannot find the VTEP's unit: ") + e.what());
    }
    return true;
  }

  ~DpRoot() {
    if (base.empty()) return;
    rt.reset();
    for (DpNode* n : {&a, &b}) {
      if (n->root.empty()) continue;
      n->ctl({"reset"});
      ::umount2(n->jail_pin.c_str(), MNT_DETACH);
      ::umount2((n->root / "netns").c_str(), MNT_DETACH);
    }
    ::umount2(sw.c_str(), MNT_DETACH);
  }

  // A vnet jail "J" as the jail stand-in registers one: a pinned namespace with lo up.
  static bool jail(DpNode& n) {
    n.jail_pin = n.root / "jails" / "1" / "net";
    fs::create_directories(n.jail_pin.parent_path());
    std::ofstream(n.jail_pin).flush();
    if (!dp_run("/usr/bin/unshare", {"--net=" + n.jail_pin.string(), "true"}).success())
      return false;
    dp_run("/usr/bin/nsenter",
           {"--net=" + n.jail_pin.string(), "/usr/sbin/ip", "link", "set", "lo", "up"});
    const Json jails{
        {"next_jid", 2},
        {"jails", {{"J", {{"jid", 1}, {"state", "ACTIVE"}, {"net_pin", n.jail_pin.string()}}}}}};
    vorn::platform::sim::replace_jail_table(n.root, jails);
    return true;
  }

  bool pass(DpNode& n, const std::string& gateway, const std::string& address,
            const std::vector<std::pair<std::string, std::string>>& remotes) {
    Json list = Json::array();
    for (const auto& [addr, vtep] : remotes) list.push_back({{"address", addr}, {"vtep", vtep}});
    const Json doc{{"network", "blue"},
                   {"vni", 42},
                   {"subnet", "10.0.0.0/16"},
                   {"gateway", gateway},
                   {"mtu", 1450},
                   {"local_vtep", n.address},
                   {"default_remote", "192.0.2.254"},
                   {"tasks", {{{"id", "t1"}, {"jail", "J"}, {"address", address}}}},
                   {"remotes", list}};
    const fs::path file = base / ("overlay-" + n.name + ".json");
    std::ofstream(file) << doc.dump();
    const auto out = n.exec({kDpDriver, file.string()});
    if (!out.success()) return fail("the driver failed on node " + n.name + ": " + out.err);
    const Json report = Json::parse(out.out);
    for (const auto& attached : report.value("attached", Json::array())) {
      n.jail_iface = attached.at(2).get<std::string>();
    }
    return true;
  }

  ov::program::DesiredOverlay desired(int shift, int peers = kDpPeers) const {
    ov::program::DesiredOverlay d;
    d.iface = kDpVtep;
    d.locals = {{"J", dp_ip("10.0.0.5")}};
    for (int i = 0; i < peers; ++i) {
      // One peer (the first) moves to the next VTEP with each change.
      d.remotes.push_back({dp_ip(dp_peer(i)), dp_ip(dp_peer_vtep(i, i == 0 ? shift : 0))});
    }
    // Node b's jail stays reachable for the traffic runs.
    d.remotes.push_back({dp_ip("10.0.0.6"), dp_ip(b.address)});
    d.local_vtep = dp_ip(a.address);
    d.subnet = *vorn::core::Ipv4Cidr::parse("10.0.0.0/16");
    return d;
  }

  // Takes the 1,000 peers out of both tables through the programmer, which keeps the stand-ins'
  // records and the kernel alike.
  bool clear() {
    try {
      const auto applied = dp_wait(*rt, programmer->reconcile(desired(0, 0), unit));
      if (!applied.failures.empty()) return fail(applied.failures.front());
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    const auto [fdb_left, neigh_left] = counted();
    return (fdb_left == 0 && neigh_left == 0) || fail("the programmer left entries behind");
  }

  // The same by hand, in the kernel only: for entries the batches put there.
  bool clear_by_hand() {
    std::string fdb;
    std::string neigh;
    for (int i = 0; i < kDpPeers; ++i) {
      fdb += "fdb del " + vorn::core::derived_mac(dp_ip(dp_peer(i))).to_string() + " dev " +
             kDpVtep + "\n";
      neigh += "neigh del " + dp_peer(i) + " dev " + a.jail_iface + "\n";
    }
    const fs::path fdb_file = base / "clear.fdb";
    const fs::path neigh_file = base / "clear.neigh";
    std::ofstream(fdb_file) << fdb;
    std::ofstream(neigh_file) << neigh;
    // Absent entries are refused line by line; -force goes on past them.
    a.exec({"/usr/sbin/bridge", "-force", "-batch", fdb_file.string()});
    dp_run("/usr/bin/nsenter", {"--net=" + a.jail_pin.string(), "/usr/sbin/ip", "-force", "-batch",
                                neigh_file.string()});
    const auto [fdb_left, neigh_left] = counted();
    if (fdb_left > 0 || neigh_left > 0) return fail("the tables did not clear");
    return true;
  }

  // How many of the peers the kernel holds: forwarding entries of the VTEP and permanent
  // neighbours of the jail.
  std::pair<int, int> counted() {
    int fdb = 0;
    int neigh = 0;
    const auto shown = a.exec({"/usr/sbin/bridge", "fdb", "show", "dev", kDpVtep});
    for (std::size_t at = 0; (at = shown.out.find("02:42:0a:00:", at)) != std::string::npos; ++at)
      ++fdb;
    const auto listed = dp_run("/usr/bin/nsenter", {"--net=" + a.jail_pin.string(), "/usr/sbin/ip",
                                                    "neigh", "show", "nud", "permanent"});
    for (std::size_t at = 0; (at = listed.out.find("\n", at)) != std::string::npos; ++at) ++neigh;
    // Node b's endpoint is one entry of each table beside the peers.
    return {fdb - 1, neigh - 1};
  }
};

DpRoot& dp_root() {
  static DpRoot root;
  static const bool made = root.setup();
  (void)made;
  return root;
}

bool dp_ready(benchmark::State& state) {
  if (dp_root().error.empty()) return true;
  state.SkipWithError(dp_root().error.c_str());
  return false;
}

void dp_record(benchmark::State& state, const std::string& name, double ms) {
  g_dp_ms[name] = ms;
  state.counters["ms"] = ms;
}

void BM_ReconcileFirstPass(benchmark::State& state) {
  if (!dp_ready(state)) return;
  auto& r = dp_root();
  const auto desired = r.desired(0);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!r.clear()) return state.SkipWithError(r.error.c_str());
    state.ResumeTiming();
    const auto start = Clock::now();
    const auto applied = dp_wait(*r.rt, r.programmer->reconcile(desired, r.unit));
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!applied.failures.empty()) return state.SkipWithError(applied.failures.front().c_str());
  }
  const auto [fdb, neigh] = r.counted();
  if (fdb != kDpPeers || neigh != kDpPeers) {
    return state.SkipWithError(("the kernel holds " + std::to_string(fdb) + " forwarding and " +
                                std::to_string(neigh) + " neighbour entries, not 1,000 each")
                                   .c_str());
  }
  dp_record(state, "reconcile/first", total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ReconcileFirstPass)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The table is larger than the one-page read-back: as the daemon does, the pass keeps what the
// last one left (its table record) and compares against it instead of flushing; the table and
// the jail get only the moved peer.
void BM_ReconcileOneChange(benchmark::State& state) {
  if (!dp_ready(state)) return;
  auto& r = dp_root();
  vorn::overlay::program::TableRecord record;
  dp_wait(*r.rt, r.programmer->reconcile(r.desired(0), r.unit, record));
  int shift = 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto desired = r.desired(++shift);
    state.ResumeTiming();
    const auto start = Clock::now();
    const auto applied = dp_wait(*r.rt, r.programmer->reconcile(desired, r.unit, record));
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!applied.failures.empty()) return state.SkipWithError(applied.failures.front().c_str());
  }
  dp_record(state, "reconcile/one change", total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ReconcileOneChange)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IpBatch(benchmark::State& state) {
  if (!dp_ready(state)) return;
  auto& r = dp_root();
  std::string fdb;
  std::string neigh;
  for (int i = 0; i < kDpPeers; ++i) {
    const std::string mac = vorn::core::derived_mac(dp_ip(dp_peer(i))).to_string();
    fdb += "fdb add " + mac + " dev " + kDpVtep + " dst " + dp_peer_vtep(i) + " self permanent\n";
    neigh += "neigh replace " + dp_peer(i) + " lladdr " + mac + " dev " + r.a.jail_iface +
             " nud permanent\n";
  }
  const fs::path fdb_file = r.base / "peers.fdb";
  const fs::path neigh_file = r.base / "peers.neigh";
  std::ofstream(fdb_file) << fdb;
  std::ofstream(neigh_file) << neigh;
  if (!r.clear()) return state.SkipWithError(r.error.c_str());
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!r.clear_by_hand()) return state.SkipWithError(r.error.c_str());
    state.ResumeTiming();
    const auto start = Clock::now();
    const auto bridged = r.a.exec({"/usr/sbin/bridge", "-batch", fdb_file.string()});
    const auto added = dp_run("/usr/bin/nsenter", {"--net=" + r.a.jail_pin.string(), "/usr/sbin/ip",
                                                   "-batch", neigh_file.string()});
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!bridged.success() || !added.success())
      return state.SkipWithError(("batch failed: " + bridged.err + added.err).c_str());
  }
  if (!r.clear_by_hand()) return state.SkipWithError(r.error.c_str());
  dp_record(state, "ip batch", total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IpBatch)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// iperf3 TCP for 3 s from the client's namespace to a one-shot server in the server's; Gbit/s
// received, or a negative number when the run failed.
double dp_iperf(const fs::path& client, const fs::path& server, const std::string& address) {
  const std::string net = "--net=" + server.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/usr/bin/nsenter", "nsenter", net.c_str(), "/usr/bin/iperf3", "-s", "-1", "-B",
            address.c_str(), "-p", "5301", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The client also answers 0 when it found no server yet ("Connection refused" in its report):
  // it tries again until the server listens (at most 5 s).
  const Json::json_pointer rate("/end/sum_received/bits_per_second");
  vorn::CommandOutput out;
  double gbits = -1;
  for (int attempt = 0; attempt < 50 && gbits < 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = dp_run("/usr/bin/nsenter", {"--net=" + client.string(), "/usr/bin/iperf3", "-c", address,
                                      "-p", "5301", "-t", "3", "-J"});
    const Json report = Json::parse(out.out, nullptr, false);
    if (!report.is_discarded() && report.contains(rate) && report[rate].is_number())
      gbits = report[rate].get<double>() / 1e9;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (gbits < 0) {
    std::fprintf(stderr, "iperf3 to %s failed: %s%s\n", address.c_str(), out.out.c_str(),
                 out.err.c_str());
  }
  return gbits;
}

void dp_traffic(benchmark::State& state, const std::string& name, const fs::path& client,
                const fs::path& server, const std::string& address) {
  if (!dp_ready(state)) return;
  if (!fs::exists("/usr/bin/iperf3")) return state.SkipWithError("iperf3 missing");
  double gbits = 0;
  for (auto _ : state) gbits = dp_iperf(client, server, address);
  if (gbits < 0) return state.SkipWithError("iperf3 failed");
  g_dp_gbits[name] = gbits;
  state.counters["Gbit/s"] = gbits;
}

void BM_Iperf3Overlay(benchmark::State& state) {
  dp_traffic(state, "overlay", dp_root().a.jail_pin, dp_root().b.jail_pin, "10.0.0.6");
}
BENCHMARK(BM_Iperf3Overlay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Iperf3Underlay(benchmark::State& state) {
  dp_traffic(state, "underlay", dp_root().a.root / "netns", dp_root().b.root / "netns",
             dp_root().b.address);
}
BENCHMARK(BM_Iperf3Underlay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void dp_print_ratios() {
  auto ratio = [](const std::map<std::string, double>& m, const char* x, const char* y) {
    return m.contains(x) && m.contains(y) && m.at(y) > 0 ? m.at(x) / m.at(y) : 0.0;
  };
  std::printf(
      "\nreconcile over bridge -batch + ip -batch (time; lower is better): first pass %.2f, one "
      "change %.2f\n",
      ratio(g_dp_ms, "reconcile/first", "ip batch"),
      ratio(g_dp_ms, "reconcile/one change", "ip batch"));
  std::printf("overlay over em0 (iperf3 TCP throughput; higher is better): %.2f\n",
              ratio(g_dp_gbits, "overlay", "underlay"));
}

}  // namespace

int main(int argc, char** argv) {
  // The programmer's ARP helper child is this program run again.
  if (argc == 2 && std::string_view(argv[1]) == ov::arphelper::kChildArg) {
    return ov::arphelper::child_main();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dp_print_ratios();
  return 0;
}
