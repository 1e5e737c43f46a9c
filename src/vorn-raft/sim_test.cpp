#include "vorn-raft/testing/sim.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vorn::raft::sim {
namespace {

Options options_for(std::uint64_t seed) {
  Options o;
  static const std::size_t sizes[] = {3, 5, 3, 1, 2, 5, 3, 4};
  o.nodes = sizes[seed % 8];
  o.max_payload_entries = seed % 3 == 0 ? 2 : 1 + seed % 7;
  o.storage_error_per_mille = seed % 4 == 0 ? 5 : 0;
  // A byte cap that binds: normal entries weigh 8 bytes in the simulation.
  if (seed % 5 == 1) o.max_payload_bytes = 8 * (1 + seed % 3);
  return o;
}

void run_seeds(std::uint64_t first, std::uint64_t count) {
  std::uint64_t writes = 0, commits = 0, stepdowns = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    Sim sim(seed, options_for(seed));
    const Report r = sim.run();
    ASSERT_FALSE(r.failure.has_value()) << *r.failure << "\ntrace tail:\n" << r.trace;
    writes += r.writes_ok;
    commits += r.max_commit;
    stepdowns += r.stepdown_checks;
  }
  // The runs must make progress, not merely stay safe by doing nothing.
  EXPECT_GT(writes, count * 20);
  EXPECT_GT(commits, count * 20);
  EXPECT_GT(stepdowns, 0u) << "no isolated leader was checked";
}

// 1,200 seeds per run, split so that CTest runs the shards in parallel.
class SimShard : public ::testing::TestWithParam<int> {};
TEST_P(SimShard, SafetyAndLiveness) {
  constexpr std::uint64_t kPerShard = 100;
  run_seeds(1 + static_cast<std::uint64_t>(GetParam()) * kPerShard, kPerShard);
}
INSTANTIATE_TEST_SUITE_P(Seeds, SimShard, ::testing::Range(0, 12));

// Long runs for `make soak`: many more seeds, longer fault phases.
class SimSoak : public ::testing::TestWithParam<int> {};
TEST_P(SimSoak, ManySeeds) {
  const char* soak = std::getenv("VORN_SOAK");
  if (!soak || std::string(soak) != "1") GTEST_SKIP() << "set VORN_SOAK=1 (make soak)";
  constexpr std::uint64_t kPerShard = 2500;
  const std::uint64_t first = 1'000'000 + static_cast<std::uint64_t>(GetParam()) * kPerShard;
  for (std::uint64_t seed = first; seed < first + kPerShard; ++seed) {
    Options o = options_for(seed);
    o.chaos = Time(10000);
    const Report r = Sim(seed, o).run();
    ASSERT_FALSE(r.failure.has_value()) << *r.failure << "\ntrace tail:\n" << r.trace;
  }
}
INSTANTIATE_TEST_SUITE_P(Seeds, SimSoak, ::testing::Range(0, 8));

TEST(SimTest, SameSeedSameTrace) {
  for (std::uint64_t seed : {7u, 42u, 1234u}) {
    const Report a = Sim(seed, options_for(seed)).run();
    const Report b = Sim(seed, options_for(seed)).run();
    EXPECT_EQ(a.trace_hash, b.trace_hash) << "seed " << seed;
    EXPECT_EQ(a.events, b.events);
    EXPECT_EQ(a.writes_ok, b.writes_ok);
  }
  EXPECT_NE(Sim(7, options_for(7)).run().trace_hash, Sim(8, options_for(7)).run().trace_hash);
}

// The checkers are not vacuous: storage that acknowledges before it is durable loses votes and
// entries on crashes, and some seeds must expose it.
TEST(SimTest, CheckersCatchStorageThatLies) {
  int caught = 0;
  std::string example;
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    Options o = options_for(seed);
    o.nodes = 3;
    o.storage_error_per_mille = 0;
    o.lying_storage = true;
    const Report r = Sim(seed, o).run();
    if (r.failure) {
      ++caught;
      if (example.empty()) example = *r.failure;
    }
  }
  EXPECT_GT(caught, 0);
  RecordProperty("example", example);
}

}  // namespace
}  // namespace vorn::raft::sim
