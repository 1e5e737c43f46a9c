// Throughput of sealing and opening records of typical log-entry sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "vorn-cluster/node/dek.hpp"

namespace vorn::cluster {
namespace {

void BM_Seal(benchmark::State& state) {
  const Dek dek = Dek::generate();
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    Bytes sealed = dek.seal(plain);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024);

// A batch of 32 records of range(0) bytes, as one log append seals them: one at a time, or all
// at once with their nonces drawn together.
void BM_SealBatch(benchmark::State& state) {
  const Dek dek = Dek::generate();
  const std::vector<Bytes> plains(32, Bytes(static_cast<std::size_t>(state.range(0)), 0x5a));
  const bool together = state.range(1) != 0;
  for (auto _ : state) {
    std::vector<Bytes> sealed;
    if (together) {
      sealed = dek.seal_each(plains);
    } else {
      for (const Bytes& p : plains) sealed.push_back(dek.seal(p));
    }
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 32);
}
BENCHMARK(BM_SealBatch)->ArgNames({"bytes", "together"})->Args({640, 0})->Args({640, 1});

void BM_Open(benchmark::State& state) {
  const Dek dek = Dek::generate();
  const Bytes sealed = dek.seal(Bytes(static_cast<std::size_t>(state.range(0)), 0x5a));
  for (auto _ : state) {
    auto plain = dek.open(sealed);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024);

}  // namespace
}  // namespace vorn::cluster
