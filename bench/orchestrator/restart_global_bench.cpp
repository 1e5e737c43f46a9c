// Through a single-node consensus node with durable commits:
//
// (a) Draining a node that carries 1,000 of 100,000 replicated tasks: from the drain's commit
// until the restart supervisor's 1,000th stop-and-replace transaction is committed, beside the
// same 1,000 stop+create transactions proposed directly one after another.
//
// (b) A node turning ready under 500 global services: from that commit until the global
// orchestrator has committed the node's 500 tasks, beside 500 single-create proposals.
//
// Both loops propose one transaction per decision, so each should cost about what its direct
// proposals cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-orchestrator/global.hpp"
#include "vorn-orchestrator/restart.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using benchutil::DurableNode;

// The fixture spreads 100 services of 1,000 tasks over 100 nodes, 100,000 tasks in all. Each
// iteration of a drain benchmark uses up one node, so this must stay at or above their iteration
// count.
constexpr std::uint64_t kEvictNodes = 100;
constexpr std::uint64_t kEvictServices = 100;
constexpr std::uint64_t kTasksPerEvictService = 1'000;  // 10 on each node
// 100 * 1,000 / 100 = 1,000 tasks. The division is exact only while the slots of a service spread
// evenly over the nodes; the drain benchmark compares each drained node against this number.
constexpr std::uint64_t kTasksPerEvictNode = kEvictServices * kTasksPerEvictService / kEvictNodes;
constexpr std::uint64_t kGlobalServices = 500;

core::Node bench_node(core::NodeState state) {
  core::Node node;
  node.id = core::Id::generate();
  node.meta = core::Meta::create();
  node.spec.availability = core::Availability::Active;
  node.status.state = state;
  node.description = core::NodeDescription{};
  node.description->platform = core::Platform{"freebsd", "amd64"};
  return node;
}

core::Service bench_service(std::uint64_t n, core::ServiceMode mode) {
  core::Service s;
  s.id = core::Id::generate();
  s.meta = core::Meta::create();
  s.spec.annotations.name = "svc-" + std::to_string(n);
  s.spec.mode = std::move(mode);
  s.spec.task.container.image = "busybox";
  s.spec.task.restart.condition = core::RestartCondition::Any;
  return s;
}

// Returns the services as the store holds them after the commits, not as they were built, so that
// tasks are made from the stored objects. `failed` is only ever raised here, so one flag can
// gather the results of several calls.
std::vector<core::Service> propose_services(DurableNode& durable, std::uint64_t count,
                                            const core::ServiceMode& mode, bool& failed) {
  std::vector<core::Service> out;
  // Proposals carry at most 200 creates: 500 services go out as 200, 200 and 100, and 100 services
  // as a single batch. The inner bound is clamped for that last, shorter batch.
  for (std::uint64_t n = 0; n < count; n += 200) {
    std::vector<core::StoreAction> batch;
    for (std::uint64_t k = n; k < std::min(count, n + 200); ++k) {
      out.push_back(bench_service(k, mode));
      batch.push_back(core::StoreAction::create(core::StoreObject{out.back()}));
    }
    // The compound assignment does not short-circuit, so the proposal is still made when an
    // earlier one has failed.
    failed |= !durable.propose(std::move(batch));
  }
  const cluster::StoreView view = durable.node->store().view();
  for (auto& service : out) service = *view.service(service.id);
  return out;
}

// 100 ready nodes carrying 100,000 running tasks of 100 services, 1,000 on each node.
struct EvictionStore {
  // Nodes are built first because the tasks take their ids, and services are read back before any
  // task is built from them. All of this happens before a benchmark starts its timed loop.
  explicit EvictionStore(DurableNode& durable) {
    std::vector<core::StoreAction> batch;
    for (std::uint64_t n = 0; n < kEvictNodes; ++n) {
      nodes.push_back(bench_node(core::NodeState::Ready));
      batch.push_back(core::StoreAction::create(core::StoreObject{nodes.back()}));
    }
    failed |= !durable.propose(std::move(batch));
    const auto services =
        propose_services(durable, kEvictServices, core::ServiceMode::replicated(1'000), failed);
    for (const auto& service : services) {
      // Slots count from 1, so the batches start at 1, 201, 401, 601 and 801. The inner loop has
      // no clamp and relies on the tasks per service being a multiple of 200.
      for (std::uint64_t first = 1; first <= kTasksPerEvictService; first += 200) {
        std::vector<core::StoreAction> tasks;
        for (std::uint64_t slot = first; slot < first + 200; ++slot) {
          core::Task task = build_task(service, slot, std::nullopt, Timestamp::now());
          // Slot 1 goes to nodes[1] and slot 100 wraps to nodes[0]. Node 7, for instance, gets
          // slots 7, 107, up to 907 of each service: 10 tasks from each of 100 services.
          task.node_id = nodes[slot % kEvictNodes].id;
          // No agent runs in this benchmark, so the tasks are written as already running.
          task.status.state = core::TaskState::Running;
          tasks.push_back(core::StoreAction::create(core::StoreObject{std::move(task)}));
        }
        failed |= !durable.propose(std::move(tasks));
      }
    }
  }
  // The node's tasks in the order the store lists them (the order they are decided in).
  std::vector<core::Id> tasks_on(const DurableNode& durable, const core::Id& node_id) const {
    // This walks every task in the store, not just the node's. Both drain benchmarks call it
    // inside their timed region, so both carry that cost. Stopped tasks keep their node id and are
    // still listed.
    std::vector<core::Id> out;
    const cluster::StoreView view = durable.node->store().view();
    for (const auto& [id, task] : view.contents().objects<core::Task>()) {
      if (task->node_id == node_id) out.push_back(task->id);
    }
    return out;
  }
  // Only builds the action; the caller proposes it. It edits a copy of the node as stored now
  // rather than the one kept in `nodes`, so the update carries the stored metadata.
  core::StoreAction drain(const DurableNode& durable, const core::Id& node_id) const {
    core::Node node = *durable.node->store().view().node(node_id);
    node.spec.availability = core::Availability::Drain;
    return core::StoreAction::update(core::StoreObject{std::move(node)});
  }

  std::vector<core::Node> nodes;
  bool failed = false;
};

// Looks at the desired state, since nothing here moves a task's actual state on. A task missing
// from the store counts as not stopped.
bool stopped(const cluster::ClusterStore& store, const core::Id& task_id) {
  const Shared<core::Task> task = store.view().task(task_id);
  return task && task->desired_state == core::DesiredState::Shutdown;
}

void BM_DrainThroughRestartSupervisor(benchmark::State& state) {
  DurableNode durable;
  EvictionStore fixture(durable);
  const cluster::ClusterStore store = durable.node->store();
  CancellationToken token;
  // The supervisor starts only after the fixture is fully written, and runs on the runtime's
  // executor while this thread proposes drains and polls.
  JoinHandle<void> loop =
      spawn(durable.rt.executor(),
            RestartSupervisor::run(RestartSupervisor(store, Clock::system(), 30s), token));
  std::size_t next = 0;
  bool incomplete = false;
  for (auto _ : state) {
    // Each iteration needs a fresh node. On one already drained, the last task would already be
    // marked for shutdown and the wait would end at once.
    const core::Id node_id = fixture.nodes[next++].id;
    const std::vector<core::Id> tasks = fixture.tasks_on(durable, node_id);
    fixture.failed |= !durable.propose({fixture.drain(durable, node_id)});
    // Decided in the store's order and fired in that order: the last one commits last.
    durable.wait_until([&] { return stopped(store, tasks.back()); });
    state.PauseTiming();
    // The wait watched only the last task, so this untimed pass checks the other 999 too and
    // confirms that the node carried the full 1,000.
    for (const auto& id : tasks) incomplete |= !stopped(store, id);
    incomplete |= tasks.size() != kTasksPerEvictNode;
    state.ResumeTiming();
  }
  // The loop is cancelled and joined before the locals go out of scope, since it works on the
  // store of `durable`. Blocking on the future also rethrows an exception the join ends with.
  token.cancel();
  asio::co_spawn(durable.rt.executor(), loop.join(), asio::use_future).get();
  if (fixture.failed) state.SkipWithError("a proposal failed");
  if (incomplete) state.SkipWithError("the drain did not stop every task");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTasksPerEvictNode));
}
// The iteration count is fixed because each one consumes a node. Real time is measured because the
// work happens on other threads, which this thread's CPU time would not show.
BENCHMARK(BM_DrainThroughRestartSupervisor)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baseline makes the same kind of change without a supervisor: after the drain it proposes one
// transaction per task, in the store's order, each holding a stop and a create.
void BM_DrainProposedDirectly(benchmark::State& state) {
  DurableNode durable;
  EvictionStore fixture(durable);
  const cluster::ClusterStore store = durable.node->store();
  std::size_t next = 0;
  for (auto _ : state) {
    const core::Id node_id = fixture.nodes[next++].id;
    const std::vector<core::Id> tasks = fixture.tasks_on(durable, node_id);
    fixture.failed |= !durable.propose({fixture.drain(durable, node_id)});
    for (const auto& id : tasks) {
      std::vector<core::StoreAction> actions;
      core::Service service;
      {
        // The view and the task end with this scope, so neither is held while the proposal
        // commits. What the proposal needs has been put into `actions` by then.
        const cluster::StoreView view = store.view();
        const Shared<core::Task> task = view.task(id);
        service = *view.service(*task->service_id);
        const Timestamp now = Timestamp::now();
        actions.push_back(update_task(
            *task, [](core::Task& t) { t.desired_state = core::DesiredState::Shutdown; }, now));
        // The replacement keeps the slot but has no node, so it does not add to the tasks of a
        // node drained in a later iteration. It shares a proposal with the stop, so both are
        // committed together.
        actions.push_back(core::StoreAction::create(
            core::StoreObject{build_task(service, task->slot, std::nullopt, now)}));
      }
      fixture.failed |= !durable.propose(std::move(actions));
    }
  }
  if (fixture.failed) state.SkipWithError("a proposal failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTasksPerEvictNode));
}
BENCHMARK(BM_DrainProposedDirectly)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A node of state `unknown`, then a pause for the loop to go through the node change it makes.
core::Node add_unready_node(DurableNode& durable, bool& failed) {
  // Returns the stored copy, which make_ready needs for its update. Both callers pause timing
  // around this call, so neither the create nor the 200 ms sleep is measured.
  core::Node node = bench_node(core::NodeState::Unknown);
  failed |= !durable.propose({core::StoreAction::create(core::StoreObject{node})});
  std::this_thread::sleep_for(200ms);
  return *durable.node->store().view().node(node.id);
}

core::StoreAction make_ready(core::Node node) {
  node.status.state = core::NodeState::Ready;
  return core::StoreAction::update(core::StoreObject{std::move(node)});
}

// Counts tasks in any state, all from one view, so the total belongs to a single moment. The node
// filter matters because nodes of earlier iterations keep their tasks.
std::size_t global_tasks_on(const cluster::ClusterStore& store,
                            const std::vector<core::Service>& services, const core::Id& node) {
  std::size_t count = 0;
  const cluster::StoreView view = store.view();
  for (const auto& service : services) {
    for (const auto& task : view.tasks_of(service.id)) count += task->node_id == node ? 1 : 0;
  }
  return count;
}

// The cheap half of the polling: it reads one service's tasks and stops at the first match, where
// the full count goes through all 500 services.
bool has_global_task(const cluster::ClusterStore& store, const core::Id& service_id,
                     const core::Id& node) {
  const cluster::StoreView view = store.view();
  for (const auto& task : view.tasks_of(service_id)) {
    if (task->node_id == node) return true;
  }
  return false;
}

// The services are stored before the orchestrator starts, with no node to run on. Each iteration
// then adds one node, so the change being timed is that node turning ready.
void BM_NodeReadyThroughGlobalOrchestrator(benchmark::State& state) {
  DurableNode durable;
  bool failed = false;
  auto services = propose_services(durable, kGlobalServices, core::ServiceMode::global(), failed);
  const cluster::ClusterStore store = durable.node->store();
  CancellationToken token;
  JoinHandle<void> loop =
      spawn(durable.rt.executor(),
            GlobalOrchestrator::run(GlobalOrchestrator(store, Clock::system(), 30s), token));
  const core::Id last =
      std::max_element(services.begin(), services.end(), [](const auto& a, const auto& b) {
        return a.id < b.id;
      })->id;
  bool incomplete = false;
  for (auto _ : state) {
    state.PauseTiming();
    const core::Node node = add_unready_node(durable, failed);
    state.ResumeTiming();
    failed |= !durable.propose({make_ready(node)});
    // The highest id is decided last in a round; the full count is read only once it has its
    // task, so that polling does not compete with the loop for the store.
    durable.wait_until([&] {
      // Using >= lets the wait end even if the node gets too many tasks; the exact comparison
      // after it then reports the surplus instead of the poll running on.
      return has_global_task(store, last, node.id) &&
             global_tasks_on(store, services, node.id) >= kGlobalServices;
    });
    state.PauseTiming();
    incomplete |= global_tasks_on(store, services, node.id) != kGlobalServices;
    state.ResumeTiming();
  }
  token.cancel();
  asio::co_spawn(durable.rt.executor(), loop.join(), asio::use_future).get();
  if (failed) state.SkipWithError("a proposal failed");
  if (incomplete) state.SkipWithError("the node did not get every global task");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGlobalServices));
}
// Each iteration leaves its node and 500 tasks behind, so five of them end with 2,500 tasks. The
// direct benchmark uses the same count and its store grows alike.
BENCHMARK(BM_NodeReadyThroughGlobalOrchestrator)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_NodeReadyProposedDirectly(benchmark::State& state) {
  DurableNode durable;
  bool failed = false;
  auto services = propose_services(durable, kGlobalServices, core::ServiceMode::global(), failed);
  for (auto _ : state) {
    state.PauseTiming();
    const core::Node node = add_unready_node(durable, failed);
    state.ResumeTiming();
    failed |= !durable.propose({make_ready(node)});
    for (const auto& service : services) {
      // A global task is tied to its node when it is created and uses slot 0, unlike the drain's
      // replacements, which keep a slot and name no node. Each create is a proposal of its own,
      // giving 500 per iteration beside the ready update.
      failed |= !durable.propose({core::StoreAction::create(
          core::StoreObject{build_task(service, 0, node.id, Timestamp::now())})});
    }
  }
  if (failed) state.SkipWithError("a proposal failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGlobalServices));
}
BENCHMARK(BM_NodeReadyProposedDirectly)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::orchestrator
