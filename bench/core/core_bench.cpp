// CBOR encode and decode throughput of a realistic task and service (records per second and
// bytes per second of the encoded form).
#include <benchmark/benchmark.h>

#include "vorn-core/objects.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/testing/fixtures.hpp"

namespace {

template <class T>
void encode_bench(benchmark::State& state, const T& value) {
  // clear() empties the vector but keeps its capacity, so once the first pass has grown the
  // buffer, later passes time the encoding and not the allocation of the output.
  std::vector<std::uint8_t> out;
  // Every pass encodes the same value, so one encoding made before the loop gives the size for all
  // of them: 1,000 passes over a 300-byte form count as 300,000 bytes.
  const std::size_t size = vorn::cbor::encode(value).size();
  for (auto _ : state) {
    out.clear();
    vorn::cbor::Writer w(out);
    vorn::cbor::write(w, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["bytes_per_record"] = static_cast<double>(size);
}

template <class T>
void decode_bench(benchmark::State& state, const T& value) {
  const auto bytes = vorn::cbor::encode(value);
  for (auto _ : state) {
    // A new T is built and destroyed in each pass, so the time includes its allocations and its
    // destructor; the encoding above is made once, outside the loop.
    T back = vorn::cbor::decode<T>(bytes);
    benchmark::DoNotOptimize(&back);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_EncodeTask(benchmark::State& s) { encode_bench(s, vorn::core::testing::sample_task()); }
void BM_DecodeTask(benchmark::State& s) { decode_bench(s, vorn::core::testing::sample_task()); }
void BM_EncodeService(benchmark::State& s) {
  encode_bench(s, vorn::core::testing::sample_service());
}
void BM_DecodeService(benchmark::State& s) {
  decode_bench(s, vorn::core::testing::sample_service());
}

BENCHMARK(BM_EncodeTask);
BENCHMARK(BM_DecodeTask);
BENCHMARK(BM_EncodeService);
BENCHMARK(BM_DecodeService);

}  // namespace
