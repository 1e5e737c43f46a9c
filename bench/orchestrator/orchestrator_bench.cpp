// (a) The replicated orchestrator's full pass over a converged store (every service at its
// replicas) with 1,000 services of 10 tasks and with 10,000 of 10, on the in-memory store; beside
// it the same store applying 100,000 task updates (500 transactions of 200), the cost of the
// writes such a pass stands for. The pass decides each service on its own view, so ten times the
// services should cost about ten times as much, not a hundred.
//
// (b) A 1,000-replica service through a single-node consensus node with durable commits: from the
// service's commit until its 1,000th task is committed by the orchestrator, beside the same 1,000
// tasks proposed directly as five transactions of 200. The consensus directory lives under $TMPDIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "vorn-base/task_group.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-orchestrator/replicated.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using benchutil::DurableNode;
using benchutil::FeedCount;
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

void BM_LargeServiceThroughOrchestrator(benchmark::State& state) {
  DurableNode durable;
  const cluster::ClusterStore store = durable.node->store();
  CancellationToken token;
  JoinHandle<void> loop = spawn(
      durable.rt.executor(),
      ReplicatedOrchestrator::run(ReplicatedOrchestrator(store, Clock::system(), 30s), token));
  std::uint64_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    core::Service service = service_object(n++, kLargeReplicas);
    FeedCount created(
        durable,
        [id = service.id](const core::StoreEvent& event) {
          const auto* c = std::get_if<core::StoreEvent::Created>(&event.value);
          const auto* task = c ? std::get_if<core::Task>(&c->object.value) : nullptr;
          return task && task->service_id == id;
        },
        kLargeReplicas);
    failed |= !durable.propose({core::StoreAction::create(core::StoreObject{service})});
    failed |= !created.wait();
  }
  token.cancel();
  asio::co_spawn(durable.rt.executor(), loop.join(), asio::use_future).get();
  if (failed) state.SkipWithError("a proposal failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLargeReplicas));
}
BENCHMARK(BM_LargeServiceThroughOrchestrator)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeServiceProposedDirectly(benchmark::State& state) {
  DurableNode durable;
  std::uint64_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    core::Service service = service_object(n++, kLargeReplicas);
    failed |= !durable.propose({core::StoreAction::create(core::StoreObject{service})});
    const core::Service stored = *durable.node->store().view().service(service.id);
    for (std::uint64_t first = 1; first <= kLargeReplicas; first += 200) {
      std::vector<core::StoreAction> batch;
      for (std::uint64_t slot = first; slot < first + 200; ++slot) {
        batch.push_back(core::StoreAction::create(
            core::StoreObject{build_task(stored, slot, std::nullopt, Timestamp::now())}));
      }
      failed |= !durable.propose(std::move(batch));
    }
  }
  if (failed) state.SkipWithError("a proposal failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLargeReplicas));
}
BENCHMARK(BM_LargeServiceProposedDirectly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::orchestrator
