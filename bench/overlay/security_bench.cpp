// The overlay manager's IPsec pass at scale on the setkey stand-in: 1,000 peer nodes on two
// encrypted networks with two keys each, so the kernel holds 6,000 SAs and 2,000 policies.
//
// BM_SteadyPass is a pass with nothing to change; compare it with BM_TwoDumps, the two dumps it
// cannot avoid (its `setkey_runs` counter must stay at 2). BM_PeerLeaves is the pass after one
// peer left both networks; its `ops_ratio` counter is the batch's statements over the minimal
// set (that peer's two policies and six SAs), 1.0 when nothing else is touched; compare its time
// with BM_MinimalScript, `setkey -c` of exactly that minimal set.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "counting_runner.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-overlay/dataplane/runner.hpp"
#include "vorn-platform/platform.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipsec = vorn::overlay::ipsec;
namespace ov = vorn::daemon::overlay_manager;
namespace ovt = vorn::daemon::overlay_manager::testing;

const std::string kSecBenchHostsim = VORN_BENCH_HOSTSIM_BIN;
const std::string kSecBenchPrefix = VORN_BENCH_TOOL_PREFIX;
// The setup check scales with this count, and the address scheme in the constructor has room for
// up to 64,000 peers.
constexpr int kSecBenchPeers = 1000;

// Blocks the calling thread by driving `io` until the coroutine finishes, so the timed loops can
// treat an asynchronous pass as a plain call.
template <typename T>
T sec_run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return vorn::testing::run_until_done(io, std::move(task));
}

vorn::core::Id sec_bench_id(char kind, int n) { return ovt::numbered_id(kind, n); }

vorn::core::NetworkKey sec_bench_key(std::uint32_t tag, bool primary) {
  vorn::core::NetworkKey key{tag, {}, primary};
  // Each tag gives a different fill byte: tags 1 to 4 become 0x11 to 0x14, so the two networks
  // share no key.
  key.key.fill(static_cast<std::uint8_t>(0x10 + tag));
  return key;
}

// The state shared by the four benchmarks. Member order matters: `dir` is read from `tmp`, and
// `manager` is declared after `io` so that it is destroyed while the context its executor belongs
// to still exists.
struct SecBenchRoot {
  vorn::testing::TempDir tmp{"vorn-bench-overlay"};
  fs::path dir = tmp.path();
  // Set as the constructor's last step; an early return leaves it false with the reason in `why`.
  bool ready = false;
  std::string why;
  boost::asio::io_context io;
  std::string setkey = kSecBenchPrefix + "/sbin/setkey";
  // Sees what the manager runs. The fixture's own dumps go through `direct()`, which is not given
  // this runner, so they do not disturb the counts.
  std::shared_ptr<vorn::bench::CountingRunner> counting =
      std::make_shared<vorn::bench::CountingRunner>();
  std::shared_ptr<ov::OverlayManager> manager;
  const vorn::core::Id me = sec_bench_id('m', 0);
  const vorn::core::Ipv4Addr local = ovt::ip("192.0.2.10");
  std::vector<vorn::core::Ipv4Addr> peers;

  SecBenchRoot() {
    ::setenv(vorn::platform::kHostsimRootEnv, dir.c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, kSecBenchPrefix.c_str(), 1);
    const auto init =
        vorn::SystemRunner().run_sync(vorn::CommandSpec(kSecBenchHostsim, {"ctl", "init"}));
    if (!init.success()) {
      why = "hostsim ctl init failed: " + init.err;
      return;
    }
    for (int i = 0; i < kSecBenchPeers; ++i) {
      peers.push_back(*vorn::core::Ipv4Addr::parse("10.1." + std::to_string(i / 250) + "." +
                                                   std::to_string(i % 250 + 1)));
    }
    auto tools = ov::OverlayTools::system("vorn");
    auto process = std::make_shared<vorn::FailureCountingRunner>(counting);
    // Must be replaced before `tools` is moved into the manager, or the manager's setkey runs
    // would bypass the counter.
    tools.ipsec = ipsec::Ipsec(process, setkey);
    manager = ovt::test_manager(io.get_executor(), std::move(tools));
    sec_run(io, ovt::seed_identity(*manager, ovt::identity(me, "192.0.2.10")));
    seed(0);
    sec_run(io, manager->security().reconcile_security());
    // Three SAs per peer on each of two networks, so 6,000 are expected. A short first pass would
    // make later figures meaningless, hence the fixture stays not ready.
    if (present().sas.size() != 6U * kSecBenchPeers) {
      why = "the first pass left " + std::to_string(present().sas.size()) + " SAs";
      return;
    }
    ready = true;
  }

  // Both networks with every peer from `first` on (each peer runs one task on each).
  void seed(int first) {
    // Changes the manager's records alone; the kernel side follows at the next reconcile pass.
    // Network 'b' gets key tags 1 and 2, 'r' gets 3 and 4, and the second of each pair is primary.
    const std::pair<char, std::uint16_t> nets[] = {{'b', 4800}, {'r', 4801}};
    std::uint32_t tag = 1;
    for (const auto& [kind, port] : nets) {
      auto network =
          ovt::overlay_network(kind, std::string(1, kind), true, port,
                               {sec_bench_key(tag, false), sec_bench_key(tag + 1, true)});
      tag += 2;
      ov::NetworkState state(std::move(network));
      // Starting at 1 leaves peer 0 out of both networks, which is how its departure is staged.
      for (int i = first; i < kSecBenchPeers; ++i) {
        vorn::dispatcher::NetworkEndpoint endpoint;
        endpoint.task_id = sec_bench_id(kind, i);
        // Built from 'n' rather than the network's letter, so peer i is the same node on both
        // networks.
        endpoint.node_id = sec_bench_id('n', i);
        endpoint.vtep = peers[i];
        // The same for each endpoint; the peers differ by `vtep`, which `minimal_leave` matches
        // on.
        endpoint.addr = ovt::ip("10.0.0.9");
        state.endpoints.emplace(endpoint.task_id, endpoint);
      }
      sec_run(io, ovt::seed_network(*manager, std::move(state)));
    }
  }
  ipsec::Ipsec direct() const {
    auto process = vorn::counted_system_runner();
    return ipsec::Ipsec(process, setkey);
  }
  ipsec::PresentSecurity present() {
    // Braced initialisation runs left to right, so the SA dump finishes before the policy dump
    // starts.
    return {sec_run(io, direct().sas()), sec_run(io, direct().sps())};
  }
  // The deletions of every entry the stand-in holds with `peer`: what one peer leaving needs.
  ipsec::SecurityPlan minimal_leave(vorn::core::Ipv4Addr peer) {
    // Builds the plan without running it. Policies are matched by destination, SAs by either end
    // because they exist in both directions; a full state gives 2 + 6 = 8 deletions.
    const auto now = present();
    ipsec::SecurityPlan plan;
    for (const auto& sp : now.sps) {
      if (sp.dst == peer) plan.ops.emplace_back(std::in_place_type<ipsec::DeleteSp>, sp);
    }
    for (const auto& sa : now.sas) {
      if (sa.src == peer || sa.dst == peer)
        plan.ops.emplace_back(std::in_place_type<ipsec::DeleteSa>, sa);
    }
    return plan;
  }
  // Puts the leaving peer back, outside the timing.
  void restore() {
    // The records come first, since the pass recreates whatever they list and the kernel lacks.
    seed(0);
    sec_run(io, manager->security().reconcile_security());
  }
};

SecBenchRoot& sec_root() {
  // Built once, at the first benchmark that asks, and not retried after a failure. Because the
  // state is shared, a benchmark that removes entries has to restore them before it ends.
  static SecBenchRoot root;
  return root;
}

bool sec_ready(benchmark::State& state) {
  if (sec_root().ready) return true;
  state.SkipWithError(("the setkey stand-in could not be prepared: " + sec_root().why).c_str());
  return false;
}

// Counts newlines, taking one statement per line: eight newline-ended statements give 8.
std::size_t sec_lines(const std::string& script) {
  return static_cast<std::size_t>(std::count(script.begin(), script.end(), '\n'));
}

void BM_SteadyPass(benchmark::State& state) {
  if (!sec_ready(state)) return;
  auto& root = sec_root();
  // The setup pass has already been counted, so its runs are subtracted below.
  const std::size_t before = root.counting->runs_of("setkey");
  for (auto _ : state) sec_run(root.io, root.manager->security().reconcile_security());
  state.counters["setkey_runs"] = static_cast<double>(root.counting->runs_of("setkey") - before) /
                                  static_cast<double>(state.iterations());
  state.counters["sas"] = static_cast<double>(root.present().sas.size());
}
// Wall time is used because the pass waits on child processes, whose work the benchmark thread's
// CPU time would miss.
BENCHMARK(BM_SteadyPass)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TwoDumps(benchmark::State& state) {
  if (!sec_ready(state)) return;
  auto& root = sec_root();
  for (auto _ : state) benchmark::DoNotOptimize(root.present());
}
BENCHMARK(BM_TwoDumps)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PeerLeaves(benchmark::State& state) {
  if (!sec_ready(state)) return;
  auto& root = sec_root();
  // Taken while peer 0 is still present; after its departure the dump would hold nothing to count.
  const std::size_t minimal = root.minimal_leave(root.peers[0]).ops.size();
  std::size_t ops = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Untimed: this edits the records, and the timed pass has to find the difference itself.
    root.seed(1);
    state.ResumeTiming();
    sec_run(root.io, root.manager->security().reconcile_security());
    state.PauseTiming();
    // Read before `restore()`, whose own pass goes through the same counting runner.
    ops += sec_lines(root.counting->last_script());
    root.restore();
    state.ResumeTiming();
  }
  state.counters["minimal_ops"] = static_cast<double>(minimal);
  // With 8 minimal statements and 3 iterations, 24 statements sent give 1.0 and 36 give 1.5.
  state.counters["ops_ratio"] =
      static_cast<double>(ops) / static_cast<double>(minimal * state.iterations());
}
BENCHMARK(BM_PeerLeaves)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MinimalScript(benchmark::State& state) {
  if (!sec_ready(state)) return;
  auto& root = sec_root();
  const auto direct = root.direct();
  for (auto _ : state) {
    state.PauseTiming();
    // Dumped afresh each time, because the previous iteration's restore made the manager create
    // these entries again.
    const auto plan = root.minimal_leave(root.peers[0]);
    state.ResumeTiming();
    // Bypasses the manager, whose records still list the peer; rendering the script is part of the
    // timing.
    sec_run(root.io, direct.batch("minimal", plan.script()));
    state.PauseTiming();
    root.restore();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MinimalScript)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
