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

#include "vorn-base/error.hpp"
#include "vorn-cli/compose_locate.hpp"
#include "vorn-cli/compose_plan.hpp"
#include "vorn-cli/output.hpp"

namespace {

using vorn::cli::compose::ComposeFile;

// The shared settings of one group of ten services. Each group has its own anchors: the
// reader refuses more than ten alias uses per anchor, so one template cannot serve all 200.
std::string defaults_group(int g) {
  const std::string n = std::to_string(g);
  return "x-defaults-" + n + ": &defaults" + n +
         "\n"
         "  restart: on-failure\n"
         "  stop_grace_period: 10s\n"
         "  labels: {com.example.stack: bench}\n"
         "  healthcheck: &health" +
         n +
         "\n"
         "    test: [CMD, /bin/check, --quick]\n"
         "    interval: 10s\n"
         "    timeout: 2s\n"
         "    retries: 3\n"
         "    start_period: 5s\n"
         "  deploy: &deploy" +
         n +
         "\n"
         "    mode: replicated\n"
         "    replicas: 2\n"
         "    endpoint_mode: dnsrr\n"
         "    labels: [tier=app]\n"
         "    resources:\n"
         "      limits: {cpus: 0.50, memory: 256M}\n"
         "      reservations: {cpus: \"0.25\", memory: 64M}\n"
         "    placement:\n"
         "      constraints: [node.role == worker]\n"
         "      max_replicas_per_node: 1\n"
         "      preferences: [{spread: node.labels.zone}]\n"
         "    restart_policy: {condition: on-failure, delay: 5s, max_attempts: 3, window: 1m}\n"
         "    update_config: &update" +
         n +
         "\n"
         "      parallelism: 1\n"
         "      delay: 10s\n"
         "      failure_action: rollback\n"
         "      monitor: 30s\n"
         "      max_failure_ratio: 0.1\n"
         "      order: start-first\n"
         "    rollback_config: {<<: *update" +
         n + ", failure_action: pause}\n";
}

std::string generated_file() {
  std::string y = "version: \"3.8\"\nname: bench\n";
  for (int g = 0; g < 20; ++g) y += defaults_group(g);
  y += "services:\n";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    y += "  svc" + n + ":\n";
    const std::string g = std::to_string(i / 10);
    y += "    <<: *defaults" + g + "\n";
    y += "    image: registry.example.com/team/svc" + n + ":1." + n + "\n";
    y += "    command: [serve, --port, \"80" + n + "\", --name, svc" + n + "]\n";
    y += "    entrypoint: /usr/local/bin/entry\n";
    y += "    environment:\n      NAME: svc" + n + "\n      INDEX: " + n +
         "\n      DEBUG: false\n      RATIO: 0.5\n";
    y += "    env_file: [common.env]\n";
    y += "    ports:\n      - \"" + std::to_string(10000 + i) +
         ":80\"\n      - {target: 443, published: " + std::to_string(20000 + i) +
         ", protocol: tcp, mode: ingress}\n";
    y += "    volumes:\n      - data" + n + ":/var/db\n      - {type: volume, source: cache" + n +
         ", target: /cache, read_only: true}\n";
    y += "    secrets: [shared_key, {source: svc_key, target: /run/key, uid: \"0\", gid: 0, "
         "mode: 0400}]\n";
    y += "    configs: [shared_conf]\n";
    y += "    user: \"1000\"\n    working_dir: /srv\n    hostname: svc" + n +
         "\n    stop_signal: SIGTERM\n";
    y += "    networks:\n      front: {aliases: [svc" + n + "-alias]}\n      back:\n";
    y += "    depends_on:\n      svc" + std::to_string(i == 0 ? 199 : i - 1) +
         ": {condition: service_started, required: true}\n";
    y += "    healthcheck:\n      <<: *health" + g + "\n      disable: false\n";
    y += "    deploy:\n      <<: *deploy" + g + "\n      replicas: " + std::to_string(i % 5) + "\n";
  }
  y += "networks:\n  front:\n    driver: overlay\n    labels: {purpose: front}\n  back:\n"
       "    ipam:\n      driver: default\n      config: [{subnet: 10.9.0.0/16, gateway: "
       "10.9.0.1}]\n  outer: {external: {name: shared}, name: outer}\n";
  y += "volumes:\n";
  for (int i = 0; i < 200; ++i) {
    y += "  data" + std::to_string(i) + ":\n  cache" + std::to_string(i) +
         ": {driver: local, name: c" + std::to_string(i) + ", labels: [a=b]}\n";
  }
  y += "secrets:\n  shared_key: {external: true}\n  svc_key: {external: true, name: key}\n"
       "configs:\n  shared_conf: {external: {name: conf}}\n";
  return y;
}

const std::string& bench_text() {
  static const std::string text = generated_file();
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
