// `docker logs` of the stock docker CLI through the engine API on a Unix socket: one running task
// of a single-node manager with a 100 MB stdout.log of 100-byte lines, read by the agent's log
// streamer; plain and with timestamps (-t), beside `cat` of the same file to /dev/null in the same
// run (the page-cache read is the floor). Throughput is in bytes_per_second.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "vorn-agent/streams/log_stream.hpp"
#include "vorn-agent/worker/task_db.hpp"
#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-backend/daemon_backend.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-net/subnet.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

// A whole multiple of kLineBytes: 1,000,000 lines fill the log to exactly this size, the figure
// run_command reports as processed.
constexpr std::size_t kLogBytes = 100'000'000;
constexpr std::size_t kLineBytes = 100;

// When a coroutine throws, co_spawn still hands over a default-constructed result beside the
// exception, so the result type needs a default constructor. The optional supplies one for a T
// that has none.
template <class T>
asio::awaitable<std::optional<T>> wrap_bench(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}
// Blocks the calling thread until the work is done and rethrows what it threw. Call it from
// outside the runtime's own threads, since a blocked worker could be the one the work needs.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> work) {
  return std::move(
      *asio::co_spawn(rt.executor(), wrap_bench(std::move(work)), asio::use_future).get());
}
// An optional cannot hold void, so work without a result has its own overload.
void run_on(Runtime& rt, asio::awaitable<void> work) {
  asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}

// Only looks whether the file exists. With neither path present the docker benchmarks are skipped
// and the cat one still runs.
std::optional<std::string> docker_binary() {
  for (const char* path : {"/usr/local/bin/docker", "/usr/bin/docker"}) {
    if (fs::exists(path)) return std::string(path);
  }
  return std::nullopt;
}

// The task's files where the backend looks for them; nothing else of a node.
class LogsOnlyExecutor final : public node::Executor {
 public:
  explicit LogsOnlyExecutor(fs::path root) : root_(std::move(root)) {}
  // LogsHost writes the log to the path this returns, so the place written and the place the
  // backend asks for cannot drift apart.
  fs::path log_dir(const core::Id& task_id) const override {
    return root_ / "logs" / task_id.str();
  }
  fs::path bundle_dir(const core::Id& task_id) const override {
    return root_ / "bundles" / task_id.str();
  }
  image::PlatformPolicy platform_policy(const std::optional<core::Platform>&) const override {
    return {};
  }

 private:
  fs::path root_;
};

// A single-node manager holding c1's running task, the engine API on a Unix socket, and c1's
// 100 MB standard output log.
class LogsHost {
 public:
  // The order matters: the node starts first because the published core and the stored task refer
  // to it, and the log and the task are in place before the server accepts its first request.
  LogsHost() {
    // Clears what an earlier process with the same id may have left, so the node starts without
    // old state.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cluster::RaftNodeConfig config;
    config.raft_dir = dir_ / "raft";
    config.listen_addr = "127.0.0.1:0";  // recorded only: the node serves no gRPC here
    node_.emplace(run_on(rt_, cluster::RaftNode::start(config, "bench")));
    auto [slot, control] = role::ClusterSlot::create();
    control_.emplace(std::move(control));
    auto published = std::make_shared<role::ClusterCore>();
    published->node_id = node_->node_id().str();
    published->advertise_addr = "127.0.0.1:0";
    published->manager =
        role::ManagerCore{node_->store(), cluster::manager_access(node_->slot()), {}};
    published->control_available = true;
    // The core is filled in completely before this, because readers of the slot may use it from
    // here on and the local pointer is given away.
    slot->publish(std::move(published));
    auto runtime = std::make_shared<node::NodeRuntime>(*net::parse_subnet("10.88.0.0/16"));
    runtime->state_dir = dir_ / "state";
    runtime->task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(runtime->state_dir));
    auto executor = std::make_shared<const LogsOnlyExecutor>(dir_ / "state");
    runtime->executor = executor;
    runtime->logs = std::make_shared<const agent::logs::LogStreamer>();
    add_task(executor->log_dir(task_id_));
    auto backend = std::make_shared<const backend::DaemonBackend>(slot, runtime);
    // The docker CLI negotiates its API version with the server, so this range has to overlap what
    // the installed CLI speaks.
    api::VersionInfo version;
    version.version = "bench";
    version.api_version = "1.43";
    version.min_api_version = "1.24";
    api::ApiState state(std::move(version), api::SystemInfo{}, api::SwarmInfo{});
    served_ = asio::co_spawn(
        rt_.executor(),
        api::serve_unix(socket_,
                        api::routes::router(std::move(state).with_backend(std::move(backend))),
                        stop_.cancelled()),
        asio::use_future);
    // The server starts on another thread, and a CLI run before the socket exists would fail to
    // connect. The wait is at most 500 times 10 ms, 5 s; after that the constructor returns either
    // way, and a failing docker command is reported by run_command.
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Serving has to end before the node it reads from is shut down, and the files go last. wait()
  // is used rather than get() so that an error from the server is not rethrown here.
  ~LogsHost() {
    stop_.cancel();
    served_.wait();
    run_on(rt_, cluster::RaftNode::shutdown(std::move(*node_)));
    fs::remove_all(dir_);
  }
  LogsHost(const LogsHost&) = delete;
  LogsHost& operator=(const LogsHost&) = delete;

  const fs::path& log_file() const { return log_file_; }
  const fs::path& socket() const { return socket_; }

 private:
  void add_task(const fs::path& log_dir) {
    fs::create_directories(log_dir);
    log_file_ = log_dir / "stdout.log";
    {
      // The inner block closes the stream, so all bytes have reached the file before the task is
      // recorded.
      std::ofstream out(log_file_, std::ios::binary);
      // 99 characters and the newline make one line of kLineBytes.
      const std::string line(kLineBytes - 1, 'x');
      for (std::size_t written = 0; written < kLogBytes; written += kLineBytes) out << line << '\n';
    }
    core::Service s;
    s.id = core::Id::generate();
    s.meta = core::Meta::create();
    s.spec.annotations.name = "c1";
    s.spec.mode = core::ServiceMode::replicated(1);
    s.spec.task.container.image = "busybox";
    // No process stands behind this task. Its Running state is simply written to the store, and
    // its node is this one, whose state directory holds the log.
    core::Task t;
    t.id = task_id_;
    t.meta = core::Meta::create();
    t.service_id = s.id;
    t.slot = 1;
    t.spec = s.spec.task;
    t.service_annotations = s.spec.annotations;
    t.annotations.name = "c1.1";
    t.node_id = node_->node_id();
    t.desired_state = core::DesiredState::Running;
    t.status.state = core::TaskState::Running;
    // Service and task go in as one proposal, so the task is not visible without its service. Both
    // are moved from here, so everything the task copies from the service must be copied above.
    auto outcome = run_on(
        rt_, node_->store().propose({core::StoreAction::create(core::StoreObject{std::move(s)}),
                                     core::StoreAction::create(core::StoreObject{std::move(t)})}));
    if (!outcome) throw std::runtime_error(outcome.error().message());
  }

  fs::path dir_ = fs::temp_directory_path() / ("vorn-bench-logs-" + std::to_string(::getpid()));
  fs::path socket_ = dir_ / "api.sock";
  fs::path log_file_;
  core::Id task_id_ = core::Id::generate();
  // Declared before node_ and served_, so it is destroyed after them.
  Runtime rt_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<cluster::RaftNode> node_;
  std::optional<role::ControlReceiver> control_;
  CancellationToken stop_;
  std::future<void> served_;
};

// Built at the first call and shared by all three benchmarks, so the 100 MB log is written once,
// outside the timed commands. It is torn down at process exit.
LogsHost& host() {
  static LogsHost h;
  return h;
}

// Runs `command` through the shell, timing it; false when it failed.
bool timed(const std::string& command, double& seconds) {
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_command(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    double seconds = 0;
    if (!timed(command, seconds)) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  // Counts bytes of the log, not bytes printed: three iterations make 300 MB with or without -t,
  // although timestamps lengthen the output. This keeps the rates of the three benchmarks
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}

// The CLI is looked up before host() is called, so a machine without docker does not build the log
// for this benchmark. The variable is set for this one command only, and empty flags leave just an
// extra space.
void docker_logs(benchmark::State& state, const char* flags) {
  const auto docker = docker_binary();
  if (!docker) {
    state.SkipWithError("no docker CLI on this machine");
    return;
  }
  run_command(state, "DOCKER_HOST=unix://" + host().socket().string() + " " + *docker + " logs " +
                         flags + " c1 >/dev/null");
}

void BM_DockerLogs(benchmark::State& state) { docker_logs(state, ""); }
void BM_DockerLogsTimestamps(benchmark::State& state) { docker_logs(state, "-t"); }
void BM_CatTheSameFile(benchmark::State& state) {
  run_command(state, "cat " + host().log_file().string() + " >/dev/null");
}

// Benchmarks run in the order they are registered, so cat has read the whole file before docker
// does.
BENCHMARK(BM_CatTheSameFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockerLogs)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockerLogsTimestamps)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
