// Throughput of `vorn logs`: 1 GiB of container output in 16 KiB frames from the scripted daemon,
// through the real program, to /dev/null. Covers the socket reads, the HTTP body parser, the frame
// decoder and the writes to standard output; reported as bytes of output per second.
#include <benchmark/benchmark.h>

#include <string>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace {

namespace testing = vorn::cli::testing;

constexpr std::size_t kFrame = 16 * 1024;
constexpr std::size_t kFramesPerBlock = 64;
constexpr std::size_t kBlocks = 1024;  // 1024 blocks of 64 frames of 16 KiB: 1 GiB
constexpr std::size_t kPayload = kFrame * kFramesPerBlock * kBlocks;

testing::Exchange gibibyte_of_logs() {
  std::string block;
  for (std::size_t i = 0; i < kFramesPerBlock; ++i)
    block += testing::frame(1, std::string(kFrame, 'a' + static_cast<char>(i % 26)));
  testing::Exchange e;
  e.steps.push_back(
      {testing::Step::Kind::Write,
       testing::head(200, {{"content-type", "application/vnd.docker.raw-stream"},
                           {"content-length", std::to_string(block.size() * kBlocks)}}),
       0});
  e.steps.push_back({testing::Step::Kind::Write, std::move(block), 0, kBlocks});
  return e;
}

void BM_VornLogsToDevNull(benchmark::State& state) {
  testing::FakeDaemon daemon;
  for (auto _ : state) {
    daemon.push(gibibyte_of_logs());
    const auto result = testing::run_vorn({"logs", "--host", daemon.url(), "web"}, std::nullopt,
                                          testing::StdoutTo::File, "/dev/null");
    if (result.status != 0) {
      state.SkipWithError("vorn logs failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_VornLogsToDevNull)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
