// Consensus library benchmarks:
//  - committed writes per second through the Asio driver, three nodes in one process with
//    in-memory storage, with 1 writer and with 64 concurrent writers (the batching gain), without
//    and with a simulated flush latency per storage append;
//  - engine steps per second in the deterministic simulator.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>

#include "vorn-raft/raft.hpp"
#include "vorn-raft/testing/mem.hpp"
#include "vorn-raft/testing/sim.hpp"

namespace {

using namespace vorn::raft;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Types the Raft templates are instantiated with: a command and its response are both one 64-bit
// integer.
struct T {
  using D = std::uint64_t;
  using R = std::uint64_t;
  static std::size_t payload_size(const D&) { return 8; }
};

// Suspends the calling coroutine on a timer instead of blocking: the one thread that runs the
// io_context also drives all three nodes, so a blocking sleep would stall the cluster.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// An in-process cluster of three nodes. start must finish before write, which dereferences leader,
// and stop comes last.
struct Bench {
  std::shared_ptr<testing::MemRouter<T>> router = std::make_shared<testing::MemRouter<T>>();
  std::map<NodeId, Raft<T>> nodes;
  std::map<NodeId, std::shared_ptr<testing::MemLogStorage<T>>> logs;
  std::optional<Raft<T>> leader;

  asio::awaitable<void> start(std::chrono::microseconds flush) {
    Config c;
    // An election timeout of at least 100 ms spans five 20 ms heartbeats, so one late heartbeat
    // does not start an election.
    c.heartbeat_interval = 20ms;
    c.election_timeout_min = 100ms;
    c.election_timeout_max = 200ms;
    c.append_entries_timeout = 50ms;
    std::map<NodeId, Node> voters;
    for (NodeId id = 1; id <= 3; ++id) voters[id] = Node{"n" + std::to_string(id)};
    for (NodeId id = 1; id <= 3; ++id) {
      logs[id] = std::make_shared<testing::MemLogStorage<T>>(flush);
      // Answers a write with the number written, so a payload of 42 gives 42; an entry whose
      // payload holds no integer gives 0.
      auto sm = std::make_shared<testing::MemStateMachine<T>>([](const Entry<T>& e) {
        const auto* d = std::get_if<std::uint64_t>(&e.payload);
        return d ? *d : 0;
      });
      auto r = co_await Raft<T>::create(id, c, router->factory(), logs[id], sm,
                                        co_await asio::this_coro::executor, id);
      nodes.emplace(id, r.value());
      router->add(id, r.value());
    }
    // Each node gets the same voter set and the results are dropped; the loop below is what
    // establishes that the cluster can take writes.
    for (auto& [id, n] : nodes) (void)co_await n.initialize(voters);
    while (!leader) {
      for (auto& [id, n] : nodes) {
        if (n.metrics().borrow().state == ServerState::Leader) leader = n;
      }
      co_await sleep(5ms);
    }
  }
  // Shares total writes among the writers and returns how many succeeded. A failed write is not
  // retried, so the result can be below total.
  asio::awaitable<std::size_t> write(std::size_t total, std::size_t writers) {
    auto next = std::make_shared<std::size_t>(0);
    auto ok = std::make_shared<std::size_t>(0);
    auto done = std::make_shared<std::size_t>(0);
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t w = 0; w < writers; ++w) {
      // The counters are plain integers because a single thread runs the context, and no
      // suspension lies between testing next and raising it. With total 2000, exactly 2000 writes
      // are attempted however many writers there are.
      asio::co_spawn(
          ex,
          [r = *leader, next, ok, done, total]() mutable -> asio::awaitable<void> {
            while (*next < total) {
              ++*next;
              if (co_await r.client_write(*next)) ++*ok;
            }
            ++*done;
          },
          asio::detached);
    }
    asio::steady_timer t(ex);
    // Waits for the writers to end, not for next to reach total: the last writes claimed may still
    // be in flight and not yet counted in ok.
    while (*done < writers) {
      t.expires_after(100us);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return *ok;
  }
  asio::awaitable<void> stop() {
    for (auto& [id, n] : nodes) {
      router->remove(id);
      (void)co_await n.shutdown();
    }
  }
};

void BM_DriverCommittedWrites(benchmark::State& state) {
  const auto writers = static_cast<std::size_t>(state.range(0));
  const auto flush = std::chrono::microseconds(state.range(1));
  asio::io_context io;
  // Declared after io so that it is destroyed first, while the executor its nodes were created
  // with still exists.
  Bench b;
  auto run = [&](auto f) {
    // The cluster keeps the io_context busy: run it only until this step is done.
    auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
    // A context that ran out of work stays stopped, and run_one would then return at once without
    // running the new coroutine.
    io.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return fut.get();
  };
  run([&]() -> asio::awaitable<void> { co_await b.start(flush); });
  constexpr std::size_t kPerIteration = 2000;
  std::size_t committed = 0;
  // Read after start, so that appends made while the cluster formed are left out.
  const std::size_t appends_before = b.logs[1]->appends();
  for (auto _ : state) {
    committed += run([&]() -> asio::awaitable<std::size_t> {
      co_return co_await b.write(kPerIteration, writers);
    });
  }
  const std::size_t appends = b.logs[1]->appends() - appends_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(committed));
  state.counters["writes/s"] =
      benchmark::Counter(static_cast<double>(committed), benchmark::Counter::kIsRate);
  // Shows the batching gain: 2000 committed writes over 100 appends on node 1 give 20. A lone
  // writer has only one write in flight at a time. Zero appends report 0 instead of dividing by
  // zero.
  state.counters["entries/append"] =
      appends ? static_cast<double>(committed) / static_cast<double>(appends) : 0;
  run([&]() -> asio::awaitable<void> { co_await b.stop(); });
}
// Rates use wall-clock time, since waiting for a simulated flush takes hardly any CPU time.
BENCHMARK(BM_DriverCommittedWrites)
    ->ArgNames({"writers", "flush_us"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({1, 200})
    ->Args({64, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SimulatorSteps(benchmark::State& state) {
  std::uint64_t seed = 1;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    sim::Options o;
    o.nodes = 3;
    // Each iteration simulates a different seed, counting up from 1, so runs with equal iteration
    // counts cover the same seeds.
    const auto r = sim::Sim(seed++, o).run();
    if (r.failure) state.SkipWithError(r.failure->c_str());
    steps += r.steps;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(steps));
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulatorSteps)->Unit(benchmark::kMillisecond);

}  // namespace
