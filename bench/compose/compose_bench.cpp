// Reading a generated 200-service compose file (anchors, merges, every supported key) into the
// compose records, beside python3-yaml's `yaml.load(..., Loader=yaml.CSafeLoader)` of the same
// bytes, timed inside Python in the same run. The counter `ratio` is vorn's time over Python's
// (the goal is at most 0.5). The same bytes read and planned into networks, volumes and service
// specifications are set beside the same Python load (the goal is at most 0.6: planning adds at
// most a fifth to reading). Files of the shapes that once grew with the square of their size
// (long lines, many nodes) are read beside the same Python load (the goal is at most 2).
//
//   bench-compose [benchmark flags]   the benchmarks
//   bench-compose --parse FILE        reads FILE and prints its record counts or the error text
//   bench-compose --plan FILE         plans FILE as `vorn compose -f FILE config` does and prints
//                                     the config document or the refusal
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "generated_file.hpp"
#include "vorn-base/error.hpp"
#include "vorn-cli/compose/locate.hpp"
#include "vorn-cli/compose/plan.hpp"
#include "vorn-cli/output.hpp"

namespace {

using vorn::cli::bench::generated_file;
using vorn::cli::compose::ComposeFile;

const std::string& bench_text() {
  static const std::string text = generated_file(false);
  return text;
}

// Seconds per load of `text` by python3-yaml's libyaml loader, timed inside Python over at least
// `runs` loads and a second (after one untimed load when `runs` is above 1); 0 when Python or
// the module is missing.
double python_seconds_of(const std::string& text, int runs) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vorn-bench-compose-" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(path, std::ios::binary) << text;
  const std::string cmd =
      "python3 -c 'import sys, time, yaml\n"
      "data = open(sys.argv[1], \"rb\").read()\n"
      "if " +
      std::to_string(runs) +
      " > 1: yaml.load(data, Loader=yaml.CSafeLoader)\n"
      "n = 0\nstart = time.perf_counter()\n"
      "while n < " +
      std::to_string(runs) +
      " or time.perf_counter() - start < 1.0:\n"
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
}

double python_seconds() {
  static const double seconds = python_seconds_of(bench_text(), 20);
  return seconds;
}

// Bytes per second, seconds per run, Python's seconds per load and the ratio of the two.
void report_beside_python(benchmark::State& state, std::size_t bytes, double python) {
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
  report_beside_python(state, text.size(), python_seconds());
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
  report_beside_python(state, text.size(), python_seconds());
}
BENCHMARK(BM_ComposeParsePlan)->Unit(benchmark::kMillisecond);

// Shapes that made reading grow with the square of the input: one long line (scalars among
// megabytes of blanks; a million scalars, refused by the node limit), many services, and big
// mappings. Each is read beside Python's load of the same bytes (the goal is at most 2).
struct Shape {
  const char* name;
  std::string (*make)();
};

std::string flow_scalars_among_blanks() {
  std::string y = "x-long: [";
  const std::string blanks(200, ' ');
  for (int i = 0; i < 20'000; ++i) y += "v" + std::to_string(i) + blanks + ",";
  return y + "end]\nservices: {}\n";
}

std::string a_million_scalars_on_one_line() {
  std::string y = "x-wide: [";
  for (int i = 0; i < 1'000'000; ++i) y += "1,";
  return y + "1]\nservices: {}\n";
}

// 3,200 plain services of about 800 bytes and 70 nodes each (no anchors, so the node limit
// leaves the whole file to read).
std::string many_services() {
  std::string y = "services:\n";
  for (int i = 0; i < 3200; ++i) {
    const std::string n = std::to_string(i);
    y += "  svc" + n + ":\n    image: registry.example.com/team/svc" + n + ":1." + n +
         "\n    command: [serve, --port, \"80" + n + "\", --name, svc" + n +
         "]\n    environment:\n      NAME: svc" + n + "\n      INDEX: \"" + n +
         "\"\n      DEBUG: \"false\"\n      REGION: eu-west-1\n    ports:\n      - \"" +
         std::to_string(10000 + i) + ":80\"\n    volumes:\n      - data" + n +
         ":/var/db\n    labels:\n      com.example.team: platform\n      com.example.service: svc" +
         n + "\n      com.example.description: \"service number " + n +
         " of the benchmark stack, with a longer text\"\n    deploy:\n      replicas: 2\n"
         "      resources: {limits: {cpus: \"0.5\", memory: 256M}}\n"
         "      restart_policy: {condition: on-failure, delay: 5s, max_attempts: 3}\n"
         "    healthcheck:\n      test: [CMD, /bin/check, --quick]\n      interval: 10s\n"
         "    stop_grace_period: 10s\n"
         "    networks: [front, back]\n";
  }
  y += "networks:\n  front: {driver: overlay}\n  back: {driver: overlay}\nvolumes:\n";
  for (int i = 0; i < 3200; ++i) y += "  data" + std::to_string(i) + ":\n";
  return y;
}

template <int Keys>
std::string big_mapping() {
  std::string y = "x-map:\n";
  for (int i = 0; i < Keys; ++i)
    y += "  key" + std::to_string(i) + ": value" + std::to_string(i) + "\n";
  return y + "services: {}\n";
}

const Shape kShapes[] = {
    {"flow_scalars_among_4MB_of_blanks", flow_scalars_among_blanks},
    {"1000001_scalars_on_one_line", a_million_scalars_on_one_line},
    {"3200_services", many_services},
    {"mapping_of_20k_keys", big_mapping<20'000>},
    {"mapping_of_40k_keys", big_mapping<40'000>},
    {"mapping_of_80k_keys", big_mapping<80'000>},
};

void BM_ComposeShape(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  state.SetLabel(shape.name);
  const std::string text = shape.make();
  const double python = python_seconds_of(text, 1);
  bool refused = false;
  for (auto _ : state) {
    try {
      ComposeFile f = vorn::cli::compose::plan::parse(text, "bench.yaml");
      benchmark::DoNotOptimize(f);
    } catch (const vorn::Error&) {
      refused = true;
    }
  }
  state.counters["refused"] = refused ? 1 : 0;
  report_beside_python(state, text.size(), python);
}
BENCHMARK(BM_ComposeShape)
    ->DenseRange(0, static_cast<int>(std::size(kShapes)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

int plan_one(const char* file) {
  namespace cc = vorn::cli::cmd::compose;
  vorn::cli::Streams streams = vorn::cli::Streams::stdio();
  try {
    const cc::Surroundings around = cc::Surroundings::of_process();
    const cc::Located located =
        cc::locate(std::string(file), std::nullopt, std::nullopt, streams, around);
    const auto planned = cc::planned(located, around, false);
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
