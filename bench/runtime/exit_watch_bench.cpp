// Exit watches: how quickly the ends of many watched processes are all reported, beside one
// thread that reaps as many children with waitid(P_ALL); and what armed watches cost other
// blocking work (none should: a watch holds no thread).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-platform/exit_watch.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::vector<pid_t> start_sleepers(int count) {
  std::vector<pid_t> pids;
  pids.reserve(count);
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "1000";
  char* argv[] = {sleep_path, seconds, nullptr};
  for (int i = 0; i < count; ++i) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) break;
    pids.push_back(pid);
  }
  return pids;
}

void kill_all(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

// Time from killing every watched process to the last reported outcome.
void BM_WatchedProcessesKilledAtOnce(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  vorn::Runtime rt(vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 0});
  for (auto _ : state) {
    const auto pids = start_sleepers(count);
    std::vector<std::future<vorn::platform::ExitStatus>> watches;
    watches.reserve(pids.size());
    for (pid_t pid : pids) {
      watches.push_back(
          asio::co_spawn(rt.executor(), vorn::platform::wait_for_exit(pid), asio::use_future));
    }
    // Let every watch arm before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    kill_all(pids);
    int signalled = 0;
    for (auto& w : watches) signalled += w.get().signal == SIGKILL ? 1 : 0;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (signalled != count) state.SkipWithError("a watch reported no SIGKILL");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_WatchedProcessesKilledAtOnce)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same ends reaped by one thread calling waitid(P_ALL) for each child.
void BM_WaitidAllReaperKilledAtOnce(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto pids = start_sleepers(count);
    const auto start = Clock::now();
    std::thread reaper([&pids] {
      for (std::size_t i = 0; i < pids.size(); ++i) {
        siginfo_t info;
        while (::waitid(P_ALL, 0, &info, WEXITED) != 0 && errno == EINTR) {
        }
      }
    });
    kill_all(pids);
    reaper.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_WaitidAllReaperKilledAtOnce)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A no-op run_blocking round trip on an otherwise idle pool, with `range(0)` watches armed.
void BM_RunBlockingWithWatchesArmed(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  vorn::Runtime rt(vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 0});
  const auto pids = start_sleepers(count);
  std::vector<std::future<vorn::platform::ExitStatus>> watches;
  for (pid_t pid : pids) {
    watches.push_back(
        asio::co_spawn(rt.executor(), vorn::platform::wait_for_exit(pid), asio::use_future));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    auto loop = []() -> asio::awaitable<int> {
      int sum = 0;
      for (int i = 0; i < kBatch; ++i) {
        auto job = [i] { return i; };
        sum += co_await vorn::run_blocking(job);
      }
      co_return sum;
    };
    benchmark::DoNotOptimize(asio::co_spawn(rt.executor(), loop(), asio::use_future).get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  kill_all(pids);
  for (auto& w : watches) w.get();
}
BENCHMARK(BM_RunBlockingWithWatchesArmed)->Arg(0)->Arg(1000)->UseRealTime();

}  // namespace
