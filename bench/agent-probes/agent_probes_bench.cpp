// Health probes through the node agent's probe runner (`ocijail exec --detach` of `CMD true`,
// its exit awaited, its output read) on 1 and on 16 running containers of the ocijail stand-in,
// one prober per container, all at once; beside it in the same run a shell loop per container
// doing `nsenter -t PID -p -u -i -m -n -- /bin/busybox true` the same number of times. Run as
// root. Counters: probes_per_s, nsenter_per_s and ratio = probes_per_s / nsenter_per_s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/processes.hpp"
#include "vorn-agent/health/prober.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/runtime.hpp"

// Sets up running containers on a simulated host, then times two ways of executing a trivial
// command in them. ProbeHost owns the runtime and the jails and leaves a probe runner and a pid
// per container. BM_Probes spawns one probe_many coroutine per runner on the host's runtime and
// waits on their futures; when they are done it starts one thread per pid, which runs the shell
// loop. The halves do not overlap, so neither slows the other.
extern char** environ;

namespace vorn::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kProbesPerContainer = 40;

using bench::must_run;

// A hostsim state with `count` running busybox containers, each with its probe runner.
class ProbeHost {
 public:
  // Both variables are in the process environment before the first tool runs and before the
  // runtime is built. runtime_ is optional because it is made here, after the simulated host was
  // initialised, and not in the member initialisers.
  explicit ProbeHost(int count) {
    ::setenv(platform::kHostsimRootEnv, (base_ / "sim").c_str(), 1);
    ::setenv(platform::kToolPrefixEnv, VORN_BENCH_TOOL_PREFIX, 1);
    must_run({VORN_BENCH_HOSTSIM_BIN, "ctl", "init"});
    must_run({std::string(VORN_BENCH_TOOL_PREFIX) + "/sbin/devfs", "rule", "-s", "5000", "add",
              "include", "1"});
    runtime_.emplace(runtime::OcijailRuntime::system(base_ / "ocijail", base_ / "scratch"));
    for (int n = 0; n < count; ++n) launch(n);
  }
  // Runs while rt_ and the temporary directory are still alive, since members are destroyed after
  // this body. A delete that throws is dropped, so the remaining jails still get their turn before
  // the host state is reset.
  ~ProbeHost() {
    for (const auto& id : ids_) {
      try {
        run(runtime_->delete_jail(id, base_ / ("bundle-" + id) / "rootfs", true));
      } catch (const std::exception&) {
      }
    }
    must_run({VORN_BENCH_HOSTSIM_BIN, "ctl", "reset"});
  }
  ProbeHost(const ProbeHost&) = delete;
  ProbeHost& operator=(const ProbeHost&) = delete;

  // Blocks the calling thread until the coroutine ends and rethrows what it threw, so it belongs
  // on the bench thread and not on one of the two runtime workers it waits for.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future);
  }

  // Filled by launch in the same order: runners[n] and pids[n] belong to container "p" + n.
  std::vector<std::shared_ptr<JailProbeRunner>> runners;
  std::vector<std::int32_t> pids;

 private:
  void launch(int n) {
    const std::string id = "p" + std::to_string(n);
    const fs::path bundle = base_ / ("bundle-" + id);
    fs::create_directories(bundle);
    must_run({VORN_BENCH_ROOTFS_SCRIPT, (bundle / "rootfs").string()});
    runtime::BundleSpec spec;
    spec.rootfs = bundle / "rootfs";
    // More than 27 hours of sleep, so the process outlives the timed loops and its pid stays valid
    // for nsenter.
    spec.args = {"/bin/sleep", "100000"};
    spec.env = {"PATH=/bin:/sbin"};
    spec.cwd = "/";
    spec.platform = runtime::JailPlatform::Linux;
    runtime::CreateStdio stdio;
    stdio.stdin_fd = vorn::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    stdio.stdout_fd = vorn::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    stdio.stderr_fd = vorn::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    pids.push_back(
        run(runtime_->create(id, bundle, std::move(spec), std::nullopt, std::move(stdio))));
    run(runtime_->start(id));
    ids_.push_back(id);
    auto process = run(probe_process(id, bundle));
    runners.push_back(std::make_shared<JailProbeRunner>(
        std::make_shared<runtime::OcijailRuntime>(*runtime_), id, std::move(process),
        base_ / "health" / id, Clock::system()));
  }

  vorn::testing::TempDir dir_{"vorn-bench-probes"};
  fs::path base_ = dir_.path();
  Runtime rt_{Runtime::Options{.worker_threads = 2, .blocking_threads = 16}};
  std::optional<runtime::OcijailRuntime> runtime_;
  std::vector<std::string> ids_;
};

// Probes one container strictly in turn, so at most one probe per container is in flight. The
// runner is taken by value: its shared pointer lives in the coroutine frame until the last probe
// is over.
asio::awaitable<int> probe_many(std::shared_ptr<JailProbeRunner> runner, int count) {
  const ProbeSettings settings{{"true"}, 1s, 5s, 0s, 3};
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const ProbeResult result = co_await runner->probe(settings);
    if (result.exit_code != 0) {
      // Prints the first failure of this call and counts the later ones silently.
      if (failed == 0)
        std::fprintf(stderr, "probe failed (%d): %s\n", result.exit_code, result.output.c_str());
      ++failed;
    }
  }
  co_return failed;
}

void BM_Probes(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: real namespaces and mounts");
    return;
  }
  const int containers = static_cast<int>(state.range(0));
  ProbeHost host(containers);
  double probe_rate = 0;
  double nsenter_rate = 0;
  for (auto _ : state) {
    auto started = SteadyClock::now();
    std::vector<std::future<int>> probing;
    for (const auto& runner : host.runners) {
      probing.push_back(host.spawn(probe_many(runner, kProbesPerContainer)));
    }
    int failed = 0;
    // Waiting in order is enough: the clock stops once the slowest container is done.
    for (auto& f : probing) failed += f.get();
    double elapsed = std::chrono::duration<double>(SteadyClock::now() - started).count();
    if (failed > 0) state.SkipWithError("a probe failed");
    state.SetIterationTime(elapsed);
    // 16 containers make 640 probes; in 2 s that is 320 per second. A later iteration overwrites
    // the value, so the counters show the last one.
    probe_rate = containers * kProbesPerContainer / elapsed;

    started = SteadyClock::now();
    std::vector<std::thread> loops;
    for (const std::int32_t pid : host.pids) {
      loops.emplace_back([pid] {
        const std::string loop = "i=0; while [ $i -lt " + std::to_string(kProbesPerContainer) +
                                 " ]; do nsenter -t " + std::to_string(pid) +
                                 " -p -u -i -m -n -- /bin/busybox true || exit 1; i=$((i+1)); "
                                 "done";
        bench::wait_status(bench::run_program({"/bin/sh", "-c", loop}));
      });
    }
    for (auto& t : loops) t.join();
    elapsed = std::chrono::duration<double>(SteadyClock::now() - started).count();
    nsenter_rate = containers * kProbesPerContainer / elapsed;
  }
  state.counters["probes_per_s"] = probe_rate;
  state.counters["nsenter_per_s"] = nsenter_rate;
  state.counters["ratio"] = probe_rate / nsenter_rate;
}
BENCHMARK(BM_Probes)->Arg(1)->Arg(16)->UseManualTime()->Iterations(2)->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::agent
