// The image store's two whole-file paths, each beside its limit in the same run:
//   - ImageStore::read_images over 500 stored images (read the index, then per image the manifest
//     and the configuration, parse both, pair the layers) against reading the bytes of the same
//     1,000 files and nothing else;
//   - record_repository into an index of 1,000 entries (both locks, read, parse, insert, render,
//     write, rename) against write_meta_atomic of the same bytes.
// The counter "ratio" is the store operation's time over its limit's time.
#include <benchmark/benchmark.h>

#include <chrono>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kImages = 500;
constexpr int kIndexEntries = 1000;
constexpr int kLayersPerImage = 3;

struct StoreFixture {
  StoreFixture() { store = vorn::testing::run_on(rt, ImageStore::open(dir.path() / "images")); }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return vorn::testing::run_on(rt, std::move(work));
  }

  // An image whose manifest and configuration look like a small registry image's.
  RepositoryEntry store_image(int n) {
    std::string config = fmt::format(
        R"({{"architecture":"amd64","os":"freebsd","created":"2024-05-06T07:08:09Z",)"
        R"("config":{{"Env":["PATH=/usr/local/bin:/usr/bin:/bin","N={}"],"Cmd":["/bin/sh"],)"
        R"("WorkingDir":"/","ExposedPorts":{{"80/tcp":{{}}}},"Labels":{{"a":"b"}}}},)"
        R"("history":[{{"created_by":"build step"}}],"rootfs":{{"type":"layers","diff_ids":[)",
        n);
    std::string layers;
    for (int l = 0; l < kLayersPerImage; ++l) {
      config +=
          fmt::format("{}\"{}\"", l ? "," : "", Digest::sha256_of(fmt::format("d{}-{}", n, l)));
      layers += fmt::format(
          R"({}{{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"{}",)"
          R"("size":{}}})",
          l ? "," : "", Digest::sha256_of(fmt::format("l{}-{}", n, l)), 1000 + l);
    }
    config += "]}}";
    const Digest config_digest = Digest::sha256_of(config);
    const std::string manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
        R"("config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}",)"
        R"("size":{}}},"layers":[{}]}})",
        config_digest, config.size(), layers);
    const Digest manifest_digest = Digest::sha256_of(manifest);
    testing::put_file(store->config_meta_path(config_digest), config);
    testing::put_file(store->manifest_meta_path(manifest_digest), manifest);
    files.push_back(store->manifest_meta_path(manifest_digest));
    files.push_back(store->config_meta_path(config_digest));
    return RepositoryEntry{std::nullopt, manifest_digest, Platform::make("freebsd", "amd64")};
  }

  // Writes the index in one go (the set-up is not what is measured).
  void write_index(const RepositoriesFile& file) {
    testing::put_file(store->repositories_path(), render_repositories(file));
  }

  testing::ScratchDir dir;
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 2}};
  std::shared_ptr<ImageStore> store;
  std::vector<fs::path> files;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ListAgainstReadingItsFiles(benchmark::State& state) {
  StoreFixture f;
  RepositoriesFile index;
  for (int n = 0; n < kImages; ++n) {
    index.repositories.emplace(fmt::format("docker.io/library/image{}:1", n), f.store_image(n));
  }
  f.write_index(index);
  double listing = 0;
  double reading = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::vector<PulledImage> images = f.run(f.store->read_images());
    const double took = seconds_since(start);
    if (images.size() != static_cast<std::size_t>(kImages)) state.SkipWithError("images lost");
    listing += took;
    state.SetIterationTime(took);

    const auto read_start = Clock::now();
    std::size_t bytes = 0;
    for (const fs::path& p : f.files) bytes += testing::file_bytes(p).size();
    benchmark::DoNotOptimize(bytes);
    reading += seconds_since(read_start);
  }
  state.counters["list_ms"] = 1e3 * listing / static_cast<double>(state.iterations());
  state.counters["read_ms"] = 1e3 * reading / static_cast<double>(state.iterations());
  state.counters["ratio"] = listing / reading;
}
BENCHMARK(BM_ListAgainstReadingItsFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecordAgainstWritingTheSameBytes(benchmark::State& state) {
  StoreFixture f;
  RepositoriesFile index;
  const Platform platform = Platform::make("freebsd", "amd64");
  for (int n = 0; n < kIndexEntries; ++n) {
    index.repositories.emplace(fmt::format("docker.io/library/image{}:1", n),
                               RepositoryEntry{Digest::sha256_of(fmt::format("i{}", n)),
                                               Digest::sha256_of(fmt::format("m{}", n)), platform});
  }
  f.write_index(index);
  double recording = 0;
  double writing = 0;
  int round = 0;
  for (auto _ : state) {
    // Replacing an existing key keeps the index at its size.
    const std::string key = fmt::format("docker.io/library/image{}:1", round % kIndexEntries);
    RepositoryEntry entry{std::nullopt, Digest::sha256_of(fmt::format("r{}", round)), platform};
    ++round;
    index.repositories.insert_or_assign(key, entry);
    const auto start = Clock::now();
    f.run(f.store->record_repository(key, std::move(entry)));
    const double took = seconds_since(start);
    recording += took;
    state.SetIterationTime(took);

    std::string bytes = render_repositories(index);
    const auto write_start = Clock::now();
    f.run(f.store->write_meta_atomic(f.store->repositories_path(), std::move(bytes)));
    writing += seconds_since(write_start);
  }
  state.counters["record_us"] = 1e6 * recording / static_cast<double>(state.iterations());
  state.counters["write_us"] = 1e6 * writing / static_cast<double>(state.iterations());
  state.counters["ratio"] = recording / writing;
}
BENCHMARK(BM_RecordAgainstWritingTheSameBytes)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::image
