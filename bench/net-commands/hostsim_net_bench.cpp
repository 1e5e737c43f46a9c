// The network stand-ins on a root with its own namespace: what one ifconfig run costs (parse,
// lock, model, rtnetlink, state file) beside the ip command making the same change in the same
// namespace. Both go through `vorn-hostsim ctl exec`, so the pairs differ only in the tool.
// Compare BM_StandIn* with BM_Ip*; BM_StandInAmongLinks/0 with /1000 (the same runs beside a
// thousand links of the namespace's own). Needs root.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kBenchHostsim = VORN_BENCH_HOSTSIM_BIN;
const std::string kBenchPrefix = VORN_BENCH_TOOL_PREFIX;

// One netns root for the whole run, made on first use and removed at exit.
struct BenchRoot {
  // Made as root only; removed once the namespace is unpinned.
  std::optional<vorn::testing::TempDir> tmp;
  fs::path dir;
  bool ready = false;
  BenchRoot() {
    if (::geteuid() != 0) return;
    dir = tmp.emplace("vorn-bench-hostsim-net").path();
    ::setenv("VORN_HOSTSIM_ROOT", dir.c_str(), 1);
    ::setenv("VORN_TOOL_PREFIX", kBenchPrefix.c_str(), 1);
    ready = ctl({"init", "--netns"}).success() &&
            inside({kBenchPrefix + "/sbin/ifconfig", "epair", "create"}).success() &&
            inside({"/usr/sbin/ip", "link", "add", "ve9a", "type", "veth", "peer", "name", "ve9b"})
                .success();
  }
  ~BenchRoot() {
    if (dir.empty()) return;
    ::umount2((dir / "netns").c_str(), MNT_DETACH);
  }
  static vorn::CommandOutput ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "ctl");
    return vorn::SystemRunner().run_sync(vorn::CommandSpec(kBenchHostsim, std::move(args)));
  }
  static vorn::CommandOutput inside(std::vector<std::string> args) {
    args.insert(args.begin(), {"exec", "--"});
    return ctl(std::move(args));
  }
};

BenchRoot& bench_root() {
  static BenchRoot root;
  return root;
}

// Runs each command of `commands` once per iteration inside the root.
void run_commands(benchmark::State& state, const std::vector<std::vector<std::string>>& commands) {
  if (!bench_root().ready) {
    state.SkipWithError("needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN) for a namespace of its own");
    return;
  }
  for (auto _ : state) {
    for (const auto& c : commands) {
      const auto out = BenchRoot::inside(c);
      if (!out.success()) {
        state.SkipWithError(("command failed: " + out.err).c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands.size()));
}

const std::string kIfconfig = kBenchPrefix + "/sbin/ifconfig";
const std::string kIp = "/usr/sbin/ip";

void BM_StandInEpairCreateDestroy(benchmark::State& state) {
  run_commands(state, {{kIfconfig, "epair", "create"}, {kIfconfig, "epair1a", "destroy"}});
}
BENCHMARK(BM_StandInEpairCreateDestroy)->UseRealTime();

void BM_IpVethCreateDestroy(benchmark::State& state) {
  run_commands(state, {{kIp, "link", "add", "ve1a", "type", "veth", "peer", "name", "ve1b"},
                       {kIp, "link", "del", "ve1a"}});
}
BENCHMARK(BM_IpVethCreateDestroy)->UseRealTime();

void BM_StandInMtuSet(benchmark::State& state) {
  run_commands(state,
               {{kIfconfig, "epair0a", "mtu", "1400"}, {kIfconfig, "epair0a", "mtu", "1500"}});
}
BENCHMARK(BM_StandInMtuSet)->UseRealTime();

void BM_IpMtuSet(benchmark::State& state) {
  run_commands(state, {{kIp, "link", "set", "ve9a", "mtu", "1400"},
                       {kIp, "link", "set", "ve9a", "mtu", "1500"}});
}
BENCHMARK(BM_IpMtuSet)->UseRealTime();

void BM_StandInShow(benchmark::State& state) { run_commands(state, {{kIfconfig, "epair0a"}}); }
BENCHMARK(BM_StandInShow)->UseRealTime();

void BM_IpShow(benchmark::State& state) {
  run_commands(state, {{kIp, "-d", "link", "show", "ve9a"}});
}
BENCHMARK(BM_IpShow)->UseRealTime();

// The same show, and an MTU change, with the argument's number of other links in the namespace
// (veth ends the stand-ins never recorded, as a host of that many containers has one a
// container): a run reads the links it names, so its cost should not grow with them.
void BM_StandInAmongLinks(benchmark::State& state) {
  static int made = 0;
  const int wanted = static_cast<int>(state.range(0));
  if (bench_root().ready && made < wanted) {
    std::string batch;
    for (int i = made; i < wanted; i += 2) {
      batch += "link add vbd" + std::to_string(i) + " type veth peer name vbd" +
               std::to_string(i + 1) + "\n";
    }
    vorn::CommandSpec add(kBenchHostsim, {"ctl", "exec", "--", kIp, "-batch", "-"});
    add.stdin_data = batch;
    if (!vorn::SystemRunner().run_sync(add).success()) {
      state.SkipWithError("ip -batch could not add the links");
      return;
    }
    made = wanted;
  }
  run_commands(state, {{kIfconfig, "epair0a"},
                       {kIfconfig, "epair0a", "mtu", "1400"},
                       {kIfconfig, "epair0a", "mtu", "1500"}});
}
BENCHMARK(BM_StandInAmongLinks)->Arg(0)->Arg(1000)->UseRealTime();

}  // namespace
