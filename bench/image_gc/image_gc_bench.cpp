// The image prune's phases. Content: a store of 200 images and 10,000 content files no record
// reaches (1 KiB to 1 MiB, about 1.9 GB, and as much again for the copy), collected by
// `collect_content` through the image store's own seam, beside `find DIR -type f -delete` on an
// identical copy made in the same run (files/s and MB/s of each). Layers: 500 unclaimed layer
// datasets on the zfs stand-in destroyed by `collect_layers`, its time beyond the 1.5 s between its
// readings beside two plain runs of the two `zfs list` commands each reading issues.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vorn-backend/prune_images.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/manifest.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-storage/layers.hpp"
#include "vorn-storage/node_storage.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
namespace prune = vorn::backend::image_prune;

constexpr int kImages = 200;
constexpr int kLooseFiles = 10'000;
constexpr int kLayers = 500;
// Root of the tool tree: BM_LayerPhase runs zfs from the sbin directory below it and exports the
// same path through kToolPrefixEnv, so both must keep naming one place.
const std::string kPrefix = VORN_BENCH_TOOL_PREFIX;

// Throws on a failed command, so a broken set-up step or a failed find ends the run instead of
// leaving a time for work that was not done.
vorn::CommandOutput run_tool(const std::string& program, std::vector<std::string> args) {
  auto out = vorn::SystemRunner().run_sync(vorn::CommandSpec(program, std::move(args)));
  if (!out.success()) throw std::runtime_error(program + " failed: " + out.err);
  return out;
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Gives the text() form, which store_image writes into the JSON and also hands back to
// Digest::from_str. The loose files and layer datasets are named by hex() instead.
std::string hex_digest(const std::string& bytes) {
  return vorn::image::Digest::sha256_of(std::string_view(bytes)).text();
}

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// step finds the whole file.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Both benchmarks run in one process and so use the same path; removal at the end of the first
// lets the second start empty. Declare it before the runtime and the store, so that it is
// destroyed after them. The error_code overload keeps a failed removal from throwing out of the
// destructor.
struct Scratch {
  fs::path root = fs::temp_directory_path() / ("vorn-bench-prune-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(root); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// One small image: a layer blob, its configuration and manifest, and the record naming it.
void store_image(vorn::Runtime& rt, vorn::image::ImageStore& store, int n) {
  // The number makes each blob, and so each digest, distinct. Image 7 gets 16 characters of text
  // and 1,024 of filler, 1,040 bytes in all.
  const std::string layer = "layer of image " + std::to_string(n) + std::string(1024, 'l');
  // The diff ID is the hash of a made-up string: the blob is plain text, and nothing in this
  // benchmark unpacks it.
  const std::string config =
      R"({"architecture":"amd64","os":"freebsd","rootfs":{"type":"layers","diff_ids":[")" +
      hex_digest("diff " + std::to_string(n)) + R"("]}})";
  // The manifest quotes the digest and size of the configuration and the layer, so both strings
  // must be final before this point. Changing either one afterwards would break the chain from
  // record to content.
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      hex_digest(config) + R"(","size":)" + std::to_string(config.size()) +
      R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
      hex_digest(layer) + R"(","size":)" + std::to_string(layer.size()) + "}]}";
  const auto manifest_digest = vorn::image::Digest::from_str(hex_digest(manifest));
  // The content is written before the record that leads to it, so a recorded image has its files
  // from the start.
  write_bytes(store.blob_path(vorn::image::Digest::from_str(hex_digest(layer))), layer);
  write_bytes(store.config_meta_path(vorn::image::Digest::from_str(hex_digest(config))), config);
  write_bytes(store.manifest_meta_path(manifest_digest), manifest);
  vorn::testing::run_on(
      rt, store.record_repository(
              "docker.io/bench/image" + std::to_string(n) + ":1",
              vorn::image::RepositoryEntry{std::nullopt, manifest_digest,
                                           vorn::image::Platform::make("freebsd", "amd64")}));
}

void BM_ContentCollection(benchmark::State& state) {
  Scratch scratch;
  vorn::Runtime rt(vorn::Runtime::Options{2, 2});
  auto store = vorn::testing::run_on(rt, vorn::image::ImageStore::open(scratch.root / "images"));
  for (int i = 0; i < kImages; ++i) store_image(rt, *store, i);
  // Only collect_content is called on this pruner, so it gets a null pointer where BM_LayerPhase
  // passes its layer datasets, and a callback that returns an empty list.
  const prune::ImagePrune pruner(
      []() -> boost::asio::awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>{};
      },
      store, nullptr, vorn::Clock::system());
  // The fixed seed gives the loose files the same names in every run.
  std::mt19937_64 random(11);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path copy = scratch.root / "copy";
    fs::create_directories(copy);
    std::uint64_t bytes = 0;
    std::string data;
    // Eleven files in a row sum to 2,047 KiB, about 186 KiB each on average, which is how 10,000
    // files come to about 1.9 GB.
    for (int i = 0; i < kLooseFiles; ++i) {
      // Sizes spread evenly over the powers of two from 1 KiB to 1 MiB.
      data.assign(std::size_t{1024} << (i % 11), static_cast<char>('a' + i % 26));
      // The name is the hash of a random number, not of the data. It has the form of a blob name,
      // yet no manifest stored above mentions it.
      const std::string name = std::string(
          vorn::image::Digest::sha256_of(std::string_view(std::to_string(random()))).hex());
      write_bytes(store->root() / "blobs" / "sha256" / name, data);
      write_bytes(copy / name, data);
      bytes += data.size();
    }
    ::sync();
    // The library's timer covers both the collection and the find, so the time it prints for the
    // benchmark is their sum. The separate times are in the counters only.
    state.ResumeTiming();
    vorn::api::PrunedImages report;
    const auto start = Steady::now();
    vorn::testing::run_on(rt, pruner.collect_content(report));
    const double collect_s = seconds_since(start);
    const auto find_start = Steady::now();
    run_tool("/usr/bin/find", {copy.string(), "-type", "f", "-delete"});
    const double find_s = seconds_since(find_start);
    // The count must match exactly: fewer entries mean loose files survived, more mean that
    // content of the 200 recorded images was taken too.
    if (report.entries.size() != kLooseFiles) {
      state.SkipWithError("the collection did not delete every loose file");
      return;
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    state.counters["collect_files_per_s"] = kLooseFiles / collect_s;
    state.counters["collect_mb_per_s"] = mb / collect_s;
    state.counters["find_files_per_s"] = kLooseFiles / find_s;
    state.counters["find_mb_per_s"] = mb / find_s;
    // Above 1, the collection was slower than find.
    state.counters["collect_over_find"] = collect_s / find_s;
  }
}
// One pass writes about 3.8 GB with the timer paused. Without a fixed count the library would
// choose how often to repeat that.
BENCHMARK(BM_ContentCollection)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LayerPhase(benchmark::State& state) {
  Scratch scratch;
  ::setenv(vorn::platform::kHostsimRootEnv, (scratch.root / "sim").c_str(), 1);
  ::setenv(vorn::platform::kToolPrefixEnv, kPrefix.c_str(), 1);
  run_tool(VORN_BENCH_HOSTSIM_BIN, {"ctl", "init"});
  const std::string zfs = kPrefix + "/sbin/zfs";
  // A dataset's parent must exist before it, so zroot/vorn is created ahead of zroot/vorn/layers.
  // The mountpoint places their files under the scratch directory.
  run_tool(zfs, {"create", "-o", "mountpoint=" + (scratch.root / "vorn").string(), "zroot/vorn"});
  run_tool(zfs, {"create", "zroot/vorn/layers"});
  // Each tool run holds a blocking thread while it lasts; the daemon's pool has many more than
  // the destroys the phase runs at once.
  vorn::Runtime rt(vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 16});
  // No image is ever stored here, so no record can claim one of the layers created below.
  auto store = vorn::testing::run_on(rt, vorn::image::ImageStore::open(scratch.root / "images"));
  auto layers = std::make_shared<const vorn::storage::LayerStore>(vorn::storage::Zfs::system(),
                                                                  "zroot/vorn/layers");
  const prune::ImagePrune pruner(
      []() -> boost::asio::awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>{};
      },
      store,
      std::make_shared<const vorn::storage::ZfsLayerDatasets>(layers, vorn::storage::Zfs::system(),
                                                              "zroot/vorn"),
      vorn::Clock::system());
  for (auto _ : state) {
    state.PauseTiming();
    // Each layer is a dataset of its own with a @final snapshot, not a clone of another, so none
    // has to be destroyed before another.
    for (int i = 0; i < kLayers; ++i) {
      const std::string chain = std::string(
          vorn::image::Digest::sha256_of(std::string_view("layer " + std::to_string(i))).hex());
      run_tool(zfs, {"create", "zroot/vorn/layers/" + chain});
      run_tool(zfs, {"snapshot", "zroot/vorn/layers/" + chain + "@final"});
    }
    // Timed while all 500 layers still exist. After the phase the same commands would list almost
    // nothing and the comparison would be void.
    const auto tools_start = Steady::now();
    for (int reading = 0; reading < 2; ++reading) {
      run_tool(zfs, vorn::storage::args_list_space("zroot/vorn/layers"));
      run_tool(zfs, vorn::storage::args_list_with_origin("zroot/vorn"));
    }
    const double tools_s = seconds_since(tools_start);
    state.ResumeTiming();
    vorn::api::PrunedImages report;
    const auto start = Steady::now();
    // With a wait of 1.5 s, a phase of 2.3 s counts as 0.8 s. That remainder still includes the
    // destroys, not only the two readings.
    vorn::testing::run_on(rt, pruner.collect_layers(report));
    const double beyond_wait_s =
        seconds_since(start) - std::chrono::duration<double>(prune::kSecondReadingAfter).count();
    if (report.entries.size() != kLayers) {
      state.SkipWithError("the layer phase did not destroy every unclaimed layer");
      return;
    }
    state.counters["layer_phase_beyond_wait_ms"] = beyond_wait_s * 1e3;
    state.counters["two_readings_of_zfs_list_ms"] = tools_s * 1e3;
    state.counters["phase_over_tools"] = beyond_wait_s / tools_s;
  }
  // Called without run_tool, so a failed reset does not throw after the counters are already set.
  vorn::SystemRunner().run_sync(vorn::CommandSpec(VORN_BENCH_HOSTSIM_BIN, {"ctl", "reset"}));
}
BENCHMARK(BM_LayerPhase)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
