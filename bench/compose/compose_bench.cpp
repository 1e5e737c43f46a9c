// Reading a generated 200-service compose file (anchors, merges, every supported key) into the
// compose records, beside python3-yaml's `yaml.load(..., Loader=yaml.CSafeLoader)` of the same
// bytes, timed inside Python in the same run. The counter `ratio` is vorn's time over Python's
// (the goal is at most 0.5). The same bytes read and planned into networks, volumes and service
// specifications are set beside the same Python load (the goal is at most 0.6: planning adds at
// most a fifth to reading).
//
//   bench-compose [benchmark flags]   the benchmarks
//   bench-compose --parse FILE        reads FILE and prints its record counts or the error text
//   bench-compose --plan FILE         plans FILE as `vorn compose -f FILE config` does and prints
//                                     the config document or the refusal
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "generated_file.hpp"
#include "vorn-base/error.hpp"
#include "vorn-cli/compose_locate.hpp"
#include "vorn-cli/compose_plan.hpp"
#include "vorn-cli/output.hpp"

namespace {

using vorn::cli::bench::generated_file;
using vorn::cli::compose::ComposeFile;

const std::string& bench_text() {
  static const std::string text = generated_file(false);
  return text;
}

// Seconds per load of the same bytes by python3-yaml's libyaml loader, timed inside Python;
// 0 when Python or the module is missing.
double python_seconds() {
  static const double seconds = [] {
    const auto path = std::filesystem::temp_directory_path() / "vorn-bench-compose.yaml";
    std::ofstream(path, std::ios::binary) << bench_text();
    const std::string cmd =
        "python3 -c 'import sys, time, yaml\n"
        "data = open(sys.argv[1], \"rb\").read()\n"
        "yaml.load(data, Loader=yaml.CSafeLoader)\n"
        "n = 0\nstart = time.perf_counter()\n"
        "while n < 20 or time.perf_counter() - start < 1.0:\n"
        "    yaml.load(data, Loader=yaml.CSafeLoader); n += 1\n"
        "print((time.perf_counter() - start) / n)' " +
        path.string();
    double s = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      if (std::fscanf(p, "%lf", &s) != 1) s = 0;
      pclose(p);
    }
    std::filesystem::remove(path);
    return s;
  }();
  return seconds;
}

// Bytes per second, seconds per run, Python's seconds per load and the ratio of the two.
void report_beside_python(benchmark::State& state, std::size_t bytes) {
  const double python = python_seconds();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["python_s"] = python;
  state.counters["vorn_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (python > 0) {
    state.counters["ratio"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * python,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

void BM_ComposeParse(benchmark::State& state) {
  const std::string& text = bench_text();
  // Python runs before the timed loop.
  python_seconds();
  for (auto _ : state) {
    ComposeFile f = vorn::cli::compose::plan::parse(text, "bench.yaml");
    benchmark::DoNotOptimize(f);
  }
  report_beside_python(state, text.size());
}
BENCHMARK(BM_ComposeParse)->Unit(benchmark::kMillisecond);

// Planning reads the services' env_file from memory, and no variable is set: the timing is the
// mapping's own, not the file system's.
vorn::cli::compose::plan::PlanInput bench_plan_input() {
  vorn::cli::compose::plan::PlanInput input;
  input.file = "bench.yaml";
  input.project_dir = "/bench";
  input.project = "bench";
  input.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  input.read_file = [](const std::filesystem::path& path) -> std::string {
    if (path.filename() == "common.env") return "LOG_LEVEL=info\nREGION=eu-1\n";
    throw vorn::Error::format("No such file or directory: {}", path.string());
  };
  return input;
}

void BM_ComposeParsePlan(benchmark::State& state) {
  const std::string& text = bench_text();
  python_seconds();
  const auto input = bench_plan_input();
  try {
    const auto once =
        vorn::cli::compose::plan::plan(vorn::cli::compose::plan::parse(text, "bench.yaml"), input);
    state.counters["services"] = static_cast<double>(once.services.size());
  } catch (const vorn::Error& e) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  for (auto _ : state) {
    auto planned =
        vorn::cli::compose::plan::plan(vorn::cli::compose::plan::parse(text, "bench.yaml"), input);
    benchmark::DoNotOptimize(planned);
  }
  report_beside_python(state, text.size());
}
BENCHMARK(BM_ComposeParsePlan)->Unit(benchmark::kMillisecond);

int plan_one(const char* file) {
  namespace cc = vorn::cli::cmd::compose;
  vorn::cli::Streams streams = vorn::cli::Streams::stdio();
  try {
    const cc::Surroundings around = cc::Surroundings::of_process();
    const cc::Located located =
        cc::locate(std::string(file), std::nullopt, std::nullopt, streams, around);
    const auto planned = cc::planned(located, around);
    for (const auto& w : planned.warnings) streams.warn(w);
    streams.out(vorn::cli::compose::plan::render_config(planned) + "\n");
    return 0;
  } catch (const vorn::Error& e) {
    streams.error(e.message());
    return 1;
  }
}

int parse_one(const char* file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << file << "\n";
    return 1;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  try {
    const ComposeFile f = vorn::cli::compose::plan::parse(buf.str(), file);
    std::cout << "services " << f.services.size() << "\nnetworks " << f.networks.size()
              << "\nvolumes " << f.volumes.size() << "\nsecrets " << f.secrets.size()
              << "\nconfigs " << f.configs.size() << "\nrest " << f.rest.size() << "\n";
    return 0;
  } catch (const vorn::Error& e) {
    std::cout << e.message() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--parse") return parse_one(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--plan") return plan_one(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
