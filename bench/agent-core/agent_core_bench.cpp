// Task transitions through the node agent's worker: 1,000 tasks applied at once, each driven by
// its task manager from assigned to complete over a scripted controller that answers at once, so
// what is measured is the manager's own work: the record read, staged and renamed on disk, then
// the status reported. Beside it, in the same run, the floor of the same disk: a loop reading a
// record of the same size, writing it to a staging file and renaming that over the record, once
// per transition. The task database lives under $TMPDIR (default /tmp).
//
// Counters: transitions_per_s and cpu_us_per_transition of the worker, floor_per_s and
// floor_cpu_us_per_pass of the disk loop, ratio = the worker's rate over the floor's; and
// floor_parallel_per_s, the same passes on as many threads as the worker's runtime has blocking
// threads, with parallel_ratio = the worker's rate over that.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorn-agent/testing/scripted_controller.hpp"
#include "vorn-agent/worker/task_db.hpp"
#include "vorn-agent/worker/worker.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTasks = 1000;
constexpr int kBlockingThreads = 4;

// Counts reports; wakes the bench once `wanted` tasks reported a terminal state.
class CountingReporter final : public StatusReporter {
 public:
  asio::awaitable<void> report(core::Id, core::TaskStatus status) override {
    std::lock_guard lock(mutex_);
    ++reports_;
    if (core::is_terminal(status.state)) ++terminal_;
    done_.notify_all();
    co_return;
  }
  void wait_for_terminal(int wanted) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return terminal_ >= wanted; });
  }
  std::uint64_t reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t reports_ = 0;
  int terminal_ = 0;
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

core::Task bench_task(int n) {
  core::Task task;
  char id[26];
  std::snprintf(id, sizeof id, "t%023dt", n);
  task.id = core::Id::checked(id);
  task.desired_state = core::DesiredState::Running;
  task.status.state = core::TaskState::Assigned;
  task.spec.container.image = "docker.io/library/busybox:latest";
  task.spec.container.command = {"/bin/sh", "-c", "exec sleep 1000"};
  task.annotations.name = "bench." + std::to_string(n);
  return task;
}

// One pass of the floor: read the record, write it to a staging file, rename that over it.
void floor_pass(const fs::path& record, const fs::path& staging, std::vector<char>& buffer) {
  const int in = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("open record");
  ssize_t got = 0;
  for (ssize_t n; (n = ::read(in, buffer.data() + got, buffer.size() - got)) > 0;) got += n;
  ::close(in);
  const int out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0 || ::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) {
    throw std::runtime_error("write staging");
  }
  ::close(out);
  if (::rename(staging.c_str(), record.c_str()) != 0) throw std::runtime_error("rename");
}

void BM_WorkerTransitions(benchmark::State& state) {
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = kBlockingThreads});
  double worker_rate = 0;
  double cpu_per = 0;
  double floor_rate = 0;
  double floor_cpu_per = 0;
  double parallel_rate = 0;
  for (auto _ : state) {
    const vorn::testing::TempDir dir("vorn-bench-agent-core");
    auto db = TaskDb::open(dir.path() / "state");
    auto reporter = std::make_shared<CountingReporter>();
    auto log = std::make_shared<testing::ScriptedController::Log>();
    Worker worker(WorkerParts{db, reporter, nullptr,
                              [log](const core::Task&, std::optional<std::int32_t>) {
                                return std::make_unique<testing::ScriptedController>(log);
                              },
                              rt.executor(), Clock::system()});
    std::vector<core::Task> tasks;
    for (int n = 0; n < kTasks; ++n) tasks.push_back(bench_task(n));

    const double cpu_before = cpu_seconds();
    const auto started = SteadyClock::now();
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          for (auto& task : tasks) co_await worker.apply(task);
        },
        asio::use_future)
        .get();
    reporter->wait_for_terminal(kTasks);
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_before;
    const auto transitions = reporter->reports();
    state.SetIterationTime(elapsed);
    worker_rate = static_cast<double>(transitions) / elapsed;
    cpu_per = cpu / static_cast<double>(transitions) * 1e6;

    // The floor on the same directory, over a record the worker wrote.
    const fs::path record = db.path_for(tasks.front().id);
    const fs::path staging = db.dir() / ".tmp-floor";
    std::vector<char> buffer(fs::file_size(record) + 4096);
    const double floor_cpu_before = cpu_seconds();
    const auto floor_started = SteadyClock::now();
    for (std::uint64_t i = 0; i < transitions; ++i) floor_pass(record, staging, buffer);
    const double floor_elapsed =
        std::chrono::duration<double>(SteadyClock::now() - floor_started).count();
    floor_rate = static_cast<double>(transitions) / floor_elapsed;
    floor_cpu_per = (cpu_seconds() - floor_cpu_before) / static_cast<double>(transitions) * 1e6;

    // The same passes spread over as many threads as the runtime has blocking threads, each over
    // its own record: the disk's rate with the worker's parallelism.
    std::vector<std::thread> threads;
    const auto parallel_started = SteadyClock::now();
    for (int t = 0; t < kBlockingThreads; ++t) {
      threads.emplace_back([&, t] {
        const fs::path own = db.path_for(tasks.at(static_cast<std::size_t>(t)).id);
        const fs::path own_staging = db.dir() / (".tmp-floor-" + std::to_string(t));
        std::vector<char> own_buffer(buffer.size());
        for (std::uint64_t i = t; i < transitions; i += kBlockingThreads) {
          floor_pass(own, own_staging, own_buffer);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    parallel_rate = static_cast<double>(transitions) /
                    std::chrono::duration<double>(SteadyClock::now() - parallel_started).count();
    state.counters["record_bytes"] = static_cast<double>(fs::file_size(record));
    state.counters["transitions"] = static_cast<double>(transitions);

    asio::co_spawn(rt.executor(), worker.shutdown(), asio::use_future).get();
  }
  state.counters["transitions_per_s"] = worker_rate;
  state.counters["cpu_us_per_transition"] = cpu_per;
  state.counters["floor_per_s"] = floor_rate;
  state.counters["floor_cpu_us_per_pass"] = floor_cpu_per;
  state.counters["ratio"] = worker_rate / floor_rate;
  state.counters["floor_parallel_per_s"] = parallel_rate;
  state.counters["parallel_ratio"] = worker_rate / parallel_rate;
}
BENCHMARK(BM_WorkerTransitions)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::agent
