// (a) The replicated orchestrator's full pass over a converged store (every service at its
// replicas) with 1,000 services of 10 tasks and with 10,000 of 10, on the in-memory store; beside
// it the same store applying 100,000 task updates (500 transactions of 200), the cost of the
// writes such a pass stands for. The pass decides each service on its own view, so ten times the
// services should cost about ten times as much, not a hundred.
//
// (b) A 1,000-replica service through a single-node consensus node with durable commits: from the
// service's proposal until its 1,000th task is seen committed, the orchestrator creating them,
// beside the same 1,000 tasks proposed directly as five transactions of 200 on a second node.
// Rounds of the two alternate within one run; the medians and the median ratio are reported. The
// consensus directories live under $TMPDIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-orchestrator/replicated.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using benchutil::DurableNode;
using benchutil::FeedCount;
using benchutil::median;
using benchutil::run_here;

constexpr std::uint64_t kTasksPerService = 10;

core::Service service_object(std::uint64_t n, std::uint64_t replicas) {
  core::Service s;
  s.id = core::Id::generate();
  s.meta = core::Meta::create();
  s.spec.annotations.name = "svc-" + std::to_string(n);
  s.spec.mode = core::ServiceMode::replicated(replicas);
  s.spec.task.container.image = "busybox";
  return s;
}

// A store of `services` services, each with its replicas' tasks already there.
void fill_converged(cluster::testutil::MemoryStore& memory, std::uint64_t services) {
  for (std::uint64_t n = 0; n < services; ++n) {
    core::Service service = service_object(n, kTasksPerService);
    memory.write({core::StoreAction::create(core::StoreObject{service})});
    const core::Service stored = *memory.store.view().service(service.id);
    std::vector<core::StoreAction> tasks;
    for (std::uint64_t slot = 1; slot <= kTasksPerService; ++slot) {
      tasks.push_back(core::StoreAction::create(
          core::StoreObject{build_task(stored, slot, std::nullopt, Timestamp::now())}));
    }
    memory.write(std::move(tasks));
  }
}

void BM_ConvergedFullPass(benchmark::State& state) {
  const auto services = static_cast<std::uint64_t>(state.range(0));
  cluster::testutil::MemoryStore memory;
  fill_converged(memory, services);
  asio::io_context io;
  ReplicatedOrchestrator orchestrator(memory.store, Clock::system(), 30s);
  const std::size_t writes = memory.consensus->writes();
  for (auto _ : state) run_here(io, orchestrator.full_pass());
  if (memory.consensus->writes() != writes) state.SkipWithError("a converged pass proposed");
  state.counters["tasks"] = static_cast<double>(services * kTasksPerService);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * services));
}
BENCHMARK(BM_ConvergedFullPass)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ApplyTaskUpdates(benchmark::State& state) {
  cluster::testutil::MemoryStore memory;
  fill_converged(memory, 500);  // 5,000 tasks
  for (auto _ : state) {
    std::vector<Shared<core::Task>> tasks = memory.store.view().tasks();
    for (std::size_t done = 0; done < 100'000;) {
      std::vector<core::StoreAction> batch;
      for (std::size_t k = 0; k < 200; ++k, ++done) {
        const auto& task = tasks[done % tasks.size()];
        batch.push_back(core::StoreAction::update(core::StoreObject{*task}));
      }
      if (!memory.consensus->apply(std::move(batch)).is_applied()) {
        // Versions moved: read them again.
        tasks = memory.store.view().tasks();
      }
      if (done % tasks.size() == 0) tasks = memory.store.view().tasks();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100'000));
}
BENCHMARK(BM_ApplyTaskUpdates)->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kLargeReplicas = 1'000;
// Rounds of each path per run: their medians and the median of the rounds' ratios are reported,
// so that a burst of load on the shared machine moves a figure less than a mean would.
constexpr int kLargeRounds = 15;

// Counts the service's 1,000 tasks as their creations come through the store's change feed.
FeedCount count_created_tasks(DurableNode& durable, const core::Id& service_id) {
  return FeedCount(
      durable,
      [service_id](const core::StoreEvent& event) {
        const auto* c = std::get_if<core::StoreEvent::Created>(&event.value);
        const auto* task = c ? std::get_if<core::Task>(&c->object.value) : nullptr;
        return task && task->service_id == service_id;
      },
      kLargeReplicas);
}

using Millis = std::chrono::duration<double, std::milli>;

// From the service's proposal until its 1,000th task is seen committed: the orchestrator running
// on `durable` creates the tasks.
bool large_service_through_orchestrator(DurableNode& durable, std::uint64_t n, Millis& took) {
  core::Service service = service_object(n, kLargeReplicas);
  FeedCount created = count_created_tasks(durable, service.id);
  const auto start = std::chrono::steady_clock::now();
  bool ok = durable.propose({core::StoreAction::create(core::StoreObject{service})});
  ok &= created.wait();
  took = std::chrono::steady_clock::now() - start;
  return ok;
}

// The same, with the tasks proposed directly as five transactions of 200, one after the other,
// and seen the same way.
bool large_service_proposed_directly(DurableNode& durable, std::uint64_t n, Millis& took) {
  core::Service service = service_object(n, kLargeReplicas);
  FeedCount created = count_created_tasks(durable, service.id);
  const auto start = std::chrono::steady_clock::now();
  bool ok = durable.propose({core::StoreAction::create(core::StoreObject{service})});
  const core::Service stored = *durable.node->store().view().service(service.id);
  for (std::uint64_t first = 1; first <= kLargeReplicas; first += 200) {
    std::vector<core::StoreAction> batch;
    for (std::uint64_t slot = first; slot < first + 200; ++slot) {
      batch.push_back(core::StoreAction::create(
          core::StoreObject{build_task(stored, slot, std::nullopt, Timestamp::now())}));
    }
    ok &= durable.propose(std::move(batch));
  }
  ok &= created.wait();
  took = std::chrono::steady_clock::now() - start;
  return ok;
}

// Both paths in one run, each on its own durable node, in alternating order round by round.
void BM_LargeServiceOrchestratorBesideDirect(benchmark::State& state) {
  DurableNode orchestrated;
  DurableNode direct;
  CancellationToken token;
  JoinHandle<void> loop =
      spawn(orchestrated.rt.executor(),
            ReplicatedOrchestrator::run(
                ReplicatedOrchestrator(orchestrated.node->store(), Clock::system(), 30s), token));
  std::vector<double> through;
  std::vector<double> directly;
  std::vector<double> ratios;
  std::uint64_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < kLargeRounds; ++round) {
      Millis a{};
      Millis b{};
      if (round % 2 == 0) {
        failed |= !large_service_through_orchestrator(orchestrated, n++, a);
        failed |= !large_service_proposed_directly(direct, n++, b);
      } else {
        failed |= !large_service_proposed_directly(direct, n++, b);
        failed |= !large_service_through_orchestrator(orchestrated, n++, a);
      }
      through.push_back(a.count());
      directly.push_back(b.count());
      ratios.push_back(a.count() / b.count());
    }
  }
  token.cancel();
  asio::co_spawn(orchestrated.rt.executor(), loop.join(), asio::use_future).get();
  if (failed) state.SkipWithError("a proposal failed");
  state.counters["orchestrator_ms"] = median(through);
  state.counters["direct_ms"] = median(directly);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_LargeServiceOrchestratorBesideDirect)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::orchestrator
