// Whole builds beside the physical floor of their work.
//
// The context holds 200 MB: 20,000 files of 4 KiB and ten 10 MB files. The Vornfile has two
// stages: the first copies the context and runs a shell that writes 50 MB, the second copies
// that output out of the first. Each build runs against a fresh image store.
//   cold   vorn::build::build with an empty cache  beside  cp -a of the trees plus
//          tar -cf - | gzip -6 of the changed ones           (goal: within 1.6x)
//   warm   the same build with the cache filled     beside  tar -xzf of the cached layers
//          (goal: within 1.3x; the cache blobs are not read again while their stamps hold)
//   pack   vorn::build::build_layer of the context  beside  tar -czf (level 6), in MB/s
//          (goal: at least 0.9 of tar's rate)
//   run3   a build of three RUN steps beside the same build with none, per step the difference
//          over three (goal: a RUN step's jail under 50 ms)
// Needs root: the RUN steps run in jails of the stage root (busybox-static is copied in), on the
// ocijail stand-in of the release tree with a state directory of the bench's own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-build/build.hpp"
#include "vorn-build/executor.hpp"
#include "vorn-build/inventory.hpp"
#include "vorn-build/layer.hpp"
#include "vorn-platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kContextBytes = 20000ull * 4096 + 10ull * (10 << 20);

struct Setup {
  fs::path base;
  fs::path context;
};

void noise(const fs::path& p, std::size_t size, std::uint64_t seed) {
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

void hostsim_root();

// The build steps' RUN jails need the stand-in's state directory, whichever benchmark runs first.
const Setup& setup() {
  hostsim_root();
  static const Setup s = [] {
    Setup out;
    out.base = fs::temp_directory_path() / ("vorn-bench-build-" + std::to_string(::getpid()));
    out.context = out.base / "context";
    for (int i = 0; i < 20000; ++i) {
      const fs::path dir = out.context / "files" / std::to_string(i / 500);
      if (i % 500 == 0) fs::create_directories(dir);
      noise(dir / std::to_string(i), 4096, static_cast<std::uint64_t>(i));
    }
    fs::create_directories(out.context / "big");
    for (int i = 0; i < 10; ++i) noise(out.context / "big" / std::to_string(i), 10 << 20, 7u + i);
    fs::create_directories(out.context / "bin");
    fs::copy_file("/bin/busybox", out.context / "bin/busybox");
    fs::create_symlink("busybox", out.context / "bin/sh");
    std::ofstream(out.context / "Vornfile")
        << "FROM scratch AS work\n"
           "COPY . /\n"
           "RUN /bin/busybox yes | /bin/busybox head -c 52428800 > /out.bin\n"
           "FROM scratch\n"
           "COPY --from=work /out.bin /out.bin\n";
    // The registration comes before the static is complete, so the static is destroyed first:
    // the path to remove is kept apart.
    scratch_base = out.base;
    std::atexit([] { fs::remove_all(scratch_base); });
    return out;
  }();
  return s;
}

void sh(const std::string& command) {
  const auto out = vorn::SystemRunner().run_sync(vorn::CommandSpec("/bin/sh", {"-c", command}));
  if (!out.success()) std::fprintf(stderr, "%s failed: %s\n", command.c_str(), out.err.c_str());
}

void build_once(const fs::path& store_dir, const fs::path& cache_dir) {
  const auto& s = setup();
  vorn::Runtime rt;
  std::ifstream in(s.context / "Vornfile");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto file = vorn::build::Vornfile::parse(text);
  auto store = vorn::testing::run_on(rt, vorn::image::ImageStore::open(store_dir));
  vorn::build::BuildRequest request{*store,
                                    *file,
                                    vorn::image::ImageReference::parse("127.0.0.1/bench/build:1"),
                                    vorn::build::kDefaultPkgAbi,
                                    s.context.string(),
                                    cache_dir.string(),
                                    nullptr};
  vorn::testing::run_on(rt, vorn::build::build(std::move(request)));
}

void BM_BuildCold(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(s.base / "store");
    fs::remove_all(s.base / "cache");
    state.ResumeTiming();
    build_once(s.base / "store", s.base / "cache");
  }
}
BENCHMARK(BM_BuildCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FloorCold(benchmark::State& state) {
  const auto& s = setup();
  const std::string floor = (s.base / "floor").string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(floor);
    fs::create_directories(floor + "/a");
    fs::create_directories(floor + "/b");
    state.ResumeTiming();
    sh("cp -a " + s.context.string() + "/. " + floor + "/a && " + "tar -cf - -C " + floor +
       "/a . | gzip -6 > " + floor + "/l1.tgz && " + "dd if=/dev/zero of=" + floor +
       "/a/out.bin bs=1048576 count=50 2>/dev/null && " + "tar -cf - -C " + floor +
       "/a out.bin | gzip -6 > " + floor + "/l2.tgz && " + "cp -a " + floor + "/a/out.bin " +
       floor + "/b/ && " + "tar -cf - -C " + floor + "/b out.bin | gzip -6 > " + floor + "/l3.tgz");
  }
}
BENCHMARK(BM_FloorCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BuildWarm(benchmark::State& state) {
  const auto& s = setup();
  build_once(s.base / "store", s.base / "cache");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(s.base / "store");
    state.ResumeTiming();
    build_once(s.base / "store", s.base / "cache");
  }
}
BENCHMARK(BM_BuildWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FloorWarm(benchmark::State& state) {
  const auto& s = setup();
  const std::string floor = (s.base / "floor").string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(floor + "/x");
    fs::create_directories(floor + "/x");
    state.ResumeTiming();
    sh("for l in l1 l2 l3; do tar -xzf " + floor + "/$l.tgz -C " + floor + "/x; done");
  }
}
BENCHMARK(BM_FloorWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PackLayer(benchmark::State& state) {
  const auto& s = setup();
  const auto after = vorn::build::walk(s.context.string());
  const auto d = vorn::build::diff({}, after);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::build::build_layer(s.context.string(), d, after));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContextBytes));
}
BENCHMARK(BM_PackLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackTarGzip(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    sh("GZIP=-6 tar -czf " + (s.base / "pack.tgz").string() + " -C " + s.context.string() + " .");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContextBytes));
}
BENCHMARK(BM_PackTarGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// A hostsim state directory for the RUN steps' jails, unless the environment names one.
void hostsim_root() {
  static const bool ready = [] {
    const char* set = std::getenv(vorn::platform::kHostsimRootEnv);
    if (set != nullptr && *set != '\0') return true;
    static const fs::path root =
        fs::temp_directory_path() / ("vorn-bench-build-sim-" + std::to_string(::getpid()));
    ::setenv(vorn::platform::kHostsimRootEnv, root.c_str(), 1);
    std::error_code ec;
    const fs::path hostsim =
        fs::read_symlink(vorn::platform::tool_path("/usr/local/bin/ocijail"), ec);
    if (ec) return false;
    const auto out =
        vorn::SystemRunner().run_sync(vorn::CommandSpec(hostsim.string(), {"ctl", "init"}));
    std::atexit([] { fs::remove_all(root); });
    return out.success();
  }();
  if (!ready) std::fprintf(stderr, "the hostsim state directory could not be made\n");
}

// A small context: busybox as /bin/sh, and a Vornfile with `runs` RUN steps after its COPY.
fs::path steps_context(int runs) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("vorn-bench-build-steps-" + std::to_string(::getpid()) + "-" + std::to_string(runs));
  if (fs::exists(dir / "Vornfile")) return dir;
  fs::create_directories(dir / "bin");
  fs::copy_file("/bin/busybox", dir / "bin/busybox", fs::copy_options::overwrite_existing);
  fs::create_symlink("busybox", dir / "bin/sh");
  std::string text = "FROM scratch\nCOPY bin /bin\n";
  for (int i = 0; i < runs; ++i)
    text += "RUN echo " + std::to_string(i) + " > /step" + std::to_string(i) + "\n";
  std::ofstream(dir / "Vornfile") << text;
  static std::vector<fs::path> made;
  made.push_back(dir);
  if (made.size() == 1)
    std::atexit([] {
      for (const auto& d : made) fs::remove_all(d);
    });
  return dir;
}

void build_steps(const fs::path& context, const fs::path& store_dir) {
  vorn::Runtime rt;
  std::ifstream in(context / "Vornfile");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto file = vorn::build::Vornfile::parse(text);
  auto store = vorn::testing::run_on(rt, vorn::image::ImageStore::open(store_dir));
  vorn::build::BuildRequest request{*store,
                                    *file,
                                    vorn::image::ImageReference::parse("127.0.0.1/bench/steps:1"),
                                    vorn::build::kDefaultPkgAbi,
                                    context.string(),
                                    std::nullopt,
                                    nullptr};
  vorn::testing::run_on(rt, vorn::build::build(std::move(request)));
}

// Arg: the number of RUN steps (0 or 3). No cache: every step runs.
void BM_RunSteps(benchmark::State& state) {
  hostsim_root();
  const int runs = static_cast<int>(state.range(0));
  const fs::path context = steps_context(runs);
  const fs::path store = context.string() + "-store";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(store);
    state.ResumeTiming();
    build_steps(context, store);
  }
  fs::remove_all(store);
}
BENCHMARK(BM_RunSteps)
    ->Arg(0)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
