// Whole tasks through the node agent (run as root): the worker's `apply` of a task until it is
// reported running, then its desired state lowered to shutdown until it is reported shut down,
// through the real controller and the jail runtime over the ocijail stand-in; the image, layer,
// root file system and network stores are doubles (a root file system is a busybox directory laid
// before the clock starts), no health check. One task at a time (100 runs: median and p99 of
// each half) and 100 tasks at once (time until all run, then until all are shut down). Beside it
// in the same run, the jail made by hand (bench/hostsim-ocijail/unshare_jail.sh: start until its
// first output byte, `kill -TERM` until it ended). Counters ending in "_ratio" are the agent's
// time over the hand-made jail's.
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
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/processes.hpp"
#include "vorn-agent/assemble.hpp"
#include "vorn-agent/testing/seam_doubles.hpp"
#include "vorn-agent/worker/worker.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/platform.hpp"

// Drives the agent's worker inside this process and times it against jails started by a script.
// AgentHost wires the real executor, controller and jail runtime to doubles for the stores, and
// LaidRootfs hands out directories copied beforehand. The bench thread applies a task and then
// blocks in StateClock, which the worker's reports fill from the runtime's threads; applying the
// same task again with a lowered desired state starts the second half. A task is removed after its
// shutdown was reported and before the hand-made jails are timed, so the two sides do not compete.
extern char** environ;

namespace vorn::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// With 100 samples the p99 rests on the slowest one or two runs.
constexpr int kRuns = 100;
constexpr int kAtOnce = 100;
// Given to the executor as its container dataset and used by LaidRootfs as the key prefix; both
// must agree for a task's dataset to be found in the zfs double.
constexpr const char* kContainers = "tank/vorn/containers";

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Root file systems laid before the clock starts: slot directories copied from one busybox
// template, handed out by task id, known to the zfs double as the task's dataset.
class LaidRootfs final : public ContainerFsSeam {
 public:
  LaidRootfs(std::shared_ptr<testing::MemoryZfsRunner> zfs, fs::path root)
      : zfs_(std::move(zfs)), root_(std::move(root)) {}
  // Does the slow copy, so it has to run before the clock starts and before create is called for
  // this id: create does not check that the directory exists. A directory already there is kept as
  // it is.
  void lay(const std::string& task_id, const fs::path& tmpl) {
    const fs::path dir = root_ / task_id;
    if (!fs::exists(dir)) bench::must_run({"/bin/cp", "-a", tmpl.string(), dir.string()});
  }
  // Copies nothing and ignores the chain id: it just enters the directory under the task's dataset
  // name. The map is shared with the storage::Zfs built on the same runner, hence the lock on the
  // runner's own mutex. There is no co_await while it is held, so the coroutine cannot resume on
  // another thread with the lock taken.
  asio::awaitable<fs::path> create(std::string task_id, storage::ChainId) const override {
    const fs::path dir = root_ / task_id;
    std::lock_guard lock(zfs_->mutex);
    zfs_->datasets[std::string(kContainers) + "/" + task_id] = dir.string();
    co_return dir;
  }
  // Forgets the dataset but leaves the directory on disk, so deleting files is not part of the
  // measured shutdown.
  asio::awaitable<void> destroy(std::string task_id) const override {
    std::lock_guard lock(zfs_->mutex);
    zfs_->datasets.erase(std::string(kContainers) + "/" + task_id);
    co_return;
  }

 private:
  std::shared_ptr<testing::MemoryZfsRunner> zfs_;
  fs::path root_;
};

// The time each task first reached each reported state.
class StateClock final : public StatusReporter {
 public:
  asio::awaitable<void> report(core::Id task_id, core::TaskStatus status) override {
    std::lock_guard lock(mutex_);
    seen_[{task_id.str(), status.state}] = SteadyClock::now();
    changed_.notify_all();
    co_return;
  }
  // Returns the time noted when the report came in, not the time the waiter woke, so tasks can be
  // waited for late and in any order without distorting the result. A failed or rejected task ends
  // the wait with an exception; there is no timeout for a task that reports neither.
  SteadyClock::time_point wait_for(const std::string& id, core::TaskState state) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.contains({id, state}) || failed(id); });
    if (failed(id)) throw std::runtime_error("task " + id + " failed");
    return seen_.at({id, state});
  }

 private:
  // Reads seen_ without locking: the caller must already hold mutex_, which is not recursive.
  bool failed(const std::string& id) const {
    return seen_.contains({id, core::TaskState::Failed}) ||
           seen_.contains({id, core::TaskState::Rejected});
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, core::TaskState>, SteadyClock::time_point> seen_;
};

class AgentHost {
 public:
  // The order matters: the environment is set before the first tool runs, the template is laid
  // before task() copies it, and the executor exists before the controller factory that the worker
  // is given.
  AgentHost() {
    ::setenv(platform::kHostsimRootEnv, (base_ / "sim").c_str(), 1);
    ::setenv(platform::kToolPrefixEnv, VORN_BENCH_TOOL_PREFIX, 1);
    bench::must_run({VORN_BENCH_HOSTSIM_BIN, "ctl", "init"});
    bench::must_run({std::string(VORN_BENCH_TOOL_PREFIX) + "/sbin/devfs", "rule", "-s", "5000",
                     "add", "include", "1"});
    bench::must_run({VORN_BENCH_ROOTFS_SCRIPT, (base_ / "template").string()});
    fs::create_directories(base_ / "rootfs");
    auto calls = std::make_shared<testing::CallLog>();
    auto images = std::make_shared<testing::MemoryImages>(calls);
    image::PulledImage image{{}, image::Digest::of_empty(), {}, {}, {}, std::nullopt};
    image.reference = "docker.io/library/busybox:latest";
    image.config.cmd = {"sh"};
    image.platform = image::Platform::make("linux", "amd64");
    image.layers.push_back(
        image::LayerDescriptor{image::Digest::from_str("sha256:" + std::string(64, 'b')),
                               image::Digest::from_str("sha256:" + std::string(64, 'a')),
                               "application/vnd.oci.image.layer.v1.tar+gzip", 10});
    images->stored = image;
    auto zfs = std::make_shared<testing::MemoryZfsRunner>();
    // The same zfs double goes in here and into parts.zfs below, so a dataset entered by
    // LaidRootfs is visible to the executor's zfs calls.
    rootfs_ = std::make_shared<LaidRootfs>(zfs, base_ / "rootfs");
    overlay_ = std::make_shared<testing::RecordingOverlay>(calls);
    runtime_ = std::make_shared<runtime::OcijailRuntime>(
        runtime::OcijailRuntime::system(base_ / "ocijail", base_ / "scratch"));
    ExecutorParts parts;
    parts.root = base_ / "state";
    parts.datasets = node::Datasets{"tank/vorn", "tank/vorn/layers", kContainers, ""};
    parts.images = images;
    parts.layers = std::make_shared<testing::MemoryLayers>(calls);
    parts.container_fs = rootfs_;
    parts.zfs = std::make_shared<storage::Zfs>("/sbin/zfs", zfs);
    parts.runtime = runtime_;
    parts.jails = std::make_shared<runtime::Jails>(runtime::Jails::system());
    parts.rctl = std::make_shared<Rctl>(counted_system_runner(),
                                        platform::tool_path("/usr/bin/rctl"), false);
    parts.network = std::make_shared<testing::RecordingNetwork>(calls);
    parts.overlay = overlay_;
    parts.volumes = std::make_shared<testing::MemoryVolumes>(calls);
    parts.deps = std::make_shared<DependencyStore>();
    parts.linux_emulation = true;
    parts.io = rt_.executor();
    executor_ = Executor::create(std::move(parts));
    db_.emplace(TaskDb::open(base_ / "state"));
    reporter = std::make_shared<StateClock>();
    worker_.emplace(WorkerParts{*db_, reporter, runtime_, controller_factory(executor_),
                                rt_.executor(), Clock::system()});
  }
  // Shutdown is a coroutine on rt_, so it must finish while the runtime lives. The worker is then
  // dropped before the simulated host under it is reset.
  ~AgentHost() {
    run(worker_->shutdown());
    worker_.reset();
    bench::must_run({VORN_BENCH_HOSTSIM_BIN, "ctl", "reset"});
  }
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  // A fresh task id whose root file system is laid.
  core::Task task(const std::string& id) {
    rootfs_->lay(id, base_ / "template");
    core::Task t;
    t.id = core::Id::checked(id);
    t.desired_state = core::DesiredState::Running;
    t.status.state = core::TaskState::Assigned;
    t.spec.container.image = "busybox";
    t.spec.container.command = {"sh", "-c", "echo x; exec sleep 1000"};
    return t;
  }
  // Waits for the worker's apply to return, not for the task to reach its state; that is what
  // reporter is for.
  void apply(core::Task t) { run(worker_->apply(std::move(t))); }
  void remove(const core::Id& id) { run(worker_->remove(id)); }
  // The first call copies the template and later ones reuse the copy, so callers fetch the path
  // before starting their clock.
  fs::path hand_rootfs() {
    const fs::path dir = base_ / "hand-rootfs";
    if (!fs::exists(dir))
      bench::must_run({"/bin/cp", "-a", (base_ / "template").string(), dir.string()});
    return dir;
  }

  std::shared_ptr<StateClock> reporter;

 private:
  vorn::testing::TempDir dir_{"vorn-bench-agent-tasks"};
  fs::path base_ = dir_.path();
  Runtime rt_{Runtime::Options{.worker_threads = 2, .blocking_threads = 8}};
  std::shared_ptr<LaidRootfs> rootfs_;
  std::shared_ptr<testing::RecordingOverlay> overlay_;
  std::shared_ptr<runtime::OcijailRuntime> runtime_;
  std::shared_ptr<Executor> executor_;
  std::optional<TaskDb> db_;
  std::optional<Worker> worker_;
};

// Builds 25 characters, 1 + 5 + 18 + 1, which with the terminating null fill the array exactly.
// task_id(1, 7) is b, 00001, seventeen zeros, 7, t. A wider round or n would be cut off by
// snprintf.
std::string task_id(int round, int n) {
  char id[26];
  std::snprintf(id, sizeof id, "b%05d%018dt", round, n);
  return id;
}

// The hand-made jail: started until its first output byte, then ended with SIGTERM.

void report(benchmark::State& state, const std::string& name, const std::vector<double>& agent,
            const std::vector<double>& hand) {
  // The name prefixes the counters, as in run_agent_median_ms. Medians of 30 ms and 10 ms give a
  // ratio of 3.
  state.counters[name + "_agent_median_ms"] = bench::percentile(agent, 0.5);
  state.counters[name + "_agent_p99_ms"] = bench::percentile(agent, 0.99);
  state.counters[name + "_unshare_median_ms"] = bench::percentile(hand, 0.5);
  state.counters[name + "_unshare_p99_ms"] = bench::percentile(hand, 0.99);
  state.counters[name + "_median_ratio"] =
      bench::percentile(agent, 0.5) / bench::percentile(hand, 0.5);
}

// Alternates one agent task with one hand-made jail, so a drift in the machine's load falls on
// both sides alike. The results are in the counters; the benchmark's own time also covers copying
// and removal.
void BM_OneTaskAtATime(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: real namespaces and mounts");
    return;
  }
  AgentHost host;
  for (auto _ : state) {
    std::vector<double> run_ms, stop_ms, hand_start, hand_stop;
    for (int i = 0; i < kRuns; ++i) {
      const std::string id = task_id(0, i);
      core::Task t = host.task(id);
      auto t0 = SteadyClock::now();
      host.apply(t);
      run_ms.push_back(ms_between(t0, host.reporter->wait_for(id, core::TaskState::Running)));
      t.desired_state = core::DesiredState::Shutdown;
      t0 = SteadyClock::now();
      host.apply(t);
      stop_ms.push_back(ms_between(t0, host.reporter->wait_for(id, core::TaskState::Shutdown)));
      host.remove(t.id);

      const fs::path rootfs = host.hand_rootfs();
      t0 = SteadyClock::now();
      bench::HandJail j = bench::launch_hand_jail(VORN_BENCH_UNSHARE_SCRIPT, rootfs);
      bench::await_first_byte(j.out);
      hand_start.push_back(ms_between(t0, SteadyClock::now()));
      t0 = SteadyClock::now();
      bench::stop_hand_jail(j);
      hand_stop.push_back(ms_between(t0, SteadyClock::now()));
    }
    report(state, "run", run_ms, hand_start);
    report(state, "shutdown", stop_ms, hand_stop);
  }
}
BENCHMARK(BM_OneTaskAtATime)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HundredAtOnce(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: real namespaces and mounts");
    return;
  }
  AgentHost host;
  for (auto _ : state) {
    std::vector<core::Task> tasks;
    for (int n = 0; n < kAtOnce; ++n) tasks.push_back(host.task(task_id(1, n)));
    auto t0 = SteadyClock::now();
    for (const auto& t : tasks) host.apply(t);
    // Starts at t0 and moves to the latest report: tasks running after 40, 95 and 60 ms give 95
    // ms, whatever order they are waited for.
    SteadyClock::time_point all_running = t0;
    for (const auto& t : tasks) {
      all_running =
          std::max(all_running, host.reporter->wait_for(t.id.str(), core::TaskState::Running));
    }
    const double agent_run = ms_between(t0, all_running);
    t0 = SteadyClock::now();
    // By reference, because the lowered desired state is written back into the task that is
    // applied again.
    for (auto& t : tasks) {
      t.desired_state = core::DesiredState::Shutdown;
      host.apply(t);
    }
    SteadyClock::time_point all_down = t0;
    for (const auto& t : tasks) {
      all_down = std::max(all_down, host.reporter->wait_for(t.id.str(), core::TaskState::Shutdown));
    }
    const double agent_stop = ms_between(t0, all_down);
    for (const auto& t : tasks) host.remove(t.id);

    // The same number of hand-made jails, each over its own copy of the root file system.
    std::vector<fs::path> roots;
    for (int n = 0; n < kAtOnce; ++n) {
      roots.push_back(host.hand_rootfs().string() + "-" + std::to_string(n));
      if (!fs::exists(roots.back()))
        bench::must_run({"/bin/cp", "-a", host.hand_rootfs().string(), roots.back().string()});
    }
    t0 = SteadyClock::now();
    std::vector<bench::HandJail> jails;
    for (const auto& root : roots)
      jails.push_back(bench::launch_hand_jail(VORN_BENCH_UNSHARE_SCRIPT, root));
    // Waited for after the last launch, so the jails start up side by side as the agent's tasks
    // do.
    for (auto& j : jails) bench::await_first_byte(j.out);
    const double hand_run = ms_between(t0, SteadyClock::now());
    t0 = SteadyClock::now();
    // The signal goes to the jail's init process, while the wait is on j.pid, the process that was
    // launched. Signalling the whole set first lets the shutdowns overlap.
    for (auto& j : jails) ::kill(bench::init_of(j.pid), SIGTERM);
    for (auto& j : jails) bench::wait_status(j.pid);
    const double hand_stop = ms_between(t0, SteadyClock::now());
    state.counters["all_running_agent_ms"] = agent_run;
    state.counters["all_running_unshare_ms"] = hand_run;
    state.counters["all_running_ratio"] = agent_run / hand_run;
    state.counters["all_shutdown_agent_ms"] = agent_stop;
    state.counters["all_shutdown_unshare_ms"] = hand_stop;
    state.counters["all_shutdown_ratio"] = agent_stop / hand_stop;
  }
}
BENCHMARK(BM_HundredAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::agent
