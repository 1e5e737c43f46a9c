// Broadcast throughput: one sender, 1 or 16 receivers.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "vorn-base/async/broadcast.hpp"
#include "vorn-base/async/runtime.hpp"

namespace {

namespace asio = boost::asio;

// Sender and receivers on one thread: the cost of the channel itself.
void BM_BroadcastSendThenDrain(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  constexpr int kBatch = 256;
  // The capacity of 1024 exceeds the batch of 256, so a whole batch fits in the channel before any
  // receiver reads it.
  auto [tx, first] = vorn::Broadcast<std::uint64_t>::channel(1024);
  std::vector<vorn::Broadcast<std::uint64_t>::Receiver> rxs;
  // channel() already hands out one receiver, so the loop below adds receivers - 1: none for
  // Arg(1), 15 for Arg(16).
  rxs.push_back(std::move(first));
  while (rxs.size() < receivers) rxs.push_back(tx.subscribe());
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) tx.send(static_cast<std::uint64_t>(i));
    // Each receiver is emptied before the next batch is sent, so no backlog carries over between
    // iterations.
    for (auto& rx : rxs) {
      while (auto r = rx.try_recv()) sum += **r;
    }
  }
  benchmark::DoNotOptimize(sum);
  // Items count sends, while the counter below counts receipts: with 16 receivers, one iteration
  // is 256 items but 4096 deliveries.
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["deliveries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch * static_cast<double>(receivers),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BroadcastSendThenDrain)->Arg(1)->Arg(16);

// A sender thread and receiver coroutines on a 4-thread run time; capacity large enough that no
// receiver lags, so every item is delivered to every receiver.
void BM_BroadcastAcrossThreads(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  constexpr std::uint64_t kItems = 20000;
  vorn::Runtime rt(vorn::Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  for (auto _ : state) {
    auto [tx, first] = vorn::Broadcast<std::uint64_t>::channel(kItems);
    std::vector<std::future<std::uint64_t>> done;
    // The receiver is a by-value parameter, so the coroutine frame owns it; the lambda captures
    // nothing that could dangle after the iteration.
    auto drain = [](vorn::Broadcast<std::uint64_t>::Receiver rx) -> asio::awaitable<std::uint64_t> {
      std::uint64_t n = 0;
      while (auto r = co_await rx.recv()) n += 1;
      co_return n;
    };
    done.push_back(asio::co_spawn(rt.executor(), drain(std::move(first)), asio::use_future));
    for (std::size_t i = 1; i < receivers; ++i) {
      // Every receiver subscribes before the sender thread starts, so none misses the first items.
      done.push_back(asio::co_spawn(rt.executor(), drain(tx.subscribe()), asio::use_future));
    }
    std::thread sender([tx = std::move(tx)]() mutable {
      for (std::uint64_t i = 0; i < kItems; ++i) tx.send(i);
      // Ends the sender's life with this scope. The drain loops run until recv() yields an empty
      // result, and f.get() below waits for them.
      auto last = std::move(tx);
    });
    sender.join();
    std::uint64_t total = 0;
    // With 16 receivers the total must be 320000.
    for (auto& f : done) total += f.get();
    if (total != kItems * receivers) state.SkipWithError("items lost");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItems));
  state.counters["deliveries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kItems * static_cast<double>(receivers),
      benchmark::Counter::kIsRate);
}
// Wall time is needed because the work happens on threads other than the benchmark's own.
BENCHMARK(BM_BroadcastAcrossThreads)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
