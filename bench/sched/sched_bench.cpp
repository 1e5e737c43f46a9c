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
// The consensus directory lives under $TMPDIR (default /tmp): point it at the disk to measure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/runtime.hpp"
#include "vorn-cluster/raft_node.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-core/testing/fixtures.hpp"
#include "vorn-sched/placement.hpp"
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

void BM_TaskUpdateCommits(benchmark::State& state) {
  cluster::testutil::TempDir dir;
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 8});
  cluster::RaftNodeConfig config;
  config.raft_dir = dir.path() / "raft";
  config.listen_addr = "127.0.0.1:2377";
  std::optional<cluster::RaftNode> node;
  node.emplace(
      std::move(*asio::co_spawn(rt.executor(), wrap(cluster::RaftNode::start(config, "bench")),
                                asio::use_future)
                     .get()));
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

}  // namespace
}  // namespace vorn::sched
