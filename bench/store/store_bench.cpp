// Apply throughput of the store's state machine (actions per second) for create and update
// transactions, with no watcher and with 16 idle watchers on the change feed; and the cost of
// taking a view while another thread applies batches without pause.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "vorn-cluster/store/state_machine.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster {
namespace {

using namespace testutil;

constexpr std::uint64_t kActionsPerTxn = 10;
constexpr std::uint64_t kTxnsPerBatch = 32;
// 320 objects with these values. Each batch of the two apply benchmarks carries this many actions,
// so they count items as iterations times this number.
constexpr std::uint64_t kObjects = kActionsPerTxn * kTxnsPerBatch;

// Runs one apply call to its end on `io`.
void run_apply(boost::asio::io_context& io, StoreStateMachine& sm, std::vector<LogEntry> batch) {
  // The coroutine captures `ok`, `sm` and `batch` by reference. That holds only because run()
  // below doesn't return before the coroutine has ended; returning earlier would leave it with
  // dangling references.
  bool ok = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await sm.apply(encoded(std::move(batch)));
        ok = r.has_value();
      },
      boost::asio::detached);
  // An io_context that has run out of work stays stopped, and run() would then return at once.
  // Since callers pass the same context again and again, it must be restarted before each run;
  // otherwise the second batch would not be applied and `ok` would stay false.
  io.restart();
  io.run();
  if (!ok) throw std::runtime_error("apply failed");
}

// Member order matters: `sm` comes last, so it is released before the pool whose executor it was
// opened with and before the directory that holds its files. The destructor joins the pool ahead
// of all that.
struct Fixture {
  Fixture() {
    auto opened = StoreStateMachine::open(dir.path(), Dek::generate(), pool.get_executor());
    if (!opened) throw std::runtime_error(opened.error().message());
    sm = *opened;
  }
  ~Fixture() { pool.join(); }
  // Log index of the next entry. Each entry built takes one, so the indexes run on without a gap
  // from a seed batch into the timed ones.
  std::uint64_t next_index = 1;
  TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<StoreStateMachine> sm;
};

core::Node bench_node(std::uint64_t n, std::uint64_t version) {
  core::Node node = make_node(n, fmt::format("node-{}", n), version);
  node.spec.labels["zone"] = "a";
  node.description.emplace().hostname = fmt::format("host-{}", n);
  return node;
}

// Creates fresh objects in every transaction (new ids each iteration).
void BM_ApplyCreate(benchmark::State& state) {
  Fixture f;
  std::vector<StoreWatcher> watchers;
  for (int i = 0; i < state.range(0); ++i) watchers.emplace_back(f.sm->events().subscribe());
  // Runs on across iterations, so no id or name comes twice, and the store grows by 320 nodes per
  // iteration.
  std::uint64_t next_id = 1;
  for (auto _ : state) {
    // Building the nodes and log entries stays out of the time; only the apply call is measured.
    state.PauseTiming();
    std::vector<LogEntry> batch;
    for (std::uint64_t t = 0; t < kTxnsPerBatch; ++t) {
      std::vector<core::StoreAction> actions;
      for (std::uint64_t a = 0; a < kActionsPerTxn; ++a) {
        actions.push_back(create(bench_node(next_id++, 0)));
      }
      batch.push_back(normal_entry(f.next_index++, std::move(actions)));
    }
    state.ResumeTiming();
    run_apply(f.io, *f.sm, std::move(batch));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObjects));
  state.counters["watchers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ApplyCreate)->Arg(0)->Arg(16)->Unit(benchmark::kMicrosecond);

// Updates the same objects again and again, each with the version it was last written at.
void BM_ApplyUpdate(benchmark::State& state) {
  Fixture f;
  std::vector<StoreWatcher> watchers;
  for (int i = 0; i < state.range(0); ++i) watchers.emplace_back(f.sm->events().subscribe());
  std::vector<LogEntry> seed_batch;
  for (std::uint64_t t = 0; t < kTxnsPerBatch; ++t) {
    std::vector<core::StoreAction> actions;
    for (std::uint64_t a = 0; a < kActionsPerTxn; ++a) {
      actions.push_back(create(bench_node(t * kActionsPerTxn + a + 1, 0)));
    }
    seed_batch.push_back(normal_entry(f.next_index++, std::move(actions)));
  }
  run_apply(f.io, *f.sm, std::move(seed_batch));
  // One version per transaction is enough, because its ten objects are always written by the same
  // log entry. The seed entries have indexes 1 to 32, hence t + 1.
  std::vector<std::uint64_t> version(kTxnsPerBatch);
  for (std::uint64_t t = 0; t < kTxnsPerBatch; ++t) version[t] = t + 1;

  for (auto _ : state) {
    state.PauseTiming();
    std::vector<LogEntry> batch;
    for (std::uint64_t t = 0; t < kTxnsPerBatch; ++t) {
      std::vector<core::StoreAction> actions;
      for (std::uint64_t a = 0; a < kActionsPerTxn; ++a) {
        core::Node n = bench_node(t * kActionsPerTxn + a + 1, version[t]);
        n.spec.labels["round"] = std::to_string(f.next_index);
        actions.push_back(update(std::move(n)));
      }
      // The entry's index becomes the version its objects must name next time. In the first
      // iteration transaction 0 updates nodes 1 to 10 at version 1 as entry 33, so the second
      // iteration sends them with version 33.
      version[t] = f.next_index;
      batch.push_back(normal_entry(f.next_index++, std::move(actions)));
    }
    state.ResumeTiming();
    run_apply(f.io, *f.sm, std::move(batch));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObjects));
  state.counters["watchers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ApplyUpdate)->Arg(0)->Arg(16)->Unit(benchmark::kMicrosecond);

// Take a view, look one object up by name, drop it; meanwhile another thread applies batches of
// updates back to back (each holding the write lock for a whole batch).
void BM_ViewUnderApplyLoad(benchmark::State& state) {
  Fixture f;
  std::vector<LogEntry> seed;
  for (std::uint64_t i = 1; i <= kObjects; ++i) {
    seed.push_back(normal_entry(f.next_index++, {create(bench_node(i, 0))}));
  }
  run_apply(f.io, *f.sm, std::move(seed));
  // Here each object has an entry of its own: node i was created by entry i. Ids start at 1, so
  // slot 0 stays unused.
  std::vector<std::uint64_t> version(kObjects + 1);
  for (std::uint64_t i = 1; i <= kObjects; ++i) version[i] = i;

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> batches{0};
  const bool load = state.range(0) != 0;
  std::thread applier([&] {
    if (!load) return;
    // The thread drives its own io_context and counts on a copy of the index, so it shares neither
    // with the measuring thread. After the start only this thread touches `version`.
    boost::asio::io_context io;
    std::uint64_t index = f.next_index;
    while (!stop.load(std::memory_order_relaxed)) {
      std::vector<LogEntry> batch;
      for (std::uint64_t i = 1; i <= kObjects; ++i) {
        batch.push_back(normal_entry(index, {update(bench_node(i, version[i]))}));
        // The old version has gone into the update above; now the slot takes this entry's index.
        // Node 1 is first updated at version 1 by entry 321, then at 321 by entry 641.
        version[i] = index++;
      }
      run_apply(io, *f.sm, std::move(batch));
      batches.fetch_add(1, std::memory_order_relaxed);
    }
  });
  ClusterStore store = f.sm->make_store(nullptr);
  std::uint64_t i = 0;
  for (auto _ : state) {
    StoreView view = store.view();
    // Names cycle through node-1 to node-320, all of them seeded, so each lookup is for a name
    // that exists. The view dies at the end of the iteration, which puts its release into the
    // measured time.
    benchmark::DoNotOptimize(view.node_by_name(fmt::format("node-{}", (i++ % kObjects) + 1)));
  }
  // The applier looks at the flag only between batches, so join() waits for the batch in progress.
  // The join also makes the relaxed batch count complete before it is read.
  stop = true;
  applier.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["apply_batches"] = static_cast<double>(batches.load());
}
BENCHMARK(BM_ViewUnderApplyLoad)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace vorn::cluster
