// Wall time of `vorn version` against the scripted daemon: process start, command-line parse, run
// time start-up, one request over the Unix socket, output, exit. Reported as the median and the
// 99th percentile of 200 runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace {

constexpr int kRuns = 200;
constexpr const char* kReply =
    R"({"Version":"0.1.0","ApiVersion":"1.43","MinAPIVersion":"1.24","GitCommit":"abc1234",)"
    R"("Os":"freebsd","Arch":"amd64","KernelVersion":"14.1-RELEASE","BuildTime":"2026-12-01"})";

void BM_VornVersion(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  vorn::cli::testing::FakeDaemon daemon;
  std::vector<double> millis;
  for (auto _ : state) {
    millis.clear();
    for (int i = 0; i < kRuns; ++i) {
      daemon.push(vorn::cli::testing::reply(200, kReply));
      const auto start = Clock::now();
      const auto result = vorn::cli::testing::run_vorn({"version", "--host", daemon.url()});
      const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start);
      if (result.status != 0) {
        state.SkipWithError("vorn version failed");
        return;
      }
      millis.push_back(elapsed.count());
    }
  }
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
}
BENCHMARK(BM_VornVersion)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
