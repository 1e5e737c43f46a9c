// The overlay manager's periodic resync and its task attach at scale on the stand-ins (state mode:
// no root needed), each figure beside the least the case needs:
// - a steady resync: 1,000 remote endpoints on 100 other nodes, as one network and as 20 networks
//   of 50, with 4 local tasks (each in its own jail, on every network). Nothing changed since the
//   last pass, so the least is no change at all: no forwarding-table ioctl, no ARP write, no
//   interface changed, with one table dump and one jail-table read per jail and network;
// - 50 tasks attached in turn to one network with 50 remote endpoints: the least is 50 epairs and
//   their ARP entries (each jail holds the remote endpoints and the other local tasks), each entry
//   written once, by one helper child per jail that gains entries: the new one and every earlier
//   one; nothing needs reading back, as the manager wrote all of it. The interface plumbing of an
//   epair has no least here: only the epairs are counted against theirs.
// Tool runs are counted by tool (the ARP helper child apart, and its table writes apart again);
// ifconfig runs that only read (an interface by name, `-l`, `-g`) are told from those that change
// something.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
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

namespace rs_fs = std::filesystem;
namespace rs_ov = vorn::daemon::overlay_manager;
namespace rs_ovt = vorn::daemon::overlay_manager::testing;
using RsClock = std::chrono::steady_clock;

const std::string kRsHostsim = VORN_BENCH_HOSTSIM_BIN;
const std::string kRsPrefix = VORN_BENCH_TOOL_PREFIX;
constexpr int kRsNodes = 100;
// The stand-in rewrites its whole state file for every routing message, so a helper child that
// writes many entries into a jail takes far longer here than the daemon's 10 s allows it.
constexpr std::chrono::seconds kRsHelperLimit{600};

using RsCountingFtable = vorn::bench::CountingFtable;

// The stand-ins' root for the life of one case; the one before it comes back afterwards, so the
// other cases of this program keep theirs.
class RsRootEnv {
 public:
  explicit RsRootEnv(const rs_fs::path& dir) {
    if (const char* old = ::getenv(vorn::platform::kHostsimRootEnv)) previous_ = old;
    ::setenv(vorn::platform::kHostsimRootEnv, dir.c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, kRsPrefix.c_str(), 1);
  }
  ~RsRootEnv() {
    if (previous_) {
      ::setenv(vorn::platform::kHostsimRootEnv, previous_->c_str(), 1);
    } else {
      ::unsetenv(vorn::platform::kHostsimRootEnv);
    }
  }
  RsRootEnv(const RsRootEnv&) = delete;
  RsRootEnv& operator=(const RsRootEnv&) = delete;

 private:
  std::optional<std::string> previous_;
};

// What ran between two points.
struct RsCounts {
  double ifconfig = 0;
  double ifconfig_changes = 0;
  double epair_creates = 0;
  double sysctl = 0;
  double helpers = 0;
  double helper_writes = 0;
  double arp_adds = 0;  // jail ARP entries the helper children were asked to add
  double jls = 0;
  double setkey = 0;
  double other = 0;  // every other tool
  double fdb_changes = 0;
  // Everything that changed the host: ifconfig changes, helper writes, fdb ioctls.
  double changes() const { return ifconfig_changes + helper_writes + fdb_changes; }
};

bool rs_ifconfig_reads(const std::string& line) {
  // "ifconfig <iface>", "ifconfig -l …", "ifconfig -g <group>".
  const auto words = std::count(line.begin(), line.end(), ' ');
  return words == 1 || line.starts_with("ifconfig -l") || line.starts_with("ifconfig -g ");
}

template <typename T>
T rs_run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return vorn::testing::run_until_done(io, std::move(task));
}

vorn::core::Ipv4Addr rs_ip(const std::string& text) { return *vorn::core::Ipv4Addr::parse(text); }

// One hostsim root with a manager over it: `networks` overlay networks of `remotes` endpoints
// each on the 100 other nodes, and `jails` ACTIVE jails, one per local task, named by task id.
struct RsRoot {
  // Made by the set-up.
  std::optional<vorn::testing::TempDir> tmp;
  rs_fs::path dir;
  std::optional<RsRootEnv> env;
  std::string why;
  boost::asio::io_context io;
  std::shared_ptr<vorn::bench::CountingRunner> counting =
      std::make_shared<vorn::bench::CountingRunner>();
  std::shared_ptr<RsCountingFtable> ftable = std::make_shared<RsCountingFtable>();
  std::shared_ptr<vorn::net::NetworkManager> net;
  std::shared_ptr<rs_ov::OverlayManager> manager;
  const vorn::core::Id me = rs_ovt::numbered_id('m', 0);
  rs_ov::Identity identity = rs_ovt::identity(me, "192.0.2.10");
  std::vector<vorn::core::Network> networks;
  std::vector<std::string> ifconfig_changes;  // the last count's changing ifconfig runs

  bool fail(std::string text) {
    why = std::move(text);
    return false;
  }
  static vorn::core::Id task_id(int j) { return rs_ovt::numbered_id('t', j); }
  // Network n's subnet is 10.<10+n>.0.0/16 with this node's gateway at .0.2, local task j at
  // .0.<100+j> and remote endpoint i at .<1+i/250>.<1+i%250>.
  static std::string net_addr(int n, int third, int fourth) {
    return "10." + std::to_string(10 + n) + "." + std::to_string(third) + "." +
           std::to_string(fourth);
  }
  static std::string local_addr(int n, int j) { return net_addr(n, 0, 100 + j); }

  bool setup(int network_count, int remotes, int jails) {
    dir = tmp.emplace("vorn-bench-overlay-resync").path();
    env.emplace(dir);
    const auto init = vorn::SystemRunner().run_sync(vorn::CommandSpec(kRsHostsim, {"ctl", "init"}));
    if (!init.success()) return fail("hostsim ctl init failed: " + init.err);
    nlohmann::json listed = nlohmann::json::object();
    for (int j = 1; j <= jails; ++j) listed[task_id(j).str()] = {{"jid", j}, {"state", "ACTIVE"}};
    vorn::platform::sim::replace_jail_table(
        dir, nlohmann::json{{"next_jid", jails + 1}, {"jails", listed}});

    net = rs_ovt::stand_in_network_manager(kRsPrefix, dir / "ipam", counting);
    auto process = std::make_shared<vorn::FailureCountingRunner>(counting);
    auto tools = vorn::bench::counted_stand_in_tools(kRsPrefix, counting, process, ftable);
    tools.ipsec = vorn::overlay::ipsec::Ipsec(process, kRsPrefix + "/sbin/setkey");
    tools.guard =
        std::make_shared<rs_ov::Guard>(kRsPrefix + "/sbin/sysctl", kRsPrefix + "/sbin/pfctl",
                                       kRsPrefix + "/sbin/ifconfig", counting);
    tools.jails = vorn::runtime::Jails(kRsPrefix + "/usr/sbin/jls", counting);
    // No responder is bound: a refresh only tries, and the failure is all it costs.
    tools.dns.port = 0;
    tools.dns.resolv_conf = (dir / "no-such-resolv.conf").string();
    tools.dns.binder = [](const boost::asio::any_io_executor&,
                          const vorn::overlay::dns::Udp::endpoint&)
        -> tl::expected<std::shared_ptr<vorn::overlay::dns::DatagramSocket>,
                        boost::system::error_code> {
      return tl::unexpected(boost::asio::error::address_in_use);
    };
    tools.host_resolv_conf = (dir / "resolv.conf").string();
    auto exe = vorn::platform::current_exe();
    if (!exe) return fail("cannot resolve this program's path");
    vorn::overlay::arphelper::ArpHelper helper(
        *exe, std::vector<std::string>{std::string(vorn::overlay::arphelper::kChildArg)},
        kRsHelperLimit, process);
    rs_ov::OverlaySettings settings;
    settings.executor = io.get_executor();
    settings.net = net;
    manager = std::make_shared<rs_ov::OverlayManager>(std::move(settings), std::move(tools),
                                                      std::move(helper));
    rs_run(io, rs_ovt::seed_identity(*manager, identity));

    for (int n = 0; n < network_count; ++n) {
      auto network = rs_ovt::overlay_network('o', "ov" + std::to_string(n), false, 4789);
      network.id = rs_ovt::numbered_id('o', n);
      network.vni = 4096 + static_cast<std::uint32_t>(n);
      network.subnet = net_addr(n, 0, 0) + "/16";
      network.node_gateways.emplace(me, net_addr(n, 0, 2));
      rs_ov::NetworkState state(network);
      for (int i = 0; i < remotes; ++i) {
        vorn::dispatcher::NetworkEndpoint e;
        e.task_id = rs_ovt::numbered_id('e', n * 10000 + i);
        const int node = i % kRsNodes;
        e.node_id = rs_ovt::numbered_id('n', node);
        e.addr = rs_ip(net_addr(n, 1 + i / 250, 1 + i % 250));
        e.vtep = rs_ip("192.0.2." + std::to_string(20 + node));
        state.endpoints.emplace(e.task_id, e);
      }
      rs_run(io, rs_ovt::seed_network(*manager, std::move(state)));
      networks.push_back(std::move(network));
    }
    return true;
  }
  ~RsRoot() {
    manager.reset();
    env.reset();
  }

  // Task j as the agent hands it over: one "/16" address on each of `on` networks.
  vorn::core::Task task(int j, int on) const {
    vorn::core::Task t;
    t.id = task_id(j);
    for (int n = 0; n < on; ++n) {
      t.networks.push_back(
          vorn::core::NetworkAttachment{networks[n].id, {local_addr(n, j) + "/16"}, {}});
    }
    return t;
  }
  void attach(int j, int on) {
    rs_run(io, manager->attachments().attach(task(j, on), task_id(j).str()));
  }
  // Task j's epairs on the first `on` networks made and recorded without programming the tables:
  // the quick way to a node with these tasks, whose tables the next pass fills.
  void plumb(int j, int on) {
    for (int n = 0; n < on; ++n) {
      std::optional<vorn::net::OverlaySegment> segment;
      rs_run(io, [&]() -> boost::asio::awaitable<void> {
        auto held = co_await manager->records().lock();
        auto& state = manager->records().get(held).networks.at(networks[n].id);
        segment.emplace(co_await manager->programming().ensure_segment(state, identity));
      }());
      const auto address = rs_ip(local_addr(n, j));
      const auto epair = rs_run(
          io, net->attach_task_overlay(*segment, vorn::net::OverlayAttach::make(
                                                     task_id(j).str(), task_id(j).str(), address)));
      rs_ov::Attached record{task_id(j).str(), {epair.epair_a, epair.epair_b}, address};
      rs_run(io, rs_ovt::seed_attached(*manager, networks[n].id, task_id(j), std::move(record)));
    }
  }

  RsCounts counts() {
    RsCounts c;
    const auto runs = counting->runs();
    for (const auto& [tool, n] : runs) {
      const auto value = static_cast<double>(n);
      if (tool == "ifconfig") {
        c.ifconfig = value;
      } else if (tool == "sysctl") {
        c.sysctl = value;
      } else if (tool == "helper") {
        c.helpers = value;
      } else if (tool == "jls") {
        c.jls = value;
      } else if (tool == "setkey") {
        c.setkey = value;
      } else {
        c.other += value;
      }
    }
    ifconfig_changes.clear();
    for (auto& line : counting->take_log()) {
      if (!line.starts_with("ifconfig ") || rs_ifconfig_reads(line)) continue;
      if (line == "ifconfig epair create") ++c.epair_creates;
      ifconfig_changes.push_back(std::move(line));
    }
    c.ifconfig_changes = static_cast<double>(ifconfig_changes.size());
    c.helper_writes = static_cast<double>(counting->helper_writes());
    c.arp_adds = static_cast<double>(counting->arp_adds());
    c.fdb_changes = static_cast<double>(ftable->changes.load());
    return c;
  }
  // The changing ifconfig runs are only those since the log was last taken; the totals count
  // from the start.
  RsCounts since(const RsCounts& before) {
    RsCounts now = counts();
    RsCounts d;
    d.ifconfig = now.ifconfig - before.ifconfig;
    d.ifconfig_changes = now.ifconfig_changes;
    d.epair_creates = now.epair_creates;
    d.sysctl = now.sysctl - before.sysctl;
    d.helpers = now.helpers - before.helpers;
    d.helper_writes = now.helper_writes - before.helper_writes;
    d.arp_adds = now.arp_adds - before.arp_adds;
    d.jls = now.jls - before.jls;
    d.setkey = now.setkey - before.setkey;
    d.other = now.other - before.other;
    d.fdb_changes = now.fdb_changes - before.fdb_changes;
    return d;
  }
};

// One printed row: the mean time of one pass (or of the whole run) and what it ran.
struct RsRow {
  double ms = 0;
  RsCounts ran;
  RsCounts least;
  std::vector<std::string> sample;  // a few of the changes, when there were any
  bool change_least = true;         // whether `least` bounds the changes and the ifconfig changes
};
std::map<std::string, RsRow> g_rs_rows;

void rs_report(benchmark::State& state, const std::string& name, RsRow row) {
  state.counters["ms"] = row.ms;
  state.counters["changes"] = row.ran.changes();
  if (row.change_least) state.counters["min_changes"] = row.least.changes();
  state.counters["min_arp_adds"] = row.least.arp_adds;
  state.counters["arp_adds"] = row.ran.arp_adds;
  state.counters["fdb_changes"] = row.ran.fdb_changes;
  state.counters["ifconfig"] = row.ran.ifconfig;
  state.counters["sysctl"] = row.ran.sysctl;
  state.counters["helpers"] = row.ran.helpers;
  state.counters["min_helpers"] = row.least.helpers;
  state.counters["jls"] = row.ran.jls;
  state.counters["setkey"] = row.ran.setkey;
  g_rs_rows[name] = std::move(row);
}

// A steady resync over `network_count` networks of `remotes` endpoints with `jails` local tasks
// on every network.
void rs_steady(benchmark::State& state, const std::string& name, int network_count, int remotes,
               int jails) {
  RsRoot r;
  if (!r.setup(network_count, remotes, jails)) return state.SkipWithError(r.why.c_str());
  try {
    for (int j = 1; j <= jails; ++j) r.plumb(j, network_count);
    // The pass that fills the tables; the timed ones after it find nothing to do.
    const RsCounts before = r.counts();
    rs_run(r.io, r.manager->resync().pass());
    const RsCounts filled = r.since(before);
    // Each jail holds an entry for every remote endpoint and every other local task.
    const double entries = static_cast<double>(network_count) * jails * (remotes + jails - 1);
    if (filled.arp_adds != entries) {
      return state.SkipWithError(("the filling pass added " +
                                  std::to_string(static_cast<long>(filled.arp_adds)) + " of " +
                                  std::to_string(static_cast<long>(entries)) + " jail ARP entries")
                                     .c_str());
    }
  } catch (const std::exception& e) {
    return state.SkipWithError((std::string("preparing the node failed: ") + e.what()).c_str());
  }
  double total = 0;
  RsCounts ran;
  std::vector<std::string> sample;
  for (auto _ : state) {
    state.PauseTiming();
    const RsCounts before = r.counts();
    state.ResumeTiming();
    const auto start = RsClock::now();
    rs_run(r.io, r.manager->resync().pass());
    total += std::chrono::duration<double, std::milli>(RsClock::now() - start).count();
    state.PauseTiming();
    ran = r.since(before);  // every pass does the same
    sample.assign(r.ifconfig_changes.begin(),
                  r.ifconfig_changes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                   3, r.ifconfig_changes.size())));
    state.ResumeTiming();
  }
  // Nothing to change: per network one table dump and one read of each jail's table, one jail
  // listing, and the IPsec pass's reads of the present state.
  RsCounts least;
  least.sysctl = network_count;
  least.helpers = static_cast<double>(network_count) * jails;
  least.jls = 1;
  least.setkey = 2;  // the SA and the policy dumps
  rs_report(state, name,
            RsRow{total / static_cast<double>(state.iterations()), ran, least, std::move(sample)});
}

void BM_ResyncSteadyOneNetwork(benchmark::State& state) {
  rs_steady(state, "resync 1x1000", 1, 1000, 4);
}
BENCHMARK(BM_ResyncSteadyOneNetwork)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ResyncSteadyTwentyNetworks(benchmark::State& state) {
  rs_steady(state, "resync 20x50", 20, 50, 4);
}
BENCHMARK(BM_ResyncSteadyTwentyNetworks)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

constexpr int kRsAttachTasks = 50;
constexpr int kRsAttachRemotes = 50;

// 50 tasks attached in turn to one network, each in its own jail.
void BM_AttachFiftyInTurn(benchmark::State& state) {
  double total = 0;
  RsCounts ran;
  for (auto _ : state) {
    state.PauseTiming();
    RsRoot r;
    if (!r.setup(1, kRsAttachRemotes, kRsAttachTasks)) return state.SkipWithError(r.why.c_str());
    try {
      // The network's segment and tables exist before the first task comes.
      rs_run(r.io, r.manager->resync().pass());
    } catch (const std::exception& e) {
      return state.SkipWithError((std::string("preparing the node failed: ") + e.what()).c_str());
    }
    const RsCounts before = r.counts();
    state.ResumeTiming();
    const auto start = RsClock::now();
    try {
      for (int j = 1; j <= kRsAttachTasks; ++j) r.attach(j, 1);
    } catch (const std::exception& e) {
      return state.SkipWithError((std::string("an attach failed: ") + e.what()).c_str());
    }
    total += std::chrono::duration<double, std::milli>(RsClock::now() - start).count();
    state.PauseTiming();
    ran = r.since(before);
    state.ResumeTiming();
  }
  // The k-th attach writes its new jail (the remotes and the k-1 earlier tasks) and adds itself to
  // each of the k-1 earlier jails: k helper children, remotes + 2 (k-1) entries.
  RsCounts least;
  least.epair_creates = kRsAttachTasks;
  for (int k = 1; k <= kRsAttachTasks; ++k) {
    least.helpers += k;
    least.arp_adds += kRsAttachRemotes + 2 * (k - 1);
  }
  least.helper_writes = least.helpers;
  rs_report(state, "attach 50 in turn",
            RsRow{total / static_cast<double>(state.iterations()), ran, least, {}, false});
}
BENCHMARK(BM_AttachFiftyInTurn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string rs_pair(double ran, double least, bool bounded = true) {
  return std::to_string(static_cast<long>(ran)) + "/" +
         (bounded ? std::to_string(static_cast<long>(least)) : std::string("-"));
}

}  // namespace

namespace vorn::bench {

// Called by this program's main after every case has run.
void print_resync_rows();
void print_resync_rows() {
  if (g_rs_rows.empty()) return;
  std::printf("\n%-18s %10s  %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-12s\n",
              "case (ran/least)", "ms", "changes", "fdb", "ifc-chg", "epairs", "helpers",
              "h-writes", "arp-adds", "sysctl", "jls/setkey");
  for (const auto& [name, row] : g_rs_rows) {
    std::printf(
        "%-18s %10.1f  %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-12s\n", name.c_str(),
        row.ms, rs_pair(row.ran.changes(), row.least.changes(), row.change_least).c_str(),
        rs_pair(row.ran.fdb_changes, row.least.fdb_changes).c_str(),
        rs_pair(row.ran.ifconfig_changes, row.least.ifconfig_changes, row.change_least).c_str(),
        rs_pair(row.ran.epair_creates, row.least.epair_creates).c_str(),
        rs_pair(row.ran.helpers, row.least.helpers).c_str(),
        rs_pair(row.ran.helper_writes, row.least.helper_writes).c_str(),
        rs_pair(row.ran.arp_adds, row.least.arp_adds).c_str(),
        rs_pair(row.ran.sysctl, row.least.sysctl).c_str(),
        (rs_pair(row.ran.jls, row.least.jls) + " " + rs_pair(row.ran.setkey, row.least.setkey))
            .c_str());
    std::printf("%-18s %10s  ifconfig runs %ld (reads and changes), other tools %ld\n", "", "",
                static_cast<long>(row.ran.ifconfig), static_cast<long>(row.ran.other));
    for (const auto& line : row.sample)
      std::printf("%-18s %10s  changed: %s\n", "", "", line.c_str());
  }
}

}  // namespace vorn::bench
