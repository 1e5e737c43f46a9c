// The overlay manager's table programming at scale on the stand-ins (state mode: no root needed):
// an ingress network with 1,000 endpoints on 100 other nodes and 4 local tasks, each in its own
// jail, through NetworkProgramming::program three ways:
// - first: the tables empty (VTEP, bridge and the four epairs in place);
// - steady: nothing changed since the last pass;
// - moved: one endpoint's task now runs behind another node's VTEP.
// Every pass counts its tool runs (ifconfig, sysctl, the ARP helper children, arp) and its
// forwarding-table ioctls beside the least the change needs (the `min_*` counters); the
// BM_Reconcile* twins time the library's Programmer::reconcile of the same desired state without
// a record of earlier passes; BM_ManagerOwnSteady times the manager's own cost alone: its VTEP
// and bridge checks and the host ARP pass.
//
// The forwarding table holds more rows than the one-page dump can list, so its read-back is
// always truncated. The manager compares it against what its last pass left, so its steady and
// moved passes need no flush; the twins have no such record and flush and push all 1,000 entries
// again on every pass: their `fdb_ioctls` stay about 1,000 where the least would be 0 and 2. The
// printed table at the end puts each figure beside its least.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "counted_tools.hpp"
#include "counting_runner.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/dataplane/runner.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/segment.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace ov = vorn::daemon::overlay_manager;
namespace ovt = vorn::daemon::overlay_manager::testing;
namespace prog = vorn::overlay::program;
using Clock = std::chrono::steady_clock;

const std::string kTabHostsim = VORN_BENCH_HOSTSIM_BIN;
const std::string kTabPrefix = VORN_BENCH_TOOL_PREFIX;
constexpr int kTabEndpoints = 1000;
constexpr int kTabNodes = 100;
constexpr int kTabJails = 4;
// The stand-in rewrites its whole state file for every routing message, so a helper child that
// writes 1,000 entries into a jail takes far longer here than the daemon's 10 s allows it.
constexpr std::chrono::seconds kTabHelperLimit{600};

// What one pass ran.
struct TabCounts {
  double ifconfig = 0;
  double sysctl = 0;
  double helpers = 0;
  double arp = 0;
  double fdb_ioctls = 0;  // adds, removes and flushes; the configuration reads apart
  double fdb_reads = 0;
};

using TabCountingFtable = vorn::bench::CountingFtable;

template <typename T>
T tab_run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return vorn::testing::run_until_done(io, std::move(task));
}

vorn::core::Id tab_id(char kind, int n) { return ovt::numbered_id(kind, n); }

vorn::core::Ipv4Addr tab_ip(const std::string& text) { return *vorn::core::Ipv4Addr::parse(text); }

// Endpoint i's overlay address and the node it runs on; nodes sit at 192.0.2.20 and up.
std::string tab_endpoint_addr(int i) {
  return "10.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
}
int tab_node_of(int i) { return i % kTabNodes; }
std::string tab_node_vtep(int node) { return "192.0.2." + std::to_string(20 + node); }

struct TabRoot {
  // Made by the set-up.
  std::optional<vorn::testing::TempDir> tmp;
  fs::path dir;
  std::string why;
  boost::asio::io_context io;
  std::shared_ptr<vorn::bench::CountingRunner> counting =
      std::make_shared<vorn::bench::CountingRunner>();
  std::shared_ptr<TabCountingFtable> ftable = std::make_shared<TabCountingFtable>();
  std::shared_ptr<vorn::net::NetworkManager> net;
  std::shared_ptr<ov::OverlayManager> manager;
  std::optional<prog::Programmer> programmer;
  const vorn::core::Id me = tab_id('m', 0);
  const vorn::core::Id network_id = tab_id('i', 0);
  ov::Identity identity = ovt::identity(me, "192.0.2.10");
  std::optional<vorn::net::OverlaySegment> segment;
  std::map<vorn::core::Id, ov::Attached> attached;
  int moves = 0;  // how often endpoint 0 changed node

  bool fail(std::string text) {
    why = std::move(text);
    return false;
  }

  bool setup() {
    dir = tmp.emplace("vorn-bench-overlay-tables").path();
    ::setenv(vorn::platform::kHostsimRootEnv, dir.c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, kTabPrefix.c_str(), 1);
    const auto init =
        vorn::SystemRunner().run_sync(vorn::CommandSpec(kTabHostsim, {"ctl", "init"}));
    if (!init.success()) return fail("hostsim ctl init failed: " + init.err);
    nlohmann::json jails = nlohmann::json::object();
    for (int j = 1; j <= kTabJails; ++j) {
      jails["J" + std::to_string(j)] = {{"jid", j}, {"state", "ACTIVE"}};
    }
    vorn::platform::sim::replace_jail_table(
        dir, nlohmann::json{{"next_jid", kTabJails + 1}, {"jails", jails}});

    net = ovt::stand_in_network_manager(kTabPrefix, dir / "ipam", counting);

    auto process = std::make_shared<vorn::FailureCountingRunner>(counting);
    auto tools = vorn::bench::counted_stand_in_tools(kTabPrefix, counting, process, ftable);
    auto exe = vorn::platform::current_exe();
    if (!exe) return fail("cannot resolve this program's path");
    auto helper = std::make_shared<vorn::overlay::arphelper::ArpHelper>(
        *exe, std::vector<std::string>{std::string(vorn::overlay::arphelper::kChildArg)},
        kTabHelperLimit, process);
    programmer.emplace(ftable, tools.ftable_reader, helper);
    ov::OverlaySettings settings;
    settings.executor = io.get_executor();
    settings.net = net;
    manager = std::make_shared<ov::OverlayManager>(std::move(settings), std::move(tools), *helper);
    tab_run(io, ovt::seed_identity(*manager, identity));

    // The network with no endpoint yet: the pass makes its VTEP and bridge.
    auto network = ovt::overlay_network('i', "ingress", false, 4789);
    network.id = network_id;
    network.subnet = "10.0.0.0/16";
    network.spec.ingress = true;
    network.node_gateways.emplace(me, "10.0.0.2");
    tab_run(io, ovt::seed_network(*manager, ov::NetworkState(network)));
    try {
      program();
    } catch (const std::exception& e) {
      return fail(std::string("the first pass failed: ") + e.what());
    }
    auto derived = ov::segment_of(network, me, ov::segment_mtu(1500, false));
    if (!derived) return fail(derived.error().message());
    segment = derived->segment;
    for (int j = 1; j <= kTabJails; ++j) {
      const auto task = tab_id('t', j);
      const auto address = tab_ip("10.0.0." + std::to_string(100 + j));
      const std::string jail = "J" + std::to_string(j);
      vorn::net::OverlayEpair epair;
      try {
        epair = tab_run(io, net->attach_task_overlay(*segment, vorn::net::OverlayAttach::make(
                                                                   task.str(), jail, address)));
      } catch (const std::exception& e) {
        return fail(std::string("attaching a task failed: ") + e.what());
      }
      attached.emplace(task, ov::Attached{jail, {epair.epair_a, epair.epair_b}, address});
      tab_run(io, ovt::seed_attached(*manager, network_id, task, attached.at(task)));
    }
    return true;
  }
  ~TabRoot() { manager.reset(); }

  // Every endpoint of the network: the 1,000 remote ones (none when `remotes` is false) and the
  // four local tasks.
  std::map<vorn::core::Id, vorn::dispatcher::NetworkEndpoint> endpoints(bool remotes) const {
    std::map<vorn::core::Id, vorn::dispatcher::NetworkEndpoint> out;
    for (int i = 0; remotes && i < kTabEndpoints; ++i) {
      vorn::dispatcher::NetworkEndpoint e;
      e.task_id = tab_id('e', i);
      const int node = (tab_node_of(i) + (i == 0 ? moves : 0)) % kTabNodes;
      e.node_id = tab_id('n', node);
      e.addr = tab_ip(tab_endpoint_addr(i));
      e.vtep = tab_ip(tab_node_vtep(node));
      out.emplace(e.task_id, e);
    }
    for (const auto& [task, record] : attached) {
      vorn::dispatcher::NetworkEndpoint e;
      e.task_id = task;
      e.node_id = me;
      e.addr = record.address;
      e.vtep = identity.vtep;
      out.emplace(task, e);
    }
    return out;
  }
  void set_endpoints(bool remotes) {
    auto wanted = endpoints(remotes);
    tab_run(io, [&]() -> boost::asio::awaitable<void> {
      auto held = co_await manager->records().lock();
      manager->records().get(held).networks.at(network_id).endpoints = std::move(wanted);
    }());
  }
  // What reconcile_tables hands the programmer for the same state.
  prog::DesiredOverlay desired(bool remotes) const {
    prog::DesiredOverlay d;
    d.iface = segment->vtep;
    for (const auto& [task, record] : attached) d.locals.push_back({record.jail, record.address});
    for (const auto& [task, e] : endpoints(remotes)) {
      if (e.node_id != me) d.remotes.push_back({e.addr, e.vtep});
    }
    d.local_vtep = identity.vtep;
    d.subnet = segment->subnet;
    return d;
  }
  void program() {
    tab_run(io, [&]() -> boost::asio::awaitable<void> {
      auto held = co_await manager->records().lock();
      co_await manager->programming().program(manager->records().get(held).networks.at(network_id),
                                              identity);
    }());
  }
  prog::Applied reconcile(bool remotes) {
    return tab_run(io, programmer->reconcile(desired(remotes), 0));
  }
  // The tables emptied through the manager, then filled again when `refill`: the state a pass
  // starts from.
  void reset_tables(bool refill) {
    set_endpoints(false);
    program();
    set_endpoints(true);
    if (refill) program();
  }

  TabCounts counts() {
    const auto runs = counting->runs();
    const auto of = [&runs](const char* name) {
      const auto found = runs.find(name);
      return found == runs.end() ? 0.0 : static_cast<double>(found->second);
    };
    return TabCounts{of("ifconfig"),
                     of("sysctl"),
                     of("helper"),
                     of("arp"),
                     static_cast<double>(ftable->changes.load()),
                     static_cast<double>(ftable->reads.load())};
  }
};

TabRoot& tab_root() {
  static TabRoot root;
  static const bool made = root.setup();
  (void)made;
  return root;
}

bool tab_ready(benchmark::State& state) {
  if (tab_root().why.empty()) return true;
  state.SkipWithError(("the stand-ins could not be prepared: " + tab_root().why).c_str());
  return false;
}

// One row of the closing table: mean time and tool runs per pass.
struct TabRow {
  double ms = 0;
  TabCounts ran;
  TabCounts least;
};
std::map<std::string, TabRow> g_tab_rows;

// What ran between two counts.
TabCounts tab_minus(const TabCounts& a, const TabCounts& b) {
  return TabCounts{a.ifconfig - b.ifconfig, a.sysctl - b.sysctl,         a.helpers - b.helpers,
                   a.arp - b.arp,           a.fdb_ioctls - b.fdb_ioctls, a.fdb_reads - b.fdb_reads};
}

void tab_report(benchmark::State& state, const std::string& name, double ms, const TabCounts& ran,
                const TabCounts& least) {
  g_tab_rows[name] = TabRow{ms, ran, least};
  state.counters["ms"] = ms;
  state.counters["ifconfig"] = ran.ifconfig;
  state.counters["sysctl"] = ran.sysctl;
  state.counters["helpers"] = ran.helpers;
  state.counters["arp"] = ran.arp;
  state.counters["fdb_ioctls"] = ran.fdb_ioctls;
  state.counters["min_fdb_ioctls"] = least.fdb_ioctls;
  state.counters["min_arp"] = least.arp;
}

enum class TabPass { First, Steady, Moved };

// The least each pass needs. The VTEP and the bridge exist, so no ifconfig run is needed; the
// read-back is one sysctl dump and one configuration read; each jail's table is read by one
// helper child and written by another only when it changes; the host's entries are one `arp -f`
// run, whose exit tells that they took.
TabCounts tab_least(TabPass pass, bool manager) {
  const double jails = kTabJails;
  switch (pass) {
    case TabPass::First:
      return TabCounts{0, 1, 2 * jails, manager ? 1.0 : 0, kTabEndpoints, 1};
    case TabPass::Steady:
      return TabCounts{0, 1, jails, 0, 0, 1};
    case TabPass::Moved:
      // The moved entry is taken out and added again behind its new VTEP.
      return TabCounts{0, 1, jails, 0, 2, 1};
  }
  return {};
}

// Gets the root to the state the pass starts from, outside the timing.
void tab_prepare(TabRoot& r, TabPass pass) {
  if (pass == TabPass::First) {
    r.reset_tables(false);
  } else if (pass == TabPass::Moved) {
    ++r.moves;
    r.set_endpoints(true);
  }
}

void tab_pass(benchmark::State& state, const std::string& name, TabPass pass, bool manager) {
  if (!tab_ready(state)) return;
  auto& r = tab_root();
  double total = 0;
  TabCounts ran;
  try {
    // Every pass but the first starts from full tables.
    if (pass != TabPass::First) r.reset_tables(true);
    for (auto _ : state) {
      state.PauseTiming();
      tab_prepare(r, pass);
      const TabCounts before = r.counts();
      state.ResumeTiming();
      const auto start = Clock::now();
      if (manager) {
        r.program();
      } else {
        const auto applied = r.reconcile(true);
        if (!applied.failures.empty()) return state.SkipWithError(applied.failures[0].c_str());
      }
      total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      state.PauseTiming();
      ran = tab_minus(r.counts(), before);  // every iteration does the same
      state.ResumeTiming();
    }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  tab_report(state, name, total / static_cast<double>(state.iterations()), ran,
             tab_least(pass, manager));
}

void BM_ProgramFirst(benchmark::State& state) {
  tab_pass(state, "program first", TabPass::First, true);
}
BENCHMARK(BM_ProgramFirst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReconcileFirst(benchmark::State& state) {
  tab_pass(state, "reconcile first", TabPass::First, false);
}
BENCHMARK(BM_ReconcileFirst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProgramSteady(benchmark::State& state) {
  tab_pass(state, "program steady", TabPass::Steady, true);
}
BENCHMARK(BM_ProgramSteady)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReconcileSteady(benchmark::State& state) {
  tab_pass(state, "reconcile steady", TabPass::Steady, false);
}
BENCHMARK(BM_ReconcileSteady)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProgramMoved(benchmark::State& state) {
  tab_pass(state, "program moved", TabPass::Moved, true);
}
BENCHMARK(BM_ProgramMoved)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReconcileMoved(benchmark::State& state) {
  tab_pass(state, "reconcile moved", TabPass::Moved, false);
}
BENCHMARK(BM_ReconcileMoved)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The manager's own part of a steady pass alone: the VTEP and bridge checks of ensure_segment and
// the host ARP pass, which has nothing to do.
void BM_ManagerOwnSteady(benchmark::State& state) {
  if (!tab_ready(state)) return;
  auto& r = tab_root();
  double total = 0;
  TabCounts ran;
  try {
    r.reset_tables(true);
    for (auto _ : state) {
      const TabCounts before = r.counts();
      const auto start = Clock::now();
      tab_run(r.io, [&]() -> boost::asio::awaitable<void> {
        auto held = co_await r.manager->records().lock();
        ov::NetworkState& network = r.manager->records().get(held).networks.at(r.network_id);
        co_await r.manager->programming().ensure_segment(network, r.identity);
        co_await r.manager->programming().reconcile_host_arp(network, r.identity);
      }());
      total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      ran = tab_minus(r.counts(), before);
    }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  tab_report(state, "manager own steady", total / static_cast<double>(state.iterations()), ran,
             TabCounts{});
}
BENCHMARK(BM_ManagerOwnSteady)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void tab_print() {
  if (g_tab_rows.empty()) return;
  std::printf("\n%-18s %10s  %-14s %-14s %-14s %-14s %-14s\n", "pass (ran/least)", "ms", "ifconfig",
              "sysctl", "helpers", "arp", "fdb ioctls");
  for (const auto& [name, row] : g_tab_rows) {
    const auto pair = [](double ran, double least) {
      return std::to_string(static_cast<long>(ran)) + "/" +
             std::to_string(static_cast<long>(least));
    };
    std::printf("%-18s %10.1f  %-14s %-14s %-14s %-14s %-14s\n", name.c_str(), row.ms,
                pair(row.ran.ifconfig, row.least.ifconfig).c_str(),
                pair(row.ran.sysctl, row.least.sysctl).c_str(),
                pair(row.ran.helpers, row.least.helpers).c_str(),
                pair(row.ran.arp, row.least.arp).c_str(),
                pair(row.ran.fdb_ioctls, row.least.fdb_ioctls).c_str());
  }
  for (const char* pass : {"first", "steady", "moved"}) {
    const std::string p = std::string("program ") + pass;
    const std::string r = std::string("reconcile ") + pass;
    if (!g_tab_rows.contains(p) || !g_tab_rows.contains(r) || g_tab_rows[r].ms <= 0) continue;
    std::printf("program over reconcile, %s pass (time; the manager's own cost): %.2f\n", pass,
                g_tab_rows[p].ms / g_tab_rows[r].ms);
  }
}

}  // namespace

namespace vorn::bench {
void print_resync_rows();  // resync_bench.cpp
}  // namespace vorn::bench

int main(int argc, char** argv) {
  // The manager's ARP helper child is this program run again.
  if (argc == 2 && std::string_view(argv[1]) == vorn::overlay::arphelper::kChildArg) {
    return vorn::overlay::arphelper::child_main();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tab_print();
  vorn::bench::print_resync_rows();
  return 0;
}
