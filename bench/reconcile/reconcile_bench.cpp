// What a restart costs on the stand-ins (run as root). Start-up: 300 leftovers, each a container
// of the jail runtime with its dataset and two mounts (a tmpfs and one nested in it), swept by
// `run_worker`; beside a shell loop of the same `ocijail delete --force`, `umount` and
// `zfs destroy -r` over 300 identical leftovers planted in the same run (the tools are the
// floor). Periodic: one dataset pass over 1,000 claimed datasets beside one `zfs list` and one
// `mount -p`. The "_ratio" counters are the daemon's time over the tools'.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn-agent/rctl.hpp"
#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-core/id.hpp"
#include "vorn-net/subnet.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/jails.hpp"
#include "vorn-runtime/runtime.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/zfs.hpp"
#include "vornd-reconcile/periodic.hpp"
#include "vornd-reconcile/startup.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
namespace reconcile = vorn::daemon::reconcile;

constexpr int kLeftovers = 300;
constexpr int kClaimed = 1000;
const std::string kPrefix = VORN_BENCH_TOOL_PREFIX;

vorn::CommandOutput sim_tool(const std::string& program, std::vector<std::string> args) {
  auto out = vorn::SystemRunner().run_sync(vorn::CommandSpec(program, std::move(args)));
  if (!out.success()) throw std::runtime_error(program + " failed: " + out.err);
  return out;
}

// Runs the work on the runtime and waits for it however long it takes: a sweep of hundreds of
// leftovers through the stand-ins outlasts the tests' time limit.
template <class T>
T run_to_end(vorn::Runtime& rt, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(rt.executor(), std::move(work), boost::asio::use_future).get();
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// The agent of a node that drives the given tasks and nothing else.
class FixedWorker final : public vorn::node::Worker {
 public:
  std::set<std::string> ids;
  boost::asio::awaitable<void> finish_task_managers() override { co_return; }
  boost::asio::awaitable<std::set<std::string>> task_ids() override { co_return ids; }
  boost::asio::awaitable<bool> signal_task(std::string, int) override { co_return false; }
};

class Stand {
 public:
  static Stand& get() {
    static Stand stand;
    return stand;
  }
  vorn::Runtime& runtime() { return runtime_; }
  const std::shared_ptr<FixedWorker>& worker() const { return worker_; }
  std::shared_ptr<const vorn::node::NodeRuntime> node() const { return node_; }
  // The parts the sweeps drive, as the daemon's builder keeps them beside the node runtime: the
  // task root file systems, the jail runtime over <state>/ocijail, jls and rctl.
  reconcile::HostParts parts() const {
    reconcile::HostParts out;
    out.container_fs = container_fs_;
    out.jail_runtime = std::make_shared<vorn::runtime::OcijailRuntime>(
        vorn::runtime::OcijailRuntime::system(state_ / "ocijail", state_ / "exec"));
    out.jails = std::make_shared<const vorn::runtime::Jails>(vorn::runtime::Jails::system());
    out.rctl = vorn::agent::Rctl::system(node_->racct_enabled);
    return out;
  }
  const fs::path& state() const { return state_; }

  // Leftovers as a crashed run leaves them: the container still created, its dataset holding a
  // busybox root, a tmpfs at /tmp and another inside it.
  std::vector<std::string> plant(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const std::string id = vorn::core::Id::generate().str();
      sim_tool(kPrefix + "/sbin/zfs", {"create", "zroot/vorn/containers/" + id});
      const fs::path rootfs = state_ / "containers" / id;
      if (i == 0) {
        sim_tool(VORN_BENCH_ROOTFS_SCRIPT, {template_.string()});
      }
      sim_tool("/bin/cp", {"-a", template_.string() + "/.", rootfs.string()});
      const fs::path bundle = root_ / ("bundle-" + id);
      fs::create_directories(bundle);
      std::ofstream(bundle / "config.json")
          << R"({"ociVersion":"1.0.2","process":{"terminal":false,"user":{"uid":0,"gid":0},)"
          << R"("args":["/bin/sleep","3600"],"env":["PATH=/bin"],"cwd":"/"},"root":{"path":")"
          << rootfs.string()
          << R"("},"mounts":[{"destination":"/tmp","type":"tmpfs","source":"tmpfs","options":[]},)"
          << R"({"destination":"/tmp/inner","type":"tmpfs","source":"tmpfs","options":[]}]})";
      // The jail's init keeps the streams it was given: not this process's.
      sim_tool("/bin/sh", {"-c",
                           "exec \"$0\" --root \"$1\" create -b \"$2\" \"$3\" </dev/null "
                           ">/dev/null 2>&1",
                           kPrefix + "/usr/local/bin/ocijail", (state_ / "ocijail").string(),
                           bundle.string(), id});
      ids.push_back(id);
    }
    return ids;
  }

  ~Stand() {
    vorn::SystemRunner().run_sync(vorn::CommandSpec(VORN_BENCH_HOSTSIM_BIN, {"ctl", "reset"}));
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  Stand() : runtime_(vorn::Runtime::Options{2, 2}) {
    root_ = fs::temp_directory_path() / ("vorn-bench-reconcile-" + std::to_string(::getpid()));
    state_ = root_ / "state";
    template_ = root_ / "rootfs";
    fs::create_directories(root_);
    ::setenv(vorn::platform::kHostsimRootEnv, (root_ / "sim").c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, kPrefix.c_str(), 1);
    sim_tool(VORN_BENCH_HOSTSIM_BIN, {"ctl", "init"});
    sim_tool(kPrefix + "/sbin/zfs",
             {"create", "-o", "mountpoint=" + state_.string(), "zroot/vorn"});
    sim_tool(kPrefix + "/sbin/zfs", {"create", "zroot/vorn/containers"});
    auto node = std::make_shared<vorn::node::NodeRuntime>(*vorn::net::parse_subnet("10.99.0.0/16"));
    node->state_dir = state_;
    node->datasets.root = "zroot/vorn";
    node->datasets.containers = "zroot/vorn/containers";
    container_fs_ = std::make_shared<const vorn::storage::ContainerFsStore>(
        vorn::storage::Zfs::system(), "zroot/vorn/containers");
    node->task_db = std::make_shared<vorn::agent::TaskDb>(vorn::agent::TaskDb::open(state_));
    worker_ = std::make_shared<FixedWorker>();
    node->worker = worker_;
    node_ = std::move(node);
  }

  vorn::Runtime runtime_;
  fs::path root_;
  fs::path state_;
  fs::path template_;
  std::shared_ptr<FixedWorker> worker_;
  std::shared_ptr<const vorn::node::NodeRuntime> node_;
  std::shared_ptr<const vorn::storage::ContainerFsStore> container_fs_;
};

void BM_StartupOverLeftovers(benchmark::State& state) {
  Stand& stand = Stand::get();
  for (auto _ : state) {
    stand.plant(kLeftovers);
    const auto host = reconcile::runtime_host(stand.node(), stand.parts());
    vorn::role::ClusterCore published;
    published.node_id = "bench";
    const auto start = Steady::now();
    const auto report = run_to_end(stand.runtime(), reconcile::run_worker(published, *host));
    const double daemon_ms = ms_since(start);
    if (report.jails.size() != kLeftovers || report.datasets.size() != kLeftovers) {
      state.SkipWithError("the start-up run left leftovers behind");
      return;
    }

    const auto ids = stand.plant(kLeftovers);
    const fs::path script = stand.state().parent_path() / "sweep.sh";
    {
      std::ofstream out(script);
      const std::string oci =
          kPrefix + "/usr/local/bin/ocijail --root " + (stand.state() / "ocijail").string();
      for (const auto& id : ids) {
        const std::string rootfs = (stand.state() / "containers" / id).string();
        out << oci << " delete --force " << id << " >/dev/null\n"
            << kPrefix << "/sbin/umount " << rootfs << "/tmp/inner 2>/dev/null\n"
            << kPrefix << "/sbin/umount " << rootfs << "/tmp 2>/dev/null\n"
            << kPrefix << "/sbin/zfs destroy -r zroot/vorn/containers/" << id << "\n";
      }
    }
    const auto tools_start = Steady::now();
    sim_tool("/bin/sh", {script.string()});
    const double tools_ms = ms_since(tools_start);
    state.counters["daemon_ms_per_leftover"] = daemon_ms / kLeftovers;
    state.counters["tools_ms_per_leftover"] = tools_ms / kLeftovers;
    state.counters["startup_ratio"] = daemon_ms / tools_ms;
  }
}
BENCHMARK(BM_StartupOverLeftovers)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PeriodicPassOverClaimedDatasets(benchmark::State& state) {
  Stand& stand = Stand::get();
  std::set<std::string> ids;
  for (int i = 0; i < kClaimed; ++i) {
    const std::string id = vorn::core::Id::generate().str();
    sim_tool(kPrefix + "/sbin/zfs", {"create", "zroot/vorn/containers/" + id});
    ids.insert(id);
  }
  stand.worker()->ids = ids;
  const auto host = reconcile::runtime_host(stand.node(), stand.parts());
  vorn::role::ClusterCore worker;
  worker.node_id = "bench";
  auto published = std::make_shared<const vorn::role::ClusterCore>(std::move(worker));
  const reconcile::CoreSource source = [published] { return published; };
  reconcile::MountSweeper mounts;
  reconcile::DatasetSweeper datasets;
  for (auto _ : state) {
    const auto start = Steady::now();
    run_to_end(stand.runtime(), reconcile::dataset_sweep_once(source, *host, mounts, datasets));
    const double pass_ms = ms_since(start);
    const auto tools_start = Steady::now();
    sim_tool(kPrefix + "/sbin/zfs", {"list", "-H", "-p", "-r", "-d", "1", "-o", "name,mountpoint",
                                     "zroot/vorn/containers"});
    sim_tool(kPrefix + "/sbin/mount", {"-p"});
    const double tools_ms = ms_since(tools_start);
    state.counters["pass_ms"] = pass_ms;
    state.counters["tools_ms"] = tools_ms;
    state.counters["pass_ratio"] = pass_ms / tools_ms;
  }
  if (!datasets.previous().empty())
    state.SkipWithError("a claimed dataset was taken for a leftover");
}
BENCHMARK(BM_PeriodicPassOverClaimedDatasets)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
