// Planning one task's process: the image's environment merged with the service's, for as many
// entries as an engine API body can carry (80,000 of about 12 bytes fit its 1 MiB limit). Half of
// the service's entries override the image's, half are new.
//
// Counter: entries_per_s, service entries merged per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vorn-agent/bundle/bundle.hpp"

namespace vorn::agent {
namespace {

void BM_PlanProcessEnvironment(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  image::ImageConfig image;
  core::ContainerSpec spec;
  spec.image = "127.0.0.1:5000/t/busybox:latest";
  spec.command = {"/app"};
  for (std::size_t i = 0; i < entries / 2; ++i) image.env.push_back(fmt::format("V{}=image", i));
  for (std::size_t i = 0; i < entries; ++i) spec.env.push_back(fmt::format("V{}=spec", i));
  for (auto _ : state) {
    ProcessPlan plan = plan_process("0123456789abcdefghijklmno", spec, image);
    benchmark::DoNotOptimize(plan.env.data());
  }
  state.counters["entries_per_s"] = benchmark::Counter(
      static_cast<double>(entries * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlanProcessEnvironment)->Arg(1'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::agent
