// `vorn service ls` over 5,000 services and `vorn service ps` over 20,000 tasks, each answered by
// the scripted daemon, beside curl fetching the same answer bytes from the same daemon in the
// same run: the transport floor. Reported as the median wall time of each and their ratio, over
// slim records and over the documents vornd itself writes (VORN_BENCH_BASELINE: see compare).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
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

// Runs of each program per benchmark: VORN_BENCH_RUNS, 15 when not set (more on a busy machine).
int runs() {
  const char* const text = std::getenv("VORN_BENCH_RUNS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 15;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds of one run of a shell command line; a failed run stops the benchmark.
std::optional<double> timed_command(benchmark::State& state, const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    state.SkipWithError(("failed: " + command).c_str());
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs vorn and curl in turn against the same answers; `script` pushes one run's answers (those
// of a vorn run when its second argument is true, else those of a curl run). With
// VORN_BENCH_BASELINE naming another vorn program (an older build), each round also runs it and
// this build from the shell as curl is run, for before and after figures of the same run.
template <class Script>
void compare(benchmark::State& state, const std::vector<std::string>& vorn_args,
             const std::string& path, Script script) {
  testing::FakeDaemon daemon;
  std::vector<double> vorn_ms;
  std::vector<double> curl_ms;
  std::vector<double> before_ms;
  std::vector<double> after_ms;
  const std::string curl =
      fmt::format("curl -s --unix-socket {} -o /dev/null http://localhost{}", daemon.path(), path);
  const char* const baseline = std::getenv("VORN_BENCH_BASELINE");
  std::string args;
  for (const auto& arg : vorn_args) args += " " + arg;
  const auto shell_vorn = [&](const std::string& program) {
    return fmt::format("DOCKER_HOST={} {}{} > /dev/null", daemon.url(), program, args);
  };
  for (auto _ : state) {
    for (int i = 0, n = runs(); i < n; ++i) {
      if (baseline != nullptr) {
        for (const auto& [program, times] : {std::pair{std::string(baseline), &before_ms},
                                             std::pair{std::string(VORN_BINARY), &after_ms}}) {
          script(daemon, true);
          const auto ms = timed_command(state, shell_vorn(program));
          if (!ms) return;
          times->push_back(*ms);
        }
      }
      script(daemon, true);
      auto start = Clock::now();
      const auto result =
          testing::run_vorn(vorn_args, daemon.url(), testing::StdoutTo::File, "/dev/null");
      vorn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (result.status != 0) {
        state.SkipWithError(result.err.c_str());
        return;
      }
      script(daemon, false);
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
  if (baseline != nullptr) {
    state.counters["before_ms"] = median(before_ms);
    state.counters["after_ms"] = median(after_ms);
    state.counters["before_ratio"] = median(before_ms) / median(curl_ms);
    state.counters["after_ratio"] = median(after_ms) / median(curl_ms);
  }
}

void BM_ServiceLs5000(benchmark::State& state) {
  const std::string services = many_services(5000);
  compare(state, {"service", "ls"}, "/services?status=true",
          [&](testing::FakeDaemon& d, bool) { d.push(testing::reply(200, services)); });
}
BENCHMARK(BM_ServiceLs5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The curl side fetches only the task list; vorn also fetches the node list, as it must.
void service_ps(benchmark::State& state, const std::string& tasks, const std::string& nodes) {
  compare(state, {"service", "ps", "web"}, "/tasks", [&](testing::FakeDaemon& d, bool vorn) {
    d.push(testing::reply(200, tasks));
    if (vorn) d.push(testing::reply(200, nodes));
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
          [&](testing::FakeDaemon& d, bool) { d.push(testing::reply(200, services)); });
}
BENCHMARK(BM_ServiceLs5000Vornd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServicePs20000Vornd(benchmark::State& state) {
  const std::string tasks = vorn::cli::bench::vornd_tasks(20000);
  state.counters["answer_kb"] = static_cast<double>(tasks.size()) / 1024;
  service_ps(state, tasks, vorn::cli::bench::vornd_nodes());
}
BENCHMARK(BM_ServicePs20000Vornd)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
