// The replicated orchestrator and the task reaper on a multi-threaded run time against a writer
// that keeps changing what they decide on.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-orchestrator/orchestrator.hpp"
#include "vorn-orchestrator/reaper.hpp"
#include "vorn-orchestrator/replicated.hpp"
#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using namespace std::chrono_literals;
using testutil::create;
using testutil::replicated_service;
using testutil::update;

// Each slot 1..R has exactly one task not being removed, and no other slot has one.
bool converged(const cluster::ClusterStore& store, const core::Id& service_id) {
  // Needs an existing service in replicated mode: the pointer is dereferenced unchecked, and
  // std::get throws for another mode.
  const cluster::StoreView view = store.view();
  const auto service = view.service(service_id);
  const std::uint64_t replicas =
      std::get<core::ServiceMode::Replicated>(service->spec.mode.value).replicas;
  std::map<std::uint64_t, int> live;
  for (const auto& task : view.tasks()) {
    if (task->service_id == service_id && task->desired_state != core::DesiredState::Remove) {
      ++live[task->slot];
    }
  }
  if (live.size() != replicas) return false;
  std::uint64_t expected = 1;
  // The map yields slots in ascending order, so a running counter finds gaps. With 3 replicas and
  // slots 1, 2 and 4 the size matches, but 4 is met where 3 is expected.
  for (const auto& [slot, count] : live) {
    if (slot != expected++ || count != 1) return false;
  }
  return true;
}

TEST(ReplicatedSoak, ConvergesToOneTaskPerSlotUnderAConcurrentWriter) {
  Runtime runtime(Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  cluster::testutil::MemoryStore memory;
  const core::Service service = replicated_service(1, "web", 3);
  memory.write({create(service)});

  CancellationToken token;
  const auto clock = Clock::system();
  std::vector<JoinHandle<void>> loops;
  loops.push_back(
      spawn(runtime.executor(),
            ReplicatedOrchestrator::run(ReplicatedOrchestrator(memory.store, clock, 30s), token)));
  loops.push_back(spawn(runtime.executor(),
                        TaskReaper::run(TaskReaper(memory.store, clock, 30s, 1ms, 1000), token)));

  // A fixed seed repeats the sequence of draws; what they hit still depends on how the threads
  // interleave.
  std::mt19937_64 random(42);
  std::uint64_t conflicts_seen = 0;
  for (int i = 0; i < 10'000; ++i) {
    std::vector<core::StoreAction> write;
    {
      const cluster::StoreView view = memory.store.view();
      // Every tenth round sets the replicas to between 0 and 11. The others rewrite a random task
      // unchanged, which makes versions the loops have read go stale.
      if (i % 10 == 0) {
        core::Service changed = *view.service(service.id);
        changed.spec.mode = core::ServiceMode::replicated(random() % 12);
        write.push_back(update(changed));
      } else {
        auto tasks = view.tasks();
        // There may be no tasks yet, or none after a scale to 0; the modulo below needs at least
        // one.
        if (tasks.empty()) continue;
        write.push_back(update(*tasks[random() % tasks.size()]));  // only the version moves
      }
    }
    // The loops may have written since the view was taken. A rejected write is counted and
    // dropped, not retried.
    if (!memory.consensus->apply(std::move(write)).is_applied()) ++conflicts_seen;
  }
  {
    // Ends on a known target, so convergence is judged against 7 replicas whatever the random
    // rounds left behind.
    core::Service last = *memory.store.view().service(service.id);
    last.spec.mode = core::ServiceMode::replicated(7);
    memory.write({update(last)});
  }
  // A bound against a hang, not a measurement.
  for (int wait = 0; wait < 6000 && !converged(memory.store, service.id); ++wait) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(converged(memory.store, service.id));

  // Cancelling comes before the join, as the loops run until the token fires.
  token.cancel();
  testing::run_on(runtime, Orchestrator::join(Orchestrator(std::move(loops))));
  for (const auto& loop : loops) (void)loop;
  // Recorded without a check, because the number depends on timing.
  RecordProperty("writer_rejections", static_cast<int>(conflicts_seen));
}

}  // namespace
}  // namespace vorn::orchestrator
