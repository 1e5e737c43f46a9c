// A replicated job of 10,000 completions, at most 200 runs at once, on the in-memory store with an
// agent that completes every run at once: runs completed per second through the jobs loop,
// beside the same store taking the same 10,000 creates (proposed, as the loop proposes them) and
// 10,000 completions (written as the agent writes them) in transactions of 200.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-orchestrator/jobs.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator {
namespace {

using namespace std::chrono_literals;

// At 200 runs a round, the whole job takes at least 50 rounds.
constexpr std::uint64_t kCompletions = 10'000;
constexpr std::uint64_t kConcurrent = 200;

core::Service job_service() {
  core::Service s;
  s.id = core::Id::generate();
  s.meta = core::Meta::create();
  s.spec.annotations.name = "job";
  s.spec.mode = core::ServiceMode::replicated_job(kConcurrent, kCompletions);
  s.spec.task.container.image = "busybox";
  return s;
}

// Completes every live run of the service, in transactions of 200; the number completed.
std::uint64_t complete_runs(cluster::testutil::MemoryStore& memory, const core::Id& service_id) {
  // Counts tasks as they are queued. Runs already terminal are passed over, so a later call does
  // not count them again and the results of successive calls can be added up.
  std::uint64_t done = 0;
  std::vector<core::StoreAction> batch;
  const Timestamp now = Timestamp::now();
  for (const auto& shared : memory.store.view().tasks_of(service_id)) {
    if (core::is_terminal(shared->status.state)) continue;
    core::Task task = *shared;
    task.status.state = core::TaskState::Complete;
    task.status.timestamp = now;
    batch.push_back(core::StoreAction::update(core::StoreObject{std::move(task)}));
    // std::exchange hands the full batch over and leaves a fresh empty one; a remainder under 200
    // is written after the loop.
    if (batch.size() == 200) memory.write(std::exchange(batch, {}));
    ++done;
  }
  if (!batch.empty()) memory.write(std::move(batch));
  return done;
}

// Runs handlers until none is ready, without blocking on timers. A poll that runs out of work
// stops the context, and a stopped context runs nothing, so restart comes before every poll.
void run_ready(boost::asio::io_context& io) {
  for (io.restart(); io.poll() > 0; io.restart()) {
  }
}

void BM_JobThroughJobsLoop(benchmark::State& state) {
  bool unfinished = false;
  for (auto _ : state) {
    state.PauseTiming();
    boost::asio::io_context io;
    cluster::testutil::MemoryStore memory;
    CancellationToken token;
    JoinHandle<void> loop =
        spawn(io.get_executor(),
              JobsOrchestrator::run(JobsOrchestrator(memory.store, Clock::system(), 30s), token));
    // Lets the loop run up to its first wait before the service exists, keeping its start-up out
    // of the timing.
    run_ready(io);
    const core::Service service = job_service();
    state.ResumeTiming();
    memory.write({core::StoreAction::create(core::StoreObject{service})});
    std::uint64_t completed = 0;
    // Each round lets the loop create what it can, then completes it. The cap of 1,000 rounds,
    // against the 50 needed at full width, turns a stalled job into a reported error instead of an
    // endless benchmark.
    for (int round = 0; round < 1'000 && completed < kCompletions; ++round) {
      run_ready(io);
      completed += complete_runs(memory, service.id);
    }
    run_ready(io);
    state.PauseTiming();
    unfinished |= completed != kCompletions;
    // Cancelling alone only signals; the following run_ready lets the coroutine act on it while
    // the store it refers to is still alive.
    token.cancel();
    run_ready(io);
    state.ResumeTiming();
  }
  if (unfinished) state.SkipWithError("the job did not complete");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCompletions));
}
BENCHMARK(BM_JobThroughJobsLoop)->Unit(benchmark::kMillisecond);

void BM_JobWrittenDirectly(benchmark::State& state) {
  bool refused = false;
  for (auto _ : state) {
    state.PauseTiming();
    boost::asio::io_context io;
    cluster::testutil::MemoryStore memory;
    const core::Service service = job_service();
    state.ResumeTiming();
    memory.write({core::StoreAction::create(core::StoreObject{service})});
    // The tasks are built from the service as the store holds it after the write, not from the
    // local copy.
    const core::Service stored = *memory.store.view().service(service.id);
    // Slots start at 1: the first transaction takes 1 to 200, the last 9,801 to 10,000. This needs
    // kCompletions to be a multiple of kConcurrent.
    for (std::uint64_t first = 1; first <= kCompletions; first += kConcurrent) {
      std::vector<core::StoreAction> creates;
      for (std::uint64_t slot = first; slot < first + kConcurrent; ++slot) {
        creates.push_back(core::StoreAction::create(
            core::StoreObject{build_task(stored, slot, std::nullopt, Timestamp::now())}));
      }
      // run_here returns only once the proposal has finished, so complete_runs finds these 200
      // tasks in its view.
      refused |= !benchutil::run_here(io, memory.store.propose(std::move(creates)));
      complete_runs(memory, service.id);
    }
  }
  if (refused) state.SkipWithError("the store refused a transaction");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCompletions));
}
BENCHMARK(BM_JobWrittenDirectly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::orchestrator
