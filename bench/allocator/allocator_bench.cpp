// BM_Plan: one allocation pass over one overlay network with subnet 10.128.0.0/15 whose 10,000 or
// 100,000 running tasks hold addresses, plus 200 new tasks to ready. Reported: ms per pass and
// addresses planned per second (items/s). Anchor, measured in the same run: the floor of any pass
// over these inputs, ordering them and reading every stored address (BM_PlanFloor, and as
// `floor_ms` and `plan_per_floor` beside BM_Plan; the aim is a ratio of at most 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vorn-core/net.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"

namespace vorn::orchestrator::allocator {
namespace {

constexpr std::int64_t kNewTasks = 200;

core::Id bench_id(std::uint64_t n) { return core::Id::checked(fmt::format("{:025d}", n)); }

PlanInputs bench_inputs(std::int64_t stored) {
  auto network = std::make_shared<core::Network>();
  network->id = bench_id(1);
  network->meta.version.value = 1;
  network->spec.annotations.name = "big";
  network->spec.driver = core::NetworkDriver::Overlay;
  network->subnet = "10.128.0.0/15";
  network->vni = 4096;
  PlanInputs inputs;
  inputs.networks.push_back(network);
  const auto subnet = *core::Ipv4Cidr::parse("10.128.0.0/15");
  for (std::int64_t i = 0; i < stored + kNewTasks; ++i) {
    auto task = std::make_shared<core::Task>();
    task->id = core::Id::generate();
    task->meta.version.value = 2;
    task->meta.created_at.seconds = i;
    task->annotations.name = "task-" + std::to_string(i);
    task->desired_state = core::DesiredState::Running;
    if (i < stored) {
      task->status.state = core::TaskState::Running;
      const auto address = subnet.host(static_cast<std::uint32_t>(i + 2));
      task->networks.push_back(
          core::NetworkAttachment{network->id, {address->to_string() + "/15"}, {}});
    } else {
      task->status.state = core::TaskState::New;
      task->spec.networks.push_back(core::NetworkAttachmentConfig{"big", {}});
    }
    inputs.tasks.push_back(std::move(task));
  }
  return inputs;
}

PlanContext bench_context() {
  PlanContext context;
  context.now.seconds = 1'700'000'000;
  context.new_id = [] { return bench_id(999); };
  return context;
}

// What any pass over the inputs costs at least: sorting them and reading every stored address.
std::size_t floor_pass(const PlanInputs& inputs) {
  const auto networks = ordered_networks(inputs.networks);
  const auto tasks = ordered_tasks(inputs.tasks);
  std::map<core::Ipv4Addr, const core::Task*, AddressOrder> held;
  for (const auto& task : tasks) {
    for (const auto& attachment : task->networks) {
      for (const auto& text : attachment.addresses) {
        if (const auto address = core::Ipv4Cidr::parse(text))
          held.emplace(address->addr(), task.get());
      }
    }
  }
  return held.size() + networks.size();
}

double floor_ms(const PlanInputs& inputs) {
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(floor_pass(inputs));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (rep == 0 || took.count() < best) best = took.count();
  }
  return best;
}

void BM_PlanFloor(benchmark::State& state) {
  const PlanInputs inputs = bench_inputs(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(floor_pass(inputs));
}
BENCHMARK(BM_PlanFloor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Plan(benchmark::State& state) {
  const PlanInputs inputs = bench_inputs(state.range(0));
  const std::map<std::string, std::uint64_t> deferred;
  const PlanContext context = bench_context();
  const double floor = floor_ms(inputs);
  std::size_t planned = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Plan result = plan(inputs, deferred, context);
    planned = result.actions.size();
    benchmark::DoNotOptimize(result);
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (planned != static_cast<std::size_t>(kNewTasks))
    state.SkipWithError("the pass did not ready every new task");
  state.SetItemsProcessed(state.iterations() * kNewTasks);
  state.counters["floor_ms"] = floor;
  state.counters["plan_per_floor"] = took.count() / static_cast<double>(state.iterations()) / floor;
}
BENCHMARK(BM_Plan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::orchestrator::allocator

BENCHMARK_MAIN();
