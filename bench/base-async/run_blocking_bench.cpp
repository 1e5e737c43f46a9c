// run_blocking round trip: io_context thread -> blocking pool -> back.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "vorn-base/async/runtime.hpp"

namespace {

namespace asio = boost::asio;

void BM_RunBlockingRoundTrip(benchmark::State& state) {
  asio::io_context io;
  asio::thread_pool pool(2);
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    // The executor is copied into the coroutine frame; kBatch is a constant and needs no capture.
    auto loop = [](asio::thread_pool::executor_type ex) -> asio::awaitable<int> {
      int sum = 0;
      for (int i = 0; i < kBatch; ++i) {
        auto job = [i] { return i; };
        // Each job is awaited before the next is posted, so the 1000 round trips run strictly one
        // after another.
        sum += co_await vorn::run_blocking(ex, job);
      }
      co_return sum;
    };
    auto f = asio::co_spawn(io, loop(pool.get_executor()), asio::use_future);
    // run() leaves the context stopped once it is out of work; without restart() the next
    // iteration's run() would return at once.
    io.restart();
    io.run();
    benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  pool.join();
}
BENCHMARK(BM_RunBlockingRoundTrip)->UseRealTime();

}  // namespace
