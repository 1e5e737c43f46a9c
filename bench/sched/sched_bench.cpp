// Placements per second of place_group alone: one group of 100,000 tasks with small reservations
// over 1,000 and 10,000 ready nodes, without preferences and with a spread over three zones.
//
// Beside it, the anchor: one writer's commit rate of one-task updates (the write the scheduler
// makes for every placement) on a single-node manager over its real consensus directory, started
// as bench/node starts one. The scheduler cannot place tasks faster than it can write them, so
// BM_PlaceGroup reports its rate as a multiple of that commit rate ("x_commit_rate"; the aim is 20
// or more at 10,000 nodes) and, as a fixed reference, of the published one-million-containers
// result of another orchestrator, about 3,750 placements per second ("x_published_3750").
// The anchor runs first; filtering it out leaves x_commit_rate out.
//
// BM_ScheduleOnDisk runs the whole scheduler on such a manager: 1,000 or 10,000 ready node records
// and 100,000 pending tasks (seeded 200 per transaction) are in the store when it starts; the time
// is from its start until every task is `assigned`. Each placement is one awaited transaction, so
// the rate is set beside one writer's commit rate of one-task updates measured right before and
// right after on the same store, after a warm-up, as the median of eight timed stretches
// ("commits_per_s"): the aim is "x_commit_rate" of 0.8 or more. Each size runs three times, each
// run against its own anchor; the median run is the figure (the disk's pace drifts over minutes).
// "lags" and "resyncs" count the feed lags and mirror rebuilds seen (a pass that writes more than
// the feed holds ends in one of each).
//
// The consensus directory lives under $TMPDIR (default /tmp): point it at the disk to measure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_sink.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-core/testing/fixtures.hpp"
#include "vorn-sched/placement.hpp"
#include "vorn-sched/scheduler.hpp"
#include "vorn-sched/testing/builders.hpp"

namespace vorn::sched {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kGroupSize = 100'000;
constexpr std::uint64_t kUpdatesPerIteration = 8;
constexpr double kPublishedPlacementsPerSecond = 3'750;

// The anchor's commits per second, once it has run.
std::atomic<double> g_commit_rate{0};

template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

// One writer: `count` updates of the same task, each from the record the store holds, as the
// scheduler writes an assignment.
asio::awaitable<bool> update_task(const cluster::ClusterStore& store, core::Id id,
                                  std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    core::Task task = *store.view().task(id);
    task.status.state = core::TaskState::Assigned;
    task.status.message = "scheduler assigned task to node";
    task.status.timestamp = Timestamp::now();
    std::vector<core::StoreAction> actions{
        core::StoreAction::update(core::StoreObject{std::move(task)})};
    if (!co_await store.propose(std::move(actions))) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> create_task(const cluster::ClusterStore& store, core::Task task) {
  std::vector<core::StoreAction> actions{
      core::StoreAction::create(core::StoreObject{std::move(task)})};
  co_return (co_await store.propose(std::move(actions))).has_value();
}

// A single-manager consensus node over `dir`, started as bench/node starts one.
cluster::RaftNode start_manager(Runtime& rt, const cluster::testutil::TempDir& dir) {
  cluster::RaftNodeConfig config;
  config.raft_dir = dir.path() / "raft";
  config.listen_addr = "127.0.0.1:2377";
  return std::move(*asio::co_spawn(rt.executor(), wrap(cluster::RaftNode::start(config, "bench")),
                                   asio::use_future)
                        .get());
}

void BM_TaskUpdateCommits(benchmark::State& state) {
  cluster::testutil::TempDir dir;
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 8});
  std::optional<cluster::RaftNode> node;
  node.emplace(start_manager(rt, dir));
  core::Task task = core::testing::sample_task();
  task.meta.version = core::Version{0};
  const core::Id id = task.id;
  bool ok =
      asio::co_spawn(rt.executor(), create_task(node->store(), std::move(task)), asio::use_future)
          .get();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!ok) break;
    ok = asio::co_spawn(rt.executor(), update_task(node->store(), id, kUpdatesPerIteration),
                        asio::use_future)
             .get();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  asio::co_spawn(rt.executor(), cluster::RaftNode::shutdown(std::move(*node)), asio::use_future)
      .get();
  if (!ok) {
    state.SkipWithError("a task update was not committed");
    return;
  }
  const auto commits = static_cast<std::int64_t>(state.iterations() * kUpdatesPerIteration);
  state.SetItemsProcessed(commits);
  g_commit_rate.store(static_cast<double>(commits) / elapsed.count());
}
BENCHMARK(BM_TaskUpdateCommits)->UseRealTime()->MinTime(2.0);

NodeMap ready_nodes(std::uint64_t count) {
  NodeMap nodes;
  const Timestamp now = Timestamp::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    const core::Id id = testing::numbered_id('n', i);
    const testing::NodeShape shape{.resources = {64'000'000'000, 256LL << 30},
                                   .labels = {{"zone", "zone-" + std::to_string(i % 3)}}};
    nodes.emplace(id, NodeInfo(testing::make_node(id, shape), now));
  }
  return nodes;
}

std::vector<TaskRef> one_group(bool spread) {
  testing::TaskShape shape{.service_id = testing::kService,
                           .spec_version = 1,
                           .reservations = core::Resources{10'000'000, 16 << 20}};
  if (spread) shape.spread = {"node.labels.zone"};
  core::Task task = testing::task_record(testing::numbered_id('t', 0), shape);
  std::vector<TaskRef> tasks;
  tasks.reserve(kGroupSize);
  for (std::uint64_t i = 0; i < kGroupSize; ++i) {
    task.id = testing::numbered_id('t', i);
    tasks.push_back(std::make_shared<const core::Task>(task));
  }
  return tasks;
}

// range(0) ready nodes; range(1) 1 for a spread over three zones, 0 for no preference.
void BM_PlaceGroup(benchmark::State& state) {
  const NodeMap empty = ready_nodes(static_cast<std::uint64_t>(state.range(0)));
  const std::vector<TaskRef> tasks = one_group(state.range(1) == 1);
  Pipeline pipeline;
  const Timestamp now = Timestamp::now();
  std::chrono::duration<double> placing{0};
  for (auto _ : state) {
    // Copying the nodes and dropping the results are not placements: both stay out of the time.
    state.PauseTiming();
    auto nodes = std::make_unique<NodeMap>(empty);
    std::optional<GroupPlacement> placed;
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    placed = place_group(*nodes, tasks, pipeline, now);
    placing += std::chrono::steady_clock::now() - started;
    state.PauseTiming();
    const bool all_placed = placed->assignments.size() == kGroupSize;
    placed.reset();
    nodes.reset();
    state.ResumeTiming();
    if (!all_placed) {
      state.SkipWithError("not every task was placed");
      break;
    }
  }
  const auto placements = static_cast<double>(state.iterations() * kGroupSize);
  state.SetItemsProcessed(static_cast<std::int64_t>(placements));
  const double per_second = placements / placing.count();
  if (const double rate = g_commit_rate.load(); rate > 0) {
    state.counters["x_commit_rate"] = per_second / rate;
  }
  state.counters["x_published_3750"] = per_second / kPublishedPlacementsPerSecond;
}
BENCHMARK(BM_PlaceGroup)
    ->ArgNames({"nodes", "spread"})
    ->Args({1'000, 0})
    ->Args({1'000, 1})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kSeededTasks = 100'000;
constexpr std::size_t kSeedBatch = 200;

// The daemon's INFO output formatted and dropped, counting the scheduler's lags and resyncs.
class CountingSink final : public logging::Sink {
 public:
  void write(const logging::Record& record) noexcept override {
    if (record.message == "watch feed lagged; re-syncing the mirror") ++lags;
    if (record.message == "scheduler mirror synced") ++syncs;
    format_.write(record);
  }
  std::atomic<std::uint64_t> lags{0};
  std::atomic<std::uint64_t> syncs{0};

 private:
  logging::FormatSink format_{logging::LogFormat::text, false,
                              std::make_shared<logging::NullWriter>()};
};

asio::awaitable<bool> seed(const cluster::ClusterStore& store,
                           std::vector<core::StoreAction> actions) {
  for (std::size_t at = 0; at < actions.size(); at += kSeedBatch) {
    const std::size_t end = std::min(actions.size(), at + kSeedBatch);
    std::vector<core::StoreAction> batch(std::make_move_iterator(actions.begin() + at),
                                         std::make_move_iterator(actions.begin() + end));
    if (!co_await store.propose(std::move(batch))) co_return false;
  }
  co_return true;
}

std::vector<core::StoreAction> node_records(std::uint64_t count) {
  std::vector<core::StoreAction> actions;
  for (std::uint64_t i = 0; i < count; ++i) {
    const core::Id id = testing::numbered_id('n', i);
    const testing::NodeShape shape{.resources = {64'000'000'000, 256LL << 30},
                                   .labels = {{"zone", "zone-" + std::to_string(i % 3)}}};
    actions.push_back(core::StoreAction::create(core::StoreObject{*testing::make_node(id, shape)}));
  }
  return actions;
}

std::vector<core::StoreAction> pending_tasks(const core::Id& service_id,
                                             std::uint64_t spec_version) {
  testing::TaskShape shape{.service_id = service_id,
                           .spec_version = spec_version,
                           .reservations = core::Resources{10'000'000, 16 << 20},
                           .spread = {"node.labels.zone"}};
  core::Task task = testing::task_record(testing::numbered_id('t', 0), shape);
  task.status.state = core::TaskState::Pending;
  std::vector<core::StoreAction> actions;
  actions.reserve(kSeededTasks);
  for (std::uint64_t i = 0; i < kSeededTasks; ++i) {
    task.id = testing::numbered_id('t', i);
    task.slot = i + 1;
    actions.push_back(core::StoreAction::create(core::StoreObject{task}));
  }
  return actions;
}

// The anchor: before and after the run, kAnchorChunks timed stretches of kAnchorChunk updates
// each, after kWarmUpUpdates untimed ones; the commit rate is the median stretch's, so one stretch
// that meets a busy disk moves it little.
constexpr std::uint64_t kWarmUpUpdates = 500;
constexpr std::uint64_t kAnchorChunks = 4;
constexpr std::uint64_t kAnchorChunk = 750;

// One writer: `count` one-task updates of distinct tasks, each from the record the store holds.
asio::awaitable<bool> update_tasks(const cluster::ClusterStore& store, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    core::Task task = *store.view().task(testing::numbered_id('t', i));
    task.status.timestamp = Timestamp::now();
    std::vector<core::StoreAction> actions{
        core::StoreAction::update(core::StoreObject{std::move(task)})};
    if (!co_await store.propose(std::move(actions))) co_return false;
  }
  co_return true;
}

// Appends the commit rates of kAnchorChunks timed stretches to `rates`; false when a write failed.
bool measure_anchor(Runtime& rt, const cluster::ClusterStore& store, std::vector<double>& rates) {
  for (std::uint64_t chunk = 0; chunk < kAnchorChunks; ++chunk) {
    const auto started = std::chrono::steady_clock::now();
    if (!asio::co_spawn(rt.executor(), update_tasks(store, kAnchorChunk), asio::use_future).get()) {
      return false;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    rates.push_back(static_cast<double>(kAnchorChunk) / took.count());
  }
  return true;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::uint64_t assigned_tasks(const cluster::ClusterStore& store) {
  const cluster::StoreView view = store.view();
  std::uint64_t assigned = 0;
  for (const auto& task : view.tasks()) {
    if (task->status.state == core::TaskState::Assigned && task->node_id) ++assigned;
  }
  return assigned;
}

// range(0) ready nodes.
void BM_ScheduleOnDisk(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  const logging::ScopedDispatch logs(*logging::Filter::parse("info,vorn_sched::scheduler=debug"),
                                     sink);
  double placing = 0;
  double commit_rate = 0;
  for (auto _ : state) {
    cluster::testutil::TempDir dir;
    Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 8});
    std::optional<cluster::RaftNode> node;
    node.emplace(start_manager(rt, dir));
    const cluster::ClusterStore store = node->store();
    core::Service service;
    service.id = testing::kService;
    service.spec.annotations.name = "web";
    std::vector<core::StoreAction> objects =
        node_records(static_cast<std::uint64_t>(state.range(0)));
    objects.push_back(core::StoreAction::create(core::StoreObject{service}));
    bool ok =
        asio::co_spawn(rt.executor(), seed(store, std::move(objects)), asio::use_future).get();
    const std::uint64_t spec_version = store.view().service(testing::kService)->spec_version;
    ok = ok &&
         asio::co_spawn(rt.executor(), seed(store, pending_tasks(testing::kService, spec_version)),
                        asio::use_future)
             .get();
    if (!ok) {
      state.SkipWithError("seeding the store failed");
      break;
    }
    // The anchor on this very store, before and after the run (the disk's pace drifts): one
    // writer's one-task updates, each awaited, after a warm-up of the same writes.
    std::vector<double> anchor_rates;
    ok = asio::co_spawn(rt.executor(), update_tasks(store, kWarmUpUpdates), asio::use_future)
             .get() &&
         measure_anchor(rt, store, anchor_rates);
    const std::uint64_t seeded_index = store.metrics().last_applied.value_or(0);

    CancellationToken token;
    const auto started = std::chrono::steady_clock::now();
    Scheduler scheduler = Scheduler::spawn(rt.executor(), store, token);
    // One transaction per placement: all are placed once the log has moved that far.
    auto last_progress = started;
    std::uint64_t last_applied = seeded_index;
    while (last_applied < seeded_index + kSeededTasks) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::uint64_t applied = store.metrics().last_applied.value_or(0);
      const auto now = std::chrono::steady_clock::now();
      if (applied != last_applied) {
        last_applied = applied;
        last_progress = now;
      } else if (now - last_progress > std::chrono::seconds(30)) {
        break;
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(elapsed.count());
    placing += elapsed.count();
    // The loop reads the feed only after its pass: give it the moment to see the lag its own
    // writes caused and to rebuild the mirror, so that both are counted.
    const std::uint64_t synced_before = sink->syncs.load();
    for (int waited = 0; waited < 5000 && sink->syncs.load() == synced_before; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    token.cancel();
    asio::co_spawn(rt.executor(), Scheduler::join(std::move(scheduler)), asio::use_future).get();
    const std::uint64_t assigned = assigned_tasks(store);
    ok = ok && measure_anchor(rt, store, anchor_rates);
    if (ok) commit_rate = median_of(anchor_rates);
    asio::co_spawn(rt.executor(), cluster::RaftNode::shutdown(std::move(*node)), asio::use_future)
        .get();
    if (assigned != kSeededTasks) {
      state.SkipWithError("not every task was assigned");
      break;
    }
  }
  const auto placements = static_cast<double>(state.iterations() * kSeededTasks);
  state.SetItemsProcessed(static_cast<std::int64_t>(placements));
  const double per_second = placing > 0 ? placements / placing : 0;
  state.counters["placements_per_s"] = per_second;
  if (commit_rate > 0) {
    state.counters["commits_per_s"] = commit_rate;
    state.counters["x_commit_rate"] = per_second / commit_rate;
  }
  state.counters["x_published_3750"] = per_second / kPublishedPlacementsPerSecond;
  state.counters["lags"] = static_cast<double>(sink->lags.load());
  // The first sync of each run is its start's own.
  const auto starts = static_cast<std::uint64_t>(state.iterations());
  const std::uint64_t syncs = sink->syncs.load();
  state.counters["resyncs"] = static_cast<double>(syncs > starts ? syncs - starts : 0);
}
// Three runs of each size, each against its own anchor; the median run's ratio is the figure.
BENCHMARK(BM_ScheduleOnDisk)
    ->ArgName("nodes")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vorn::sched
