// Containers on the ocijail stand-in (run as root): create + start until the entrypoint's first
// byte arrives on a pipe, and `kill 15` until the exit watch answers, one at a time (100 runs:
// median and p99) and 100 at once; beside the same jail made by hand in the same run
// (unshare_jail.sh: unshare, proc and tmpfs mounts, chroot, busybox; kill -TERM and wait). The
// counters ending in "_ratio" are ocijail's time over the hand-made jail's. Beside them, 100
// execs of `true` into one running container, each until its exit code is back (median, p99).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/processes.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/exit_watch.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorn::UniqueFd;

constexpr int kRuns = 100;

// Starts a program with the bench's own streams, or `stdout_fd` and standard error on the null
// device; answers its pid.
using vorn::bench::await_first_byte;
using vorn::bench::HandJail;
using vorn::bench::init_of;
using vorn::bench::must_run;
using vorn::bench::percentile;
using vorn::bench::run_program;
using vorn::bench::wait_status;

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A hostsim state directory with the containers' devfs ruleset, a busybox root file system per
// container, and the daemon's jail runtime over the stand-in. Reset and removed at the end.
class SimHost {
 public:
  SimHost() {
    ::setenv(vorn::platform::kHostsimRootEnv, (base_ / "sim").c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, VORN_BENCH_TOOL_PREFIX, 1);
    must_run({VORN_BENCH_HOSTSIM_BIN, "ctl", "init"});
    must_run({std::string(VORN_BENCH_TOOL_PREFIX) + "/sbin/devfs", "rule", "-s", "5000", "add",
              "include", "1"});
    must_run({VORN_BENCH_ROOTFS_SCRIPT, (base_ / "template").string()});
    runtime_.emplace(vorn::runtime::OcijailRuntime::system(base_ / "ocijail", base_ / "scratch"));
  }
  ~SimHost() { must_run({VORN_BENCH_HOSTSIM_BIN, "ctl", "reset"}); }
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // The root file system of slot `n`, copied from the template once.
  fs::path rootfs(int n) {
    const fs::path dir = base_ / ("rootfs-" + std::to_string(n));
    if (!fs::exists(dir)) must_run({"/bin/cp", "-a", (base_ / "template").string(), dir.string()});
    return dir;
  }

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future);
  }

  // A running container in slot `n`: its pid and the read end of its standard output.
  struct Container {
    std::string id;
    std::int32_t pid = 0;
    UniqueFd out;
  };

  // Starts creating and starting slot `n`'s container; the future answers once `start` returned.
  std::future<Container> launch(int n, int round) { return spawn(launch_task(n, round)); }

  std::future<vorn::platform::ExitStatus> watch(std::int32_t pid) {
    return spawn(vorn::platform::wait_for_exit(pid));
  }
  std::future<void> kill(const std::string& id) { return spawn(runtime_->kill(id, 15)); }
  // `true` run in container `id`, as `docker exec` runs it; answers its exit code.
  std::future<std::optional<int>> exec_true(const std::string& id) {
    vorn::runtime::ProcessSpec process;
    process.args = {"true"};
    process.env = {"PATH=/bin:/sbin"};
    process.cwd = "/";
    vorn::runtime::CreateStdio stdio;
    stdio.stdin_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    stdio.stdout_fd = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    stdio.stderr_fd = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return spawn(runtime_->exec(id, std::move(process), std::move(stdio)));
  }
  void remove(const Container& c, int n) {
    spawn(runtime_->delete_jail(c.id, rootfs(n), true)).get();
  }

 private:
  asio::awaitable<Container> launch_task(int n, int round) {
    Container c;
    c.id = "b" + std::to_string(n) + "-" + std::to_string(round);
    const fs::path bundle = base_ / ("bundle-" + c.id);
    fs::create_directories(bundle);
    vorn::runtime::BundleSpec spec;
    spec.rootfs = rootfs(n);
    spec.args = {"sh", "-c", "echo x; exec sleep 1000"};
    spec.env = {"PATH=/bin:/sbin"};
    spec.cwd = "/";
    spec.platform = vorn::runtime::JailPlatform::Linux;
    auto [read_end, write_end] = make_pipe();
    vorn::runtime::CreateStdio stdio;
    stdio.stdin_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    stdio.stdout_fd = std::move(write_end);
    stdio.stderr_fd = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    c.pid =
        co_await runtime_->create(c.id, bundle, std::move(spec), std::nullopt, std::move(stdio));
    co_await runtime_->start(c.id);
    c.out = std::move(read_end);
    co_return c;
  }

  vorn::testing::TempDir dir_{"vorn-bench-ocijail"};
  fs::path base_ = dir_.path();
  vorn::Runtime rt_{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 4}};
  std::optional<vorn::runtime::OcijailRuntime> runtime_;
};

// Lets an exit watch arm before the clock starts.
void let_watches_arm() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

void report(benchmark::State& state, const char* name, const std::vector<double>& oci,
            const std::vector<double>& hand) {
  const double oci_median = percentile(oci, 0.5);
  const double hand_median = percentile(hand, 0.5);
  state.counters[std::string(name) + "_ocijail_median_ms"] = oci_median;
  state.counters[std::string(name) + "_ocijail_p99_ms"] = percentile(oci, 0.99);
  state.counters[std::string(name) + "_unshare_median_ms"] = hand_median;
  state.counters[std::string(name) + "_unshare_p99_ms"] = percentile(hand, 0.99);
  state.counters[std::string(name) + "_median_ratio"] = oci_median / hand_median;
}

// One container at a time, 100 runs of each kind, interleaved.
void BM_OneAtATime(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: real namespaces and mounts");
    return;
  }
  SimHost host;
  for (auto _ : state) {
    std::vector<double> oci_start, oci_stop, hand_start, hand_stop;
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = Clock::now();
      auto c = host.launch(0, i).get();
      await_first_byte(c.out.get());
      oci_start.push_back(ms_since(t0));
      auto end = host.watch(c.pid);
      let_watches_arm();
      t0 = Clock::now();
      host.kill(c.id).get();
      const auto status = end.get();
      oci_stop.push_back(ms_since(t0));
      if (status.signal != SIGTERM) state.SkipWithError("the container did not end by SIGTERM");
      host.remove(c, 0);

      t0 = Clock::now();
      auto j = vorn::bench::launch_hand_jail(VORN_BENCH_UNSHARE_SCRIPT, host.rootfs(1));
      await_first_byte(j.out);
      hand_start.push_back(ms_since(t0));
      t0 = Clock::now();
      vorn::bench::stop_hand_jail(j);
      hand_stop.push_back(ms_since(t0));
    }
    report(state, "start", oci_start, hand_start);
    report(state, "stop", oci_stop, hand_stop);
  }
}
BENCHMARK(BM_OneAtATime)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100 execs into one running container, one at a time.
void BM_Exec(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: real namespaces and mounts");
    return;
  }
  SimHost host;
  auto c = host.launch(0, 0).get();
  await_first_byte(c.out.get());
  for (auto _ : state) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = Clock::now();
      if (host.exec_true(c.id).get() != 0) state.SkipWithError("an exec of true did not exit 0");
      times.push_back(ms_since(t0));
    }
    state.counters["exec_ocijail_median_ms"] = percentile(times, 0.5);
    state.counters["exec_ocijail_p99_ms"] = percentile(times, 0.99);
  }
  host.remove(c, 0);
}
BENCHMARK(BM_Exec)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100 containers at once: all created and started until every first byte, then all killed until
// every exit is reported; the same for 100 hand-made jails.
void BM_HundredAtOnce(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: real namespaces and mounts");
    return;
  }
  SimHost host;
  for (int n = 0; n < kRuns; ++n) host.rootfs(n);
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<std::future<SimHost::Container>> launching;
    for (int n = 0; n < kRuns; ++n) launching.push_back(host.launch(n, 0));
    std::vector<SimHost::Container> running;
    for (auto& l : launching) running.push_back(l.get());
    for (auto& c : running) await_first_byte(c.out.get());
    const double oci_start = ms_since(t0);
    std::vector<std::future<vorn::platform::ExitStatus>> ends;
    for (auto& c : running) ends.push_back(host.watch(c.pid));
    let_watches_arm();
    t0 = Clock::now();
    std::vector<std::future<void>> kills;
    for (auto& c : running) kills.push_back(host.kill(c.id));
    for (auto& k : kills) k.get();
    int terminated = 0;
    for (auto& e : ends) terminated += e.get().signal == SIGTERM ? 1 : 0;
    const double oci_stop = ms_since(t0);
    if (terminated != kRuns) state.SkipWithError("a container did not end by SIGTERM");
    for (int n = 0; n < kRuns; ++n) host.remove(running[n], n);

    t0 = Clock::now();
    std::vector<HandJail> jails;
    for (int n = 0; n < kRuns; ++n)
      jails.push_back(vorn::bench::launch_hand_jail(VORN_BENCH_UNSHARE_SCRIPT, host.rootfs(n)));
    for (auto& j : jails) await_first_byte(j.out);
    const double hand_start = ms_since(t0);
    t0 = Clock::now();
    for (auto& j : jails) ::kill(init_of(j.pid), SIGTERM);
    for (auto& j : jails) wait_status(j.pid);
    const double hand_stop = ms_since(t0);

    state.counters["start_ocijail_ms"] = oci_start;
    state.counters["start_unshare_ms"] = hand_start;
    state.counters["start_ratio"] = oci_start / hand_start;
    state.counters["stop_ocijail_ms"] = oci_stop;
    state.counters["stop_unshare_ms"] = hand_stop;
    state.counters["stop_ratio"] = oci_stop / hand_stop;
  }
}
BENCHMARK(BM_HundredAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
