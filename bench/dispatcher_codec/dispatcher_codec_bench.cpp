// Encode+decode of a 20,000-endpoint network assignment and of a 10,000-status
// UpdateTaskStatusRequest, each with the ratio of its time to a memcpy of the same bytes in the
// same run; and snapshot application of 10,000 tasks into a counting sink against a bare loop of
// the same 10,000 sink calls.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>

#include "vorn-core/testing/fixtures.hpp"
#include "vorn-dispatcher/agent/applier.hpp"
#include "vorn-dispatcher/codec.hpp"

namespace {

using namespace vorn;
using namespace vorn::dispatcher;

// Pads on the left with zeros to 25 characters: 42 becomes 23 zeros and "42". Equal numbers give
// equal ids, and the fixed width makes text order follow numeric order.
core::Id numbered(std::size_t n) { return core::Id::checked(fmt::format("{:0>25}", n)); }

NetworkAssignment large_network() {
  NetworkAssignment network{core::testing::sample_network(), {}, {}};
  for (std::size_t i = 0; i < 20'000; ++i) {
    NetworkEndpoint e{numbered(i),
                      numbered(i % 200),
                      core::Ipv4Addr::from_u32(0x0a000000U + static_cast<std::uint32_t>(i)),
                      core::Ipv4Addr::from_u32(0xc0000200U + static_cast<std::uint32_t>(i % 200)),
                      "shop_web",
                      fmt::format("shop_web.{}", i),
                      {"web"},
                      core::TaskState::Running};
    network.endpoints.emplace(e.task_id, std::move(e));
  }
  return network;
}

pb::UpdateTaskStatusRequest full_report() {
  pb::UpdateTaskStatusRequest request;
  request.set_session_id(numbered(1).str());
  core::TaskStatus status;
  status.state = core::TaskState::Running;
  status.message = "started";
  for (std::size_t i = 0; i < 10'000; ++i)
    *request.add_updates() = encode_status(numbered(i), status).value();
  return request;
}

// Nanoseconds per memcpy of `bytes`, measured now.
double memcpy_ns(std::size_t bytes) {
  std::string from(bytes, 'x');
  // Filling both strings writes to all their bytes before the clock starts, so the first round
  // does not also pay for the first touch of fresh memory.
  std::string to(bytes, '\0');
  constexpr int kRounds = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(to.data(), from.data(), bytes);
    // With the pointer escaped and memory clobbered, the compiler has to carry out the copy in
    // each round, although nothing here reads the result.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(spent).count() / kRounds;
}

// Call it after the loop, when iterations() is final; `total_ns` is the sum over all iterations. A
// total of 500 ms over 10 iterations is 50 ms each, and beside a 2 ms memcpy the ratio is 25. The
// memcpy is measured here, outside the benchmark's own timing.
void report_ratio(benchmark::State& state, std::size_t bytes, double total_ns) {
  const double per_iteration = total_ns / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ratio_to_memcpy"] = per_iteration / memcpy_ns(bytes);
}

void BM_NetworkAssignmentRoundTrip(benchmark::State& state) {
  const NetworkAssignment network = large_network();
  const std::size_t bytes = encode_network(network).value().ByteSizeLong();
  double spent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string wire = encode_network(network).value().SerializeAsString();
    pb::NetworkAssignment envelope;
    envelope.ParseFromString(wire);
    auto back = decode_network(envelope);
    benchmark::DoNotOptimize(back);
    // The clock is read while `wire`, `envelope` and `back` still exist, so their destructors are
    // left out of `spent` and of the ratio, though the benchmark's own time per iteration includes
    // them.
    spent +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  report_ratio(state, bytes, spent);
}

void BM_StatusReportRoundTrip(benchmark::State& state) {
  core::TaskStatus status;
  status.state = core::TaskState::Running;
  status.message = "started";
  const std::size_t bytes = full_report().ByteSizeLong();
  double spent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pb::UpdateTaskStatusRequest request;
    // The request is rebuilt inside the timed part, so formatting 10,000 ids counts towards the
    // encoding cost.
    for (std::size_t i = 0; i < 10'000; ++i) {
      *request.add_updates() = encode_status(numbered(i), status).value();
    }
    const std::string wire = request.SerializeAsString();
    pb::UpdateTaskStatusRequest read;
    read.ParseFromString(wire);
    // Each decoded status is a temporary that dies before the next is decoded, so its destruction
    // is timed here, unlike that of the two requests.
    for (const auto& update : read.updates()) benchmark::DoNotOptimize(decode_status(update));
    spent +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  report_ratio(state, bytes, spent);
}

// A sink that counts its calls.
struct CountingSink final : AssignmentSink {
  // A plain integer is enough because both benchmarks run their io_context on the one thread that
  // calls run().
  std::size_t calls = 0;
  Awaitable<WorkerResult<DrivenTasks>> init(TaskIdSet) override {
    ++calls;
    co_return DrivenTasks{};
  }
  Awaitable<TaskIdSet> task_ids() override {
    ++calls;
    co_return TaskIdSet{};
  }
  // The task is taken by value, so a caller that passes an lvalue pays for a copy in addition to
  // the call.
  Awaitable<WorkerResult<>> apply_task(core::Task) override {
    ++calls;
    co_return WorkerResult<>{};
  }
  Awaitable<WorkerResult<>> remove_task(core::Id) override {
    ++calls;
    co_return WorkerResult<>{};
  }
  Awaitable<WorkerResult<>> apply_network(NetworkAssignment) override {
    ++calls;
    co_return WorkerResult<>{};
  }
  Awaitable<WorkerResult<>> remove_network(core::Id) override {
    ++calls;
    co_return WorkerResult<>{};
  }
  Awaitable<void> networks_synced(std::vector<NetworkAssignment>) override {
    ++calls;
    co_return;
  }
  void put_config(core::Config) override { ++calls; }
  void remove_config(const core::Id&) override { ++calls; }
  void put_secret(core::Secret) override { ++calls; }
  void remove_secret(const core::Id&) override { ++calls; }
  void reset_configs(std::vector<core::Config>) override { ++calls; }
  void reset_secrets(std::vector<core::Secret>) override { ++calls; }
};

std::vector<core::Task> snapshot_tasks() {
  std::vector<core::Task> tasks;
  for (std::size_t i = 0; i < 10'000; ++i) {
    core::Task task = core::testing::sample_task();
    // All tasks are copies of one sample; the id is what makes them 10,000 different tasks.
    task.id = numbered(i);
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// Takes the callable and not a started coroutine: co_spawn keeps the closure alive until its
// coroutine ends. The closures capture the caller's locals by reference, which holds because run()
// returns only when the context has no work left.
template <class Work>
void run_to_end(boost::asio::io_context& io, Work work) {
  boost::asio::co_spawn(io, std::move(work), boost::asio::detached);
  // run() leaves the context stopped once it is out of work, and a stopped context returns from
  // the next run() at once. Without restart(), the iterations after the first would execute
  // nothing.
  io.restart();
  io.run();
}

void BM_SnapshotApplication(benchmark::State& state) {
  const std::vector<core::Task> tasks = snapshot_tasks();
  boost::asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<AssignmentChange> changes;
    // The changes are moved into the applier below, so each iteration needs a new vector; copying
    // the 10,000 tasks into it happens while the timer is paused.
    for (const auto& task : tasks) changes.push_back(AssignmentChange::update(task));
    // A new applier for each iteration keeps state from the previous snapshot out of this one.
    AssignmentApplier applier;
    CountingSink sink;
    state.ResumeTiming();
    run_to_end(io, [&]() -> boost::asio::awaitable<void> {
      benchmark::DoNotOptimize(co_await applier.apply_snapshot(sink, std::move(changes)));
    });
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}

void BM_BareSinkCalls(benchmark::State& state) {
  const std::vector<core::Task> tasks = snapshot_tasks();
  boost::asio::io_context io;
  for (auto _ : state) {
    CountingSink sink;
    run_to_end(io, [&]() -> boost::asio::awaitable<void> {
      // `task` is const here, so each call copies it into the parameter within the timed part.
      for (const auto& task : tasks) benchmark::DoNotOptimize(co_await sink.apply_task(task));
    });
  }
  // Both benchmarks count 10,000 items per iteration, which makes their items per second directly
  // comparable.
  state.SetItemsProcessed(state.iterations() * 10'000);
}

BENCHMARK(BM_NetworkAssignmentRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusReportRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotApplication)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSinkCalls)->Unit(benchmark::kMillisecond);

}  // namespace
