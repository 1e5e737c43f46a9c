// One process: a single-node manager whose log commits are durable (fsync) and the engine backend
// over it. A writer commits 500 transactions per second for 5 s, each one status update of a
// second container's task that moves it between starting and running (every other one is a
// "start" event), while N wait_container calls wait on one running container and one events
// subscriber drains the stream. Every store event wakes every waiter; a waiter looks its task up
// (a store view) only for an event about that task or a lag report.
//
// - BM_CommitsUnderWaiters/N: N = 0 and 1,000 waiters. Counters: commit latency p50 and p99 (ms),
//   commits achieved per second, process CPU (user + system seconds per wall second), the
//   container events the subscriber received, the subscriber's lag warnings and the events they
//   report missed, and the waiters' task lookups during the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-backend/daemon_backend.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-net/subnet.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorn;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRate = 500;  // transactions per second
constexpr auto kRun = std::chrono::seconds(5);

template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> work) {
  return std::move(*asio::co_spawn(rt.executor(), wrap(std::move(work)), asio::use_future).get());
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class WaitBench {
 public:
  WaitBench() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cluster::RaftNodeConfig config;
    config.raft_dir = dir_ / "raft";
    config.listen_addr = "127.0.0.1:2377";
    node_.emplace(run_on(rt_, cluster::RaftNode::start(config, "bench")));
    auto [slot, control] = role::ClusterSlot::create();
    control_.emplace(std::move(control));
    auto published = std::make_shared<role::ClusterCore>();
    published->node_id = node_->node_id().str();
    published->advertise_addr = "127.0.0.1:2377";
    published->manager =
        role::ManagerCore{node_->store(), cluster::manager_access(node_->slot()), {}};
    published->control_available = true;
    slot->publish(std::move(published));
    runtime_ = std::make_shared<node::NodeRuntime>(*net::parse_subnet("10.88.0.0/16"));
    runtime_->state_dir = dir_ / "state";
    runtime_->task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(runtime_->state_dir));
    backend::BackendOptions options;
    options.wait_seams.after_lookup = [this]() -> asio::awaitable<void> {
      lookups_.fetch_add(1, std::memory_order_relaxed);
      co_return;
    };
    backend_ = std::make_shared<const backend::DaemonBackend>(slot, runtime_, std::move(options));

    // The container the waiters wait on, and the second container whose task the writer updates
    // (a service of its own: as a second task of "waited" it could be the one the name resolves
    // to).
    core::Service service;
    service.id = core::Id::generate();
    service.meta = core::Meta::create();
    service.spec.annotations.name = "waited";
    service.spec.mode = core::ServiceMode::replicated(1);
    core::Task task;
    task.id = core::Id::generate();
    task.meta = core::Meta::create();
    task.service_id = service.id;
    task.slot = 1;
    task.service_annotations = service.spec.annotations;
    task.desired_state = core::DesiredState::Running;
    task.status.state = core::TaskState::Running;
    core::Service ticking = service;
    ticking.id = core::Id::generate();
    ticking.spec.annotations.name = "ticking";
    core::Task ticker = task;
    ticker.id = core::Id::generate();
    ticker.service_id = ticking.id;
    ticker.service_annotations = ticking.spec.annotations;
    ticker_ = ticker.id;
    std::vector<core::StoreAction> actions;
    actions.push_back(core::StoreAction::create(core::StoreObject{service}));
    actions.push_back(core::StoreAction::create(core::StoreObject{ticking}));
    actions.push_back(core::StoreAction::create(core::StoreObject{task}));
    actions.push_back(core::StoreAction::create(core::StoreObject{ticker}));
    if (!run_on(rt_, node_->store().propose(std::move(actions)))) {
      throw std::runtime_error("seeding failed");
    }
  }
  ~WaitBench() {
    backend_.reset();
    run_on(rt_, [](cluster::RaftNode node) -> asio::awaitable<bool> {
      co_await cluster::RaftNode::shutdown(std::move(node));
      co_return true;
    }(std::move(*node_)));
    fs::remove_all(dir_);
  }

  Runtime& rt() { return rt_; }
  // The waiters' task lookups so far.
  std::uint64_t lookups() const { return lookups_.load(); }
  const backend::DaemonBackend& backend() const { return *backend_; }

  // One commit: the ticking task's next status. Answers its latency.
  SteadyClock::duration commit() {
    core::Task next;
    {
      const cluster::StoreView view = node_->store().view();
      next = *view.task(ticker_);
    }
    next.status.state = next.status.state == core::TaskState::Running ? core::TaskState::Starting
                                                                      : core::TaskState::Running;
    next.status.timestamp = Timestamp::now();
    next.meta.updated_at = Timestamp::now();
    std::vector<core::StoreAction> actions;
    actions.push_back(core::StoreAction::update(core::StoreObject{std::move(next)}));
    const auto start = SteadyClock::now();
    if (!run_on(rt_, node_->store().propose(std::move(actions)))) {
      throw std::runtime_error("commit failed");
    }
    return SteadyClock::now() - start;
  }

 private:
  fs::path dir_ = fs::temp_directory_path() / ("vorn-bench-wait-" + std::to_string(::getpid()));
  Runtime rt_{Runtime::Options{.worker_threads = 4, .blocking_threads = 2}};
  std::optional<cluster::RaftNode> node_;
  std::optional<role::ControlReceiver> control_;
  std::shared_ptr<node::NodeRuntime> runtime_;
  std::shared_ptr<const backend::DaemonBackend> backend_;
  core::Id ticker_;
  std::atomic<std::uint64_t> lookups_{0};
};

void BM_CommitsUnderWaiters(benchmark::State& state) {
  const auto waiters = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    WaitBench bench;
    CancellationToken stop;
    std::atomic<std::uint64_t> events{0};
    std::vector<std::future<void>> waiting;
    // The waiters and the subscriber end with the token (the waits never finish by themselves).
    for (std::size_t i = 0; i < waiters; ++i) {
      waiting.push_back(asio::co_spawn(
          bench.rt().executor(),
          [](const backend::DaemonBackend& backend,
             CancellationToken token) -> asio::awaitable<void> {
            try {
              co_await with_cancellation(
                  token, backend.wait_container("waited", api::WaitCondition::NotRunning));
            } catch (const boost::system::system_error&) {
            }
          }(bench.backend(), stop),
          asio::use_future));
    }
    waiting.push_back(asio::co_spawn(
        bench.rt().executor(),
        [](const backend::DaemonBackend& backend, CancellationToken token,
           std::atomic<std::uint64_t>& seen) -> asio::awaitable<void> {
          auto stream = co_await backend.events(std::nullopt);
          try {
            for (;;) {
              auto event = co_await with_cancellation(token, stream.next());
              if (!event) co_return;
              seen.fetch_add(1);
            }
          } catch (const boost::system::system_error&) {
          }
        }(bench.backend(), stop, events),
        asio::use_future));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The subscriber's lag warnings (and everything else at WARN or above) are counted, not
    // printed.
    logging::ScopedCapture warnings("warn");
    const std::uint64_t lookups_before = bench.lookups();
    std::vector<double> latencies_ms;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
    const double cpu_before = cpu_seconds();
    const auto start = SteadyClock::now();
    auto next = start;
    while (SteadyClock::now() - start < kRun) {
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(bench.commit()).count());
      next += period;
      std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    const std::uint64_t lookups = bench.lookups() - lookups_before;
    stop.cancel();
    for (auto& f : waiting) f.wait();
    const auto lags =
        warnings.matching({.level = logging::Level::warn,
                           .target = "vornd::backend",
                           .message = "event stream lagged; some events were dropped"});
    double missed = 0;
    for (const auto& lag : lags) missed += std::stod(lag.field_text("missed").value_or("0"));

    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = [&](double q) {
      return latencies_ms[std::min(latencies_ms.size() - 1,
                                   static_cast<std::size_t>(q * latencies_ms.size()))];
    };
    state.counters["commit_p50_ms"] = at(0.50);
    state.counters["commit_p99_ms"] = at(0.99);
    state.counters["commits_per_s"] = static_cast<double>(latencies_ms.size()) / wall;
    state.counters["cpu_per_wall_s"] = cpu / wall;
    state.counters["container_events"] = static_cast<double>(events.load());
    state.counters["lag_warnings"] = static_cast<double>(lags.size());
    state.counters["events_missed"] = missed;
    state.counters["wait_lookups"] = static_cast<double>(lookups);
  }
}
BENCHMARK(BM_CommitsUnderWaiters)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
