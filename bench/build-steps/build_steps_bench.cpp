// Image builder steps beside the host tools that do the same work.
//
// One tree is generated per run: 100,000 entries for the walk (directories of 100 small files),
// and 200 MB of files for the hash and the copy (20,000 files of 4 KiB, then 10 MB files).
//   walk          vorn::build::walk            find -printf '%m %U %G %s %T@ %l\n' (same lstats)
//   source_hash   vorn::build::source_hash     find -type f -print0 | xargs -0 sha256sum
//   copy          the executor's COPY          cp -Rp
// Goals: walk within 1.2x of find; hash at least 0.9 of sha256sum's MB/s; copy within 1.2x of
// cp -Rp. The copies go to fresh directories on the same file system.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vorn-base/process/runner.hpp"
#include "vorn-build/confine.hpp"
#include "vorn-build/inventory.hpp"

namespace {

namespace fs = std::filesystem;

struct Trees {
  fs::path base;
  fs::path many;  // 100,000 entries
  fs::path data;  // 200 MB
  std::uint64_t data_bytes = 0;
};

void fill(const fs::path& p, std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed * 2654435761U + 1;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::ofstream(p, std::ios::binary) << bytes;
}

// The scratch tree, removed at exit.
fs::path scratch_base;

const Trees& trees() {
  static const Trees t = [] {
    Trees out;
    out.base = fs::temp_directory_path() / ("vorn-bench-build-steps-" + std::to_string(::getpid()));
    out.many = out.base / "many";
    out.data = out.base / "data";
    for (int d = 0; d < 1000; ++d) {
      const fs::path dir = out.many / std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 99; ++f) std::ofstream(dir / std::to_string(f)) << f;
    }
    for (int i = 0; i < 20000; ++i) {
      const fs::path dir = out.data / "small" / std::to_string(i / 500);
      if (i % 500 == 0) fs::create_directories(dir);
      fill(dir / std::to_string(i), 4096, static_cast<std::uint64_t>(i));
      out.data_bytes += 4096;
    }
    fs::create_directories(out.data / "big");
    for (int i = 0; out.data_bytes < 200ull << 20; ++i) {
      fill(out.data / "big" / std::to_string(i), 10 << 20, 100000u + static_cast<std::uint64_t>(i));
      out.data_bytes += 10 << 20;
    }
    // The registration comes before the static is complete, so the static is destroyed first:
    // the path to remove is kept apart.
    scratch_base = out.base;
    std::atexit([] { fs::remove_all(scratch_base); });
    return out;
  }();
  return t;
}

void sh(const std::string& command) {
  const auto out = vorn::SystemRunner().run_sync(vorn::CommandSpec("/bin/sh", {"-c", command}));
  if (!out.success()) std::fprintf(stderr, "%s failed: %s\n", command.c_str(), out.err.c_str());
}

void BM_WalkVorn(benchmark::State& state) {
  const auto& t = trees();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::build::walk(t.many.string()));
  state.counters["entries"] = 100000;
}
BENCHMARK(BM_WalkVorn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkFind(benchmark::State& state) {
  const auto& t = trees();
  for (auto _ : state) {
    sh("find " + t.many.string() + " -mindepth 1 -printf '%m %U %G %s %T@ %l\\n' > /dev/null");
  }
}
BENCHMARK(BM_WalkFind)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SourceHashVorn(benchmark::State& state) {
  const auto& t = trees();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::build::source_hash(t.data.string()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.data_bytes));
}
BENCHMARK(BM_SourceHashVorn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SourceHashSha256sum(benchmark::State& state) {
  const auto& t = trees();
  for (auto _ : state) {
    sh("find " + t.data.string() + " -type f -print0 | xargs -0 sha256sum > /dev/null");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.data_bytes));
}
BENCHMARK(BM_SourceHashSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyVorn(benchmark::State& state) {
  const auto& t = trees();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path into = t.base / "copy-vorn";
    fs::remove_all(into);
    fs::create_directories(into);
    const vorn::UniqueFd root = vorn::build::confine::open_root(into.string());
    state.ResumeTiming();
    vorn::build::confine::copy_contents(t.data.string(), root.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.data_bytes));
}
BENCHMARK(BM_CopyVorn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyCp(benchmark::State& state) {
  const auto& t = trees();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path into = t.base / "copy-cp";
    fs::remove_all(into);
    fs::create_directories(into);
    state.ResumeTiming();
    sh("cp -Rp " + t.data.string() + "/. " + into.string());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.data_bytes));
}
BENCHMARK(BM_CopyCp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
