// `vorn service ls` over 5,000 services and `vorn service ps` over 20,000 tasks, each answered by
// the scripted daemon, beside curl fetching the same answer bytes from the same daemon in the
// same run: the transport floor. Reported as the median wall time of each and their ratio, over
// slim records and over the documents vornd itself writes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "answers.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"

namespace {

namespace testing = vorn::cli::testing;
using vorn::cli::bench::many_services;
using vorn::cli::bench::many_tasks;
using vorn::cli::bench::node_list;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 15;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs vorn and curl in turn against the same answers; `script` pushes one run's answers.
template <class Script>
void compare(benchmark::State& state, const std::vector<std::string>& vorn_args,
             const std::string& path, Script script) {
  testing::FakeDaemon daemon;
  std::vector<double> vorn_ms;
  std::vector<double> curl_ms;
  const std::string curl =
      fmt::format("curl -s --unix-socket {} -o /dev/null http://localhost{}", daemon.path(), path);
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      script(daemon);
      auto start = Clock::now();
      const auto result =
          testing::run_vorn(vorn_args, daemon.url(), testing::StdoutTo::File, "/dev/null");
      vorn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (result.status != 0) {
        state.SkipWithError(result.err.c_str());
        return;
      }
      script(daemon);
      start = Clock::now();
      if (std::system(curl.c_str()) != 0) {
        state.SkipWithError("curl failed");
        return;
      }
      curl_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  state.counters["vorn_ms"] = median(vorn_ms);
  state.counters["curl_ms"] = median(curl_ms);
  state.counters["ratio"] = median(vorn_ms) / median(curl_ms);
}

void BM_ServiceLs5000(benchmark::State& state) {
  const std::string services = many_services(5000);
  compare(state, {"service", "ls"}, "/services?status=true",
          [&](testing::FakeDaemon& d) { d.push(testing::reply(200, services)); });
}
BENCHMARK(BM_ServiceLs5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The curl side fetches only the task list; vorn also fetches the node list, as it must.
void service_ps(benchmark::State& state, const std::string& tasks, const std::string& nodes) {
  bool vorn_turn = true;
  compare(state, {"service", "ps", "web"}, "/tasks", [&](testing::FakeDaemon& d) {
    d.push(testing::reply(200, tasks));
    if (vorn_turn) d.push(testing::reply(200, nodes));
    vorn_turn = !vorn_turn;
  });
}

void BM_ServicePs20000(benchmark::State& state) {
  service_ps(state, many_tasks(20000), node_list());
}
BENCHMARK(BM_ServicePs20000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same over the documents vornd writes (goal: ratio at most 1.5).
void BM_ServiceLs5000Vornd(benchmark::State& state) {
  const std::string services = vorn::cli::bench::vornd_services(5000);
  state.counters["answer_kb"] = static_cast<double>(services.size()) / 1024;
  compare(state, {"service", "ls"}, "/services?status=true",
          [&](testing::FakeDaemon& d) { d.push(testing::reply(200, services)); });
}
BENCHMARK(BM_ServiceLs5000Vornd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServicePs20000Vornd(benchmark::State& state) {
  const std::string tasks = vorn::cli::bench::vornd_tasks(20000);
  state.counters["answer_kb"] = static_cast<double>(tasks.size()) / 1024;
  service_ps(state, tasks, vorn::cli::bench::vornd_nodes());
}
BENCHMARK(BM_ServicePs20000Vornd)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
