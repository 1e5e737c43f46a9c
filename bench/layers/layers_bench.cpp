// The cost of layer datasets beside plain extraction, on the zfs stand-in.
//
// A four-layer image of 100 MB (25 MB of files per layer, gzip blobs; the upper layers replace
// and white out some files of the lower ones) is generated once per run. `apply_image` makes the
// four layer datasets (create, clone of the parent's @final, unpack, snapshot) and is measured
// beside GNU `tar -xzf` of the same four blobs into one directory of the same file system. Then
// eight applies of the image run at once against one store: each layer is unpacked once and the
// seven others adopt it, so the eight should cost little more than one (goal: at most 1.2).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-storage/chain.hpp"
#include "vorn-storage/layers.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::storage::LayerSource;
using vorn::storage::LayerStore;

constexpr int kLayers = 4;
constexpr std::uint64_t kLayerBytes = 25'000'000;
constexpr int kConcurrent = 8;

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

vorn::CommandOutput sim_tool(const std::string& program, std::vector<std::string> args) {
  auto out = vorn::SystemRunner().run_sync(vorn::CommandSpec(program, std::move(args)));
  if (!out.success()) throw std::runtime_error(program + " failed: " + out.err);
  return out;
}

// Files of 2 KiB to 1 MiB, every other one of text-like words, the rest random bytes.
void fill_layer(const fs::path& dir, int layer) {
  std::mt19937_64 random(static_cast<std::uint64_t>(layer) + 7);
  static const std::size_t kSizes[] = {2 << 10, 16 << 10, 100 << 10, 1 << 20};
  std::uint64_t total = 0;
  std::string data;
  for (int i = 0; total < kLayerBytes; ++i) {
    const std::size_t size = kSizes[i % 4];
    data.clear();
    if (i % 2 == 0) {
      while (data.size() < size) data += "image layer dataset clone snapshot ";
      data.resize(size);
    } else {
      data.resize(size);
      for (auto& c : data) c = static_cast<char>(random());
    }
    // Names repeat across layers, so upper layers replace files of the lower ones.
    const fs::path sub = dir / ("d" + std::to_string(i % 16));
    fs::create_directories(sub);
    std::ofstream(sub / ("f" + std::to_string(i) + "-" + std::to_string(i % 3 == 0 ? 0 : layer)),
                  std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    total += size;
  }
  if (layer > 0) std::ofstream(dir / "d1" / ".wh.f1-0");  // a whiteout of a lower file
}

class Stand {
 public:
  static Stand& get() {
    static Stand stand;
    return stand;
  }
  const std::vector<LayerSource>& image() const { return image_; }
  const std::vector<std::string>& chains() const { return chains_; }
  const fs::path& root() const { return root_; }
  std::uint64_t bytes() const { return bytes_; }
  vorn::Runtime& runtime() { return runtime_; }

  // A fresh layers root for one measurement: nothing of an earlier one can be adopted.
  std::string fresh_layers_root() {
    const std::string root = "zroot/vorn/layers" + std::to_string(++roots_);
    sim_tool(zfs_, {"create", root});
    return root;
  }
  // Destroys a root's layer datasets, children first, then the root.
  void drop_layers_root(const std::string& root) {
    for (auto it = chains_.rbegin(); it != chains_.rend(); ++it) {
      sim_tool(zfs_, {"destroy", "-r", root + "/" + *it});
    }
    sim_tool(zfs_, {"destroy", "-r", root});
    ::sync();
  }

  ~Stand() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  Stand() : runtime_(vorn::Runtime::Options{2, 0}) {
    root_ = fs::temp_directory_path() / ("vorn-bench-layers-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::setenv(vorn::platform::kHostsimRootEnv, (root_ / "sim").c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, VORN_BENCH_TOOL_PREFIX, 1);
    sim_tool(VORN_BENCH_HOSTSIM_BIN, {"ctl", "init"});
    sim_tool(zfs_, {"create", "zroot/vorn"});
    std::fprintf(stderr, "generating a %d-layer image under %s\n", kLayers, root_.c_str());
    std::vector<std::string> diff_ids;
    for (int layer = 0; layer < kLayers; ++layer) {
      const fs::path source = root_ / ("src" + std::to_string(layer));
      fill_layer(source, layer);
      const fs::path plain = root_ / ("layer" + std::to_string(layer) + ".tar");
      sh("tar -cf " + plain.string() + " -C " + source.string() + " .");
      sh("gzip -6 -c " + plain.string() + " > " + plain.string() + ".gz");
      fs::remove_all(source);
      bytes_ += fs::file_size(plain);
      vorn::storage::Sha256 sha;
      std::ifstream in(plain, std::ios::binary);
      std::vector<char> buffer(1 << 20);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
      }
      diff_ids.push_back("sha256:" + sha.finish_hex());
      image_.push_back(LayerSource{diff_ids.back(), plain.string() + ".gz",
                                   vorn::storage::LayerCompression::gzip});
      fs::remove(plain);
    }
    const auto chains = vorn::storage::chains_of(diff_ids);
    for (const auto& chain : chains.value()) {
      chains_.push_back(chain.hex());
    }
  }

  fs::path root_;
  std::string zfs_ = std::string(VORN_BENCH_TOOL_PREFIX) + "/sbin/zfs";
  std::vector<LayerSource> image_;
  std::vector<std::string> chains_;
  std::uint64_t bytes_ = 0;
  int roots_ = 0;
  vorn::Runtime runtime_;
};

std::map<std::string, double> g_best_seconds;

void note(const std::string& name, double seconds) {
  auto [it, inserted] = g_best_seconds.try_emplace(name, seconds);
  if (!inserted && seconds < it->second) it->second = seconds;
}

boost::asio::awaitable<std::string> top_chain_hex(const LayerStore& store,
                                                  std::vector<LayerSource> image) {
  co_return (co_await store.apply_image(std::move(image))).hex();
}

// Runs `applies` applies of the image at once against one store over a fresh layers root.
double apply_concurrently(int applies) {
  Stand& stand = Stand::get();
  const std::string root = stand.fresh_layers_root();
  const LayerStore store(vorn::storage::Zfs::system(), root);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < applies; ++i) {
    done.push_back(boost::asio::co_spawn(
        stand.runtime().executor(), top_chain_hex(store, stand.image()), boost::asio::use_future));
  }
  for (auto& future : done) {
    if (future.get() != stand.chains().back()) throw std::runtime_error("wrong top chain");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stand.drop_layers_root(root);
  return seconds;
}

void finish(benchmark::State& state, double total) {
  const auto bytes = static_cast<double>(Stand::get().bytes());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB/s"] =
      benchmark::Counter(bytes * static_cast<double>(state.iterations()) / total / 1e6);
}

void BM_ApplyImage(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const double seconds = apply_concurrently(1);
    state.SetIterationTime(seconds);
    total += seconds;
    note("apply", seconds);
  }
  finish(state, total);
}

void BM_TarXzfFourBlobs(benchmark::State& state) {
  Stand& stand = Stand::get();
  double total = 0;
  for (auto _ : state) {
    const fs::path target = stand.root() / "sim" / "tar-target";
    fs::remove_all(target);
    fs::create_directories(target);
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& layer : stand.image()) {
      sh("tar -xzf " + layer.blob.string() + " -C " + target.string());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    note("tar", seconds);
    fs::remove_all(target);
  }
  finish(state, total);
}

void BM_EightConcurrentApplies(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const double seconds = apply_concurrently(kConcurrent);
    state.SetIterationTime(seconds);
    total += seconds;
    note("eight", seconds);
  }
  finish(state, total);
}

BENCHMARK(BM_ApplyImage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarXzfFourBlobs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightConcurrentApplies)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void print_ratios() {
  const auto best = [](const char* name) {
    const auto it = g_best_seconds.find(name);
    return it == g_best_seconds.end() ? 0.0 : it->second;
  };
  const double apply = best("apply");
  const double tar = best("tar");
  const double eight = best("eight");
  if (apply > 0 && tar > 0) {
    std::printf("\napply_image %.0f ms, tar -xzf %.0f ms: datasets cost %.2fx of tar\n",
                apply * 1e3, tar * 1e3, apply / tar);
  }
  if (apply > 0 && eight > 0) {
    std::printf("eight concurrent applies %.0f ms: %.2fx of one apply (goal <= 1.2)\n", eight * 1e3,
                eight / apply);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
