// The registry client against a local docker-registry, each beside curl in the same run:
//   - get_blob of a 256 MiB blob (streamed, hashed, synced, renamed) against `curl -s -o` of the
//     same URL into the same file system;
//   - 1,000 get_manifest calls on one client against one curl run fetching the same 1,000 URLs
//     over one connection.
// The counter "ratio" is vorn's rate over curl's (goals: 0.85 for the blob, 0.8 for manifests).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/client.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/oci_fixture.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlobBytes = 256u << 20;
constexpr int kManifests = 1000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_or_fail(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct RegistrySetup {
  RegistrySetup() {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    // The zstd layer holds the incompressible bytes: its blob is the large one.
    layout = testing::build_busybox_layout(dir.path() / "layout", kBlobBytes);
    testing::copy_layout_to(layout, "bsd", registry.host() + "/b/big:1");
    big = Digest::sha256_of(std::string_view(layout.freebsd_layers[1]));
    big_size = layout.freebsd_layers[1].size();
    layout.freebsd_layers.clear();  // the bytes are in the registry now
    client = RegistryClient::for_reference(rt.executor(),
                                           ImageReference::parse(registry.host() + "/b/big:1"), {});
  }
  std::string url(std::string_view tail) const {
    return fmt::format("http://{}/v2/b/big/{}", registry.host(), tail);
  }

  testing::ScratchDir dir{"vorn-bench-registry", fs::current_path()};
  testing::DockerRegistry registry;
  testing::BusyboxLayout layout;
  Digest big = Digest::of_empty();
  std::size_t big_size = 0;
  // Two workers, the fewest the daemon or the CLI runs on a two-core machine: the transfer's
  // socket work and the hashing of the chunk before need not take turns on one thread.
  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<RegistryClient> client;
};

RegistrySetup& setup() {
  static RegistrySetup s;
  return s;
}

void BM_GetBlobBesideCurl(benchmark::State& state) {
  RegistrySetup& s = setup();
  double vorn = 0;
  double curl = 0;
  for (auto _ : state) {
    const fs::path target = s.dir.path() / "vorn-blob";
    const auto start = Clock::now();
    vorn::testing::run_on(s.rt,
                          s.client->get_blob(s.big, s.big_size, s.dir.path() / "part", target));
    const double took = seconds_since(start);
    vorn += took;
    state.SetIterationTime(took);
    fs::remove(target);
    const fs::path curled = s.dir.path() / "curl-blob";
    const auto curl_start = Clock::now();
    run_or_fail(
        fmt::format("curl -s -o '{}' '{}'", curled.string(), s.url("blobs/" + s.big.text())));
    curl += seconds_since(curl_start);
    if (fs::file_size(curled) != s.big_size) throw std::runtime_error("curl fetched a short blob");
    fs::remove(curled);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.big_size));
  state.counters["ratio"] = curl / vorn;
  state.counters["curl_MiB_s"] =
      static_cast<double>(state.iterations() * s.big_size) / curl / (1 << 20);
}
BENCHMARK(BM_GetBlobBesideCurl)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ManifestsBesideCurl(benchmark::State& state) {
  RegistrySetup& s = setup();
  const fs::path config = s.dir.path() / "curl-manifests.conf";
  std::string lines;
  for (int i = 0; i < kManifests; ++i) {
    lines += fmt::format("url = \"{}\"\noutput = \"/dev/null\"\n", s.url("manifests/1"));
  }
  testing::put_file(config, lines);
  double vorn = 0;
  double curl = 0;
  for (auto _ : state) {
    auto fetch_all = [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kManifests; ++i) (void)co_await s.client->get_manifest("1");
    };
    const auto start = Clock::now();
    vorn::testing::run_on(s.rt, fetch_all());
    const double took = seconds_since(start);
    vorn += took;
    state.SetIterationTime(took);
    const auto curl_start = Clock::now();
    run_or_fail(
        fmt::format("curl -s -H 'Accept: {}' --config '{}'", kManifestAccept, config.string()));
    curl += seconds_since(curl_start);
  }
  state.SetItemsProcessed(state.iterations() * kManifests);
  state.counters["ratio"] = curl / vorn;
  state.counters["curl_per_s"] = state.iterations() * kManifests / curl;
}
BENCHMARK(BM_ManifestsBesideCurl)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::image
