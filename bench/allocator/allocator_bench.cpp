// BM_AllocateOnDisk: a single-node manager with durable commits, one overlay network with subnet
// 10.128.0.0/15 and 10,000 or 100,000 `new` tasks seeded 200 per transaction; then the allocator
// starts. Measured: the time until every task is `pending` (addresses/s as items/s), the passes
// it took and the plan's ms per pass. Anchor, in the same run: one writer committing 200-task
// update transactions on that store (`writer_commits_per_s`); `per_writer` is addresses/s over
// 200 times that rate. The consensus directory lives under $TMPDIR.
//
// BM_FollowStatusOnDisk: the same manager with 10,000 or 100,000 running tasks that hold their
// addresses and the allocator started and settled; then one writer commits one-task status
// transactions as fast as the store takes them, each a change the allocator answers with a pass.
// Reported: `followed_per_s`, the transactions it followed with a pass each until its feed lagged
// (or to the end, when it never did), `passes`, `lags`, `pass_ms`, and the writer's own rate.
//
// BM_Plan: one allocation pass over one overlay network with subnet 10.128.0.0/15 whose 10,000 or
// 100,000 running tasks hold addresses, plus 200 new tasks to ready. Reported: ms per pass and
// addresses planned per second (items/s). Anchor, measured in the same run: the floor of any pass
// over these inputs, ordering them and reading every stored address (BM_PlanFloor, and as
// `floor_ms` and `plan_per_floor` beside BM_Plan; the aim is a ratio of at most 3).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../orchestrator/bench_support.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log_sink.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-core/net.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"
#include "vorn-orchestrator/allocator.hpp"

namespace vorn::orchestrator::allocator {
namespace {

constexpr std::int64_t kNewTasks = 200;

core::Id bench_id(std::uint64_t n) { return core::Id::checked(fmt::format("{:025d}", n)); }

PlanInputs bench_inputs(std::int64_t stored) {
  auto network = std::make_shared<core::Network>();
  network->id = bench_id(1);
  network->meta.version.value = 1;
  network->spec.annotations.name = "big";
  network->spec.driver = core::NetworkDriver::Overlay;
  network->subnet = "10.128.0.0/15";
  network->vni = 4096;
  PlanInputs inputs;
  inputs.networks.push_back(network);
  const auto subnet = *core::Ipv4Cidr::parse("10.128.0.0/15");
  for (std::int64_t i = 0; i < stored + kNewTasks; ++i) {
    auto task = std::make_shared<core::Task>();
    task->id = core::Id::generate();
    task->meta.version.value = 2;
    task->meta.created_at.seconds = i;
    task->annotations.name = "task-" + std::to_string(i);
    task->desired_state = core::DesiredState::Running;
    if (i < stored) {
      task->status.state = core::TaskState::Running;
      const auto address = subnet.host(static_cast<std::uint32_t>(i + 2));
      task->networks.push_back(
          core::NetworkAttachment{network->id, {address->to_string() + "/15"}, {}});
    } else {
      task->status.state = core::TaskState::New;
      task->spec.networks.push_back(core::NetworkAttachmentConfig{"big", {}});
    }
    inputs.tasks.push_back(std::move(task));
  }
  return inputs;
}

PlanContext bench_context() {
  PlanContext context;
  context.now.seconds = 1'700'000'000;
  context.new_id = [] { return bench_id(999); };
  return context;
}

// What any pass over the inputs costs at least: sorting them and reading every stored address.
std::size_t floor_pass(const PlanInputs& inputs) {
  const auto networks = ordered_networks(inputs.networks);
  const auto tasks = ordered_tasks(inputs.tasks);
  std::map<core::Ipv4Addr, const core::Task*, AddressOrder> held;
  for (const auto& task : tasks) {
    for (const auto& attachment : task->networks) {
      for (const auto& text : attachment.addresses) {
        if (const auto address = core::Ipv4Cidr::parse(text))
          held.emplace(address->addr(), task.get());
      }
    }
  }
  return held.size() + networks.size();
}

double floor_ms(const PlanInputs& inputs) {
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(floor_pass(inputs));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (rep == 0 || took.count() < best) best = took.count();
  }
  return best;
}

void BM_PlanFloor(benchmark::State& state) {
  const PlanInputs inputs = bench_inputs(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(floor_pass(inputs));
}
BENCHMARK(BM_PlanFloor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Plan(benchmark::State& state) {
  const PlanInputs inputs = bench_inputs(state.range(0));
  const std::map<std::string, std::uint64_t> deferred;
  const PlanContext context = bench_context();
  const double floor = floor_ms(inputs);
  std::size_t planned = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Plan result = plan(inputs, deferred, context);
    planned = result.actions.size();
    benchmark::DoNotOptimize(result);
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (planned != static_cast<std::size_t>(kNewTasks))
    state.SkipWithError("the pass did not ready every new task");
  state.SetItemsProcessed(state.iterations() * kNewTasks);
  state.counters["floor_ms"] = floor;
  state.counters["plan_per_floor"] = took.count() / static_cast<double>(state.iterations()) / floor;
}
BENCHMARK(BM_Plan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

// A single-node manager on disk, as a fresh cluster's first manager runs it.
struct DiskManager {
  DiskManager() : rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 8}) {
    cluster::RaftNodeConfig config;
    config.raft_dir = dir.path() / "raft";
    // Apart from other benchmarks that may run beside this one.
    config.listen_addr = fmt::format("127.0.0.1:{}", 30000 + getpid() % 20000);
    node.emplace(std::move(*asio::co_spawn(rt.executor(),
                                           optional_of(cluster::RaftNode::start(config, "bench")),
                                           asio::use_future)
                                .get()));
  }
  ~DiskManager() {
    asio::co_spawn(rt.executor(), cluster::RaftNode::shutdown(std::move(*node)), asio::use_future)
        .get();
  }
  bool propose(std::vector<core::StoreAction> actions) {
    return asio::co_spawn(rt.executor(), optional_of(node->store().propose(std::move(actions))),
                          asio::use_future)
        .get()
        ->has_value();
  }

  cluster::testutil::TempDir dir;
  Runtime rt;
  std::optional<cluster::RaftNode> node;
};

std::size_t pending_tasks(const cluster::ClusterStore& store) {
  std::size_t n = 0;
  for (const auto& task : store.view().tasks()) n += task->status.state == core::TaskState::Pending;
  return n;
}

void BM_AllocateOnDisk(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    DiskManager manager;
    const cluster::ClusterStore store = manager.node->store();
    PlanInputs seed = bench_inputs(0);
    bool failed =
        !manager.propose({core::StoreAction::create(core::StoreObject{*seed.networks[0]})});
    for (std::size_t first = 0; first < tasks; first += 200) {
      std::vector<core::StoreAction> batch;
      for (std::size_t i = first; i < std::min(tasks, first + 200); ++i) {
        core::Task task;
        task.id = core::Id::generate();
        task.meta = core::Meta::create();
        task.annotations.name = "task-" + std::to_string(i);
        task.desired_state = core::DesiredState::Running;
        task.spec.networks.push_back(core::NetworkAttachmentConfig{"big", {}});
        batch.push_back(core::StoreAction::create(core::StoreObject{std::move(task)}));
      }
      failed |= !manager.propose(std::move(batch));
    }

    auto passes = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto plan_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
    PlanFunction counted = [passes, plan_ns](PlanInputs&& inputs,
                                             const std::map<std::string, std::uint64_t>& deferred,
                                             const PlanContext& context) {
      const auto start = std::chrono::steady_clock::now();
      Plan result = plan(std::move(inputs), deferred, context);
      plan_ns->fetch_add(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
      passes->fetch_add(1);
      return result;
    };
    CancellationToken token;
    // Counted on the change feed: each task turns `pending` once. A poll would read the whole
    // table under the store's read lock, holding back the very commits it waits for.
    benchutil::FeedCount readied(
        manager.rt.executor(), store,
        [](const core::StoreEvent& event) {
          const auto* u = std::get_if<core::StoreEvent::Updated>(&event.value);
          const auto* task = u ? std::get_if<core::Task>(&u->object.value) : nullptr;
          return task && task->status.state == core::TaskState::Pending;
        },
        tasks);
    const auto start = std::chrono::steady_clock::now();
    JoinHandle<void> loop =
        spawn(manager.rt.executor(),
              Allocator::run(Allocator(store, Clock::system(), 30s, 300s, counted), token));
    failed |= !readied.wait();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    failed |= pending_tasks(store) != tasks;
    token.cancel();
    asio::co_spawn(manager.rt.executor(), loop.join(), asio::use_future).get();
    state.SetIterationTime(took.count());

    // The anchor: one writer's 200-task update transactions on the same store.
    const auto all = store.view().tasks();
    const std::size_t writes = std::min<std::size_t>(20, all.size() / 200);
    const auto writer_start = std::chrono::steady_clock::now();
    for (std::size_t w = 0; w < writes; ++w) {
      std::vector<core::StoreAction> batch;
      for (std::size_t i = w * 200; i < (w + 1) * 200; ++i) {
        batch.push_back(core::StoreAction::update(core::StoreObject{*all[i]}));
      }
      failed |= !manager.propose(std::move(batch));
    }
    const std::chrono::duration<double> writer = std::chrono::steady_clock::now() - writer_start;
    if (failed) state.SkipWithError("a proposal failed");
    const double rate = static_cast<double>(writes) / writer.count();
    const double per_second = static_cast<double>(tasks) / took.count();
    state.counters["passes"] = static_cast<double>(passes->load());
    state.counters["plan_ms_per_pass"] =
        static_cast<double>(plan_ns->load()) / 1e6 / static_cast<double>(passes->load());
    state.counters["writer_commits_per_s"] = rate;
    state.counters["per_writer"] = per_second / (200.0 * rate);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(tasks));
}
BENCHMARK(BM_AllocateOnDisk)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The daemon's INFO output formatted and dropped, noting when the allocator's feed first lagged.
class AllocatorLagSink final : public logging::Sink {
 public:
  void write(const logging::Record& record) noexcept override {
    if (record.message == "watch feed lagged; re-syncing from a full pass") {
      if (lags.fetch_add(1) == 0) first_lag_ns = now_ns();
    }
    format_.write(record);
  }
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<std::uint64_t> lags{0};
  std::atomic<std::int64_t> first_lag_ns{0};

 private:
  logging::FormatSink format_{logging::LogFormat::text, false,
                              std::make_shared<logging::NullWriter>()};
};

constexpr std::size_t kStatusWrites = 1'200;

void BM_FollowStatusOnDisk(benchmark::State& state) {
  const auto stored = state.range(0);
  auto sink = std::make_shared<AllocatorLagSink>();
  const logging::ScopedDispatch logs(*logging::Filter::parse("info"), sink);
  for (auto _ : state) {
    DiskManager manager;
    const cluster::ClusterStore store = manager.node->store();
    const PlanInputs seed = bench_inputs(stored);
    bool failed =
        !manager.propose({core::StoreAction::create(core::StoreObject{*seed.networks[0]})});
    for (std::int64_t first = 0; first < stored; first += 200) {
      std::vector<core::StoreAction> batch;
      for (std::int64_t i = first; i < std::min(stored, first + 200); ++i) {
        core::Task task = *seed.tasks[static_cast<std::size_t>(i)];
        task.meta = core::Meta::create();
        batch.push_back(core::StoreAction::create(core::StoreObject{std::move(task)}));
      }
      failed |= !manager.propose(std::move(batch));
    }

    // Each pass's end, in steady-clock nanoseconds.
    auto ends = std::make_shared<std::vector<std::int64_t>>();
    auto ends_mutex = std::make_shared<std::mutex>();
    auto plan_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
    PlanFunction timed = [ends, ends_mutex, plan_ns](
                             PlanInputs&& inputs,
                             const std::map<std::string, std::uint64_t>& deferred,
                             const PlanContext& context) {
      const std::int64_t start = AllocatorLagSink::now_ns();
      Plan result = plan(std::move(inputs), deferred, context);
      const std::int64_t end = AllocatorLagSink::now_ns();
      plan_ns->fetch_add(static_cast<std::uint64_t>(end - start));
      const std::lock_guard lock(*ends_mutex);
      ends->push_back(end);
      return result;
    };
    const auto passes = [&] {
      const std::lock_guard lock(*ends_mutex);
      return ends->size();
    };
    // Until no pass has ended for `quiet`.
    const auto settle = [&](std::chrono::milliseconds quiet) {
      for (std::size_t seen = passes();;) {
        std::this_thread::sleep_for(quiet);
        const std::size_t now = passes();
        if (now == seen && now > 0) return;
        seen = now;
      }
    };
    CancellationToken token;
    JoinHandle<void> loop =
        spawn(manager.rt.executor(),
              Allocator::run(Allocator(store, Clock::system(), 3600s, 3600s, timed), token));
    settle(500ms);
    const std::size_t settled = passes();
    const std::uint64_t settled_plan_ns = plan_ns->load();
    const std::uint64_t lags_before = sink->lags.load();

    const auto tasks = store.view().tasks();
    const std::int64_t started = AllocatorLagSink::now_ns();
    for (std::size_t i = 0; i < kStatusWrites; ++i) {
      core::Task task = *tasks[i % tasks.size()];
      task.status.timestamp = Timestamp::now();
      task.status.message = "status " + std::to_string(i);
      failed |= !manager.propose({core::StoreAction::update(core::StoreObject{std::move(task)})});
    }
    const std::int64_t written = AllocatorLagSink::now_ns();
    settle(1000ms);
    token.cancel();
    asio::co_spawn(manager.rt.executor(), loop.join(), asio::use_future).get();
    if (failed) state.SkipWithError("a proposal failed");

    const bool lagged = sink->lags.load() > lags_before;
    const std::int64_t until =
        lagged ? sink->first_lag_ns.load() : std::numeric_limits<std::int64_t>::max();
    std::size_t followed = 0;
    std::int64_t last = started;
    {
      const std::lock_guard lock(*ends_mutex);
      for (std::size_t k = settled; k < ends->size(); ++k) {
        if ((*ends)[k] > until) break;
        ++followed;
        last = (*ends)[k];
      }
    }
    const std::size_t after = passes() - settled;
    state.SetIterationTime(static_cast<double>(written - started) / 1e9);
    state.counters["followed_per_s"] =
        last > started ? static_cast<double>(followed) / (static_cast<double>(last - started) / 1e9)
                       : 0;
    state.counters["followed"] = static_cast<double>(followed);
    state.counters["passes"] = static_cast<double>(after);
    state.counters["lags"] = static_cast<double>(sink->lags.load() - lags_before);
    state.counters["pass_ms"] = after > 0 ? static_cast<double>(plan_ns->load() - settled_plan_ns) /
                                                1e6 / static_cast<double>(after)
                                          : 0;
    state.counters["writer_tx_per_s"] =
        static_cast<double>(kStatusWrites) / (static_cast<double>(written - started) / 1e9);
  }
}
BENCHMARK(BM_FollowStatusOnDisk)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::orchestrator::allocator

BENCHMARK_MAIN();
