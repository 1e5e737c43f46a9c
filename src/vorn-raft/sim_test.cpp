#include "vorn-raft/testing/sim.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn::raft::sim {
namespace {

Options options_for(std::uint64_t seed) {
  Options o;
  // A fault phase of 3 s keeps the 1,200 seeds within a few seconds per shard; soak runs use
  // longer ones.
  o.chaos = Time(3000);
  static const std::size_t sizes[] = {3, 5, 3, 1, 2, 5, 3, 4};
  o.nodes = sizes[seed % 8];
  o.max_payload_entries = seed % 3 == 0 ? 2 : 1 + seed % 7;
  o.storage_error_per_mille = seed % 4 == 0 ? 5 : 0;
  // A byte cap that binds: normal entries weigh 8 bytes in the simulation.
  if (seed % 5 == 1) o.max_payload_bytes = 8 * (1 + seed % 3);
  // Catch-up batches that the short runs reach: a target a few entries behind gets them.
  if (seed % 4 == 3) o.catch_up_entries = 4 + seed % 13;
  // Snapshots in nine runs of ten: built often, few entries kept behind them and small chunks,
  // so that nodes that were down or cut off catch up by a snapshot of several chunks. Stray
  // chunks and crashes aimed at the install and transfer windows come with them.
  if (seed % 10 != 9) {
    std::uint64_t x = seed;
    Rng r(Rng::splitmix(x));
    o.snapshot_every = r.between(20, 101);
    o.snapshot_keep = r.chance(1, 2) ? r.between(0, 11) : r.between(0, 51);
    o.snapshot_chunk = r.between(256, 2049);
    o.stray_every_ms = 700;
    o.install_crash_per_mille = 800;
    o.transfer_crash_per_mille = 150;
  }
  // Membership changes in two runs of three, with one to three nodes outside the initial voters
  // that join as learners, get promoted, removed, and catch up (by snapshot when they join late).
  if (seed % 3 != 2) {
    o.extra_nodes = 1 + seed % 3;
    o.member_every_ms = 300;
  }
  return o;
}

void run_seeds(std::uint64_t first, std::uint64_t count) {
  Report t;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    Sim sim(seed, options_for(seed));
    const Report r = sim.run();
    ASSERT_FALSE(r.failure.has_value()) << *r.failure << "\ntrace tail:\n" << r.trace;
    t.add(r);
  }
  // The runs must make progress, not merely stay safe by doing nothing, and must go through the
  // snapshot paths they are meant to check.
  EXPECT_GT(t.writes_ok, count * 20);
  EXPECT_GT(t.max_commit, count * 20);
  EXPECT_GT(t.stepdown_checks, 0u) << "no isolated leader was checked";
  EXPECT_GT(t.snapshots_built, count) << "too few snapshots built";
  EXPECT_GT(t.snapshots_sent, count / 10) << "too few snapshots sent";
  EXPECT_GT(t.snapshots_installed, count / 10) << "too few snapshots installed";
  EXPECT_GT(t.chunks_sent, 3 * t.snapshots_sent) << "snapshots should take several chunks";
  EXPECT_GT(t.mismatch_checks, 0u) << "no stray chunk was checked";
  EXPECT_GT(t.mismatch_mid_transfer, 0u)
      << "no wrong chunk was checked in the middle of a transfer";
  EXPECT_GT(t.install_crashes, 0u) << "no crash between install and purge";
  EXPECT_GT(t.transfer_crashes, 0u) << "no crash during a transfer";
  EXPECT_GT(t.snapshot_restarts, 0u) << "no restart from a durable snapshot";
  EXPECT_GT(t.changes_ok, count) << "too few membership changes committed";
  EXPECT_GT(t.change_refusals, 0u) << "no membership change refused";
  EXPECT_GT(t.learner_installs, 0u) << "no joining node caught up by snapshot";
  EXPECT_GT(t.term_raise_checks, 0u) << "no election after the heal was checked";
  std::printf(
      "seeds %lu..%lu: %lu writes, %lu snapshots built, %lu sent in %lu chunks, %lu installed "
      "(%lu on joining nodes), %lu stray chunks refused, %lu+%lu crashes in snapshot windows, "
      "%lu membership changes, %lu refused, %lu wrong chunks mid-transfer\n",
      static_cast<unsigned long>(first), static_cast<unsigned long>(first + count - 1),
      static_cast<unsigned long>(t.writes_ok), static_cast<unsigned long>(t.snapshots_built),
      static_cast<unsigned long>(t.snapshots_sent), static_cast<unsigned long>(t.chunks_sent),
      static_cast<unsigned long>(t.snapshots_installed),
      static_cast<unsigned long>(t.learner_installs), static_cast<unsigned long>(t.mismatch_checks),
      static_cast<unsigned long>(t.install_crashes), static_cast<unsigned long>(t.transfer_crashes),
      static_cast<unsigned long>(t.changes_ok), static_cast<unsigned long>(t.change_refusals),
      static_cast<unsigned long>(t.mismatch_mid_transfer));
}

// 1,200 seeds per run, split so that CTest runs the shards in parallel.
class SimShard : public ::testing::TestWithParam<int> {};
TEST_P(SimShard, SafetyAndLiveness) {
  constexpr std::uint64_t kPerShard = 100;
  run_seeds(1 + static_cast<std::uint64_t>(GetParam()) * kPerShard, kPerShard);
}
INSTANTIATE_TEST_SUITE_P(Seeds, SimShard, ::testing::Range(0, 12));

// Runs `count` seeds from `first` with the long fault phase; the first failures are shown in
// full, the rest by seed, and every failing seed is listed at the end.
void soak_seeds(std::uint64_t first, std::uint64_t count) {
  int failures = 0;
  std::string failed;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    Options o = options_for(seed);
    o.chaos = Time(10000);
    const Report r = Sim(seed, o).run();
    if (!r.failure) continue;
    failed += " " + std::to_string(seed);
    if (++failures <= 3) {
      ADD_FAILURE() << *r.failure << "\ntrace tail:\n" << r.trace;
    } else {
      ADD_FAILURE() << r.failure->substr(0, r.failure->find('\n'));
    }
  }
  if (failures > 0) ADD_FAILURE() << failures << " failing seeds:" << failed;
}

// Long runs for `make soak`: many more seeds, longer fault phases.
class SimSoak : public ::testing::TestWithParam<int> {};
TEST_P(SimSoak, ManySeeds) {
  const char* soak = std::getenv("VORN_SOAK");
  if (!soak || std::string(soak) != "1") GTEST_SKIP() << "set VORN_SOAK=1 (make soak)";
  constexpr std::uint64_t kPerShard = 2500;
  soak_seeds(1'000'000 + static_cast<std::uint64_t>(GetParam()) * kPerShard, kPerShard);
}
INSTANTIATE_TEST_SUITE_P(Seeds, SimSoak, ::testing::Range(0, 8));

// Runs a range of seeds as the long runs do: VORN_SIM_SEEDS=<first>:<count>; skipped otherwise.
TEST(SimTest, SeedRange) {
  const char* range = std::getenv("VORN_SIM_SEEDS");
  if (!range) GTEST_SKIP() << "set VORN_SIM_SEEDS=<first>:<count> to run a range of seeds";
  const std::string r(range);
  const auto colon = r.find(':');
  ASSERT_NE(colon, std::string::npos) << "VORN_SIM_SEEDS=<first>:<count>";
  soak_seeds(std::stoull(r.substr(0, colon)), std::stoull(r.substr(colon + 1)));
}

// Replays one seed with its trace: VORN_SIM_SEED=<seed> [VORN_SIM_CHAOS=<ms>] (soak runs use
// 10000); skipped otherwise.
TEST(SimTest, OneSeed) {
  const char* seed = std::getenv("VORN_SIM_SEED");
  if (!seed) GTEST_SKIP() << "set VORN_SIM_SEED to replay a seed";
  const std::uint64_t s = std::stoull(seed);
  Options o = options_for(s);
  if (const char* chaos = std::getenv("VORN_SIM_CHAOS")) o.chaos = Time(std::stoll(chaos));
  o.trace_tail = 4000;
  const Report r = Sim(s, o).run();
  ASSERT_FALSE(r.failure.has_value()) << *r.failure << "\ntrace tail:\n" << r.trace;
}

// Seeds of the long runs that once failed, replayed with the long fault phase: a stale node
// that counted itself out refused the only electable candidate (no leader after the heal); a
// removed node campaigned and led after its removal committed; a voter that had not seen a
// promotion refused the promoted node; a timer switch asked of a leader whose only other
// voter was a promoted node still empty (the simulator now asks for a hand-over only when a
// successor could win); a node left out by an uncommitted change whose remaining voters had
// lost that change in a crash never campaigned, and nobody else could win (four seeds: no
// leader after the heal); and a leader restarted with its state machine's applies beyond its
// snapshot purged its log past that snapshot and sent its followers the stale snapshot forever
// (a write after the heal never answered); and the hand-over of a leader in both halves of a
// joint membership, where the two other nodes pre-voted together twice and split the real vote
// both times (no successor within the hand-over's bound); and two seeds where a node removed by
// a committed change, not yet knowing it committed, won the votes of voters that held the change
// with a longer log of the change's term; the same with a longer log of a later term that the
// voter's own log ends in (1018221); and a node whose earlier pre-vote rounds for a term could
// not win was taken to raise its term without a winnable round, though its last round, after
// the voters' logs had moved, could win (a checker fault, 1011397); and a removed node that had
// not heard its removal commit, with a log longer than voters that held the removal committed,
// won their votes (7005462, from a run of seeds outside the soak range); and a crash that kept
// appends queued behind one whose write failed, leaving a gap in the log that the node could not
// restart from (reported as a vote older than one it granted, 9110104; the disk model now loses
// everything queued behind a failed write, as the storage does); and a removed node that held
// its removal, not its commit, with a log of a later leader's term than the last entry of a
// voter that held the removal too, won that voter's vote and led after its removal committed
// (12007072, from a run of seeds outside the soak range).
TEST(SimTest, FormerLongRunFailures) {
  for (std::uint64_t seed : {1000113u, 1002429u, 1000002u, 1007784u, 1005588u, 1007521u, 1009540u,
                             1018305u, 1014084u, 1016700u, 1000546u, 1012618u, 1011397u, 1018221u,
                             1010041u, 1005108u, 7005462u, 9110104u, 12007072u}) {
    Options o = options_for(seed);
    o.chaos = Time(10000);
    const Report r = Sim(seed, o).run();
    EXPECT_FALSE(r.failure.has_value()) << *r.failure << "\ntrace tail:\n" << r.trace;
  }
}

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

// A node added after 12,000 committed entries catches up by a snapshot sent in 1 MiB chunks
// (the snapshot is a little over 3 MiB) and ends with the leader's applied state.
TEST(SimTest, LateJoinerCatchesUpBySnapshotChunks) {
  Options o;
  o.nodes = 3;
  o.extra_nodes = 1;
  o.quiet_network = true;
  o.max_delay = Time(5);
  o.max_payload_entries = 64;
  o.snapshot_every = 2000;
  o.snapshot_keep = 500;
  o.snapshot_chunk = 1'048'576;
  o.snapshot_min_bytes = 3 * 1'048'576 + 1000;
  o.snapshot_max_bytes = 3 * 1'048'576 + 200'000;
  const Report r = Sim(77, o).run_late_join(12'000);
  ASSERT_FALSE(r.failure.has_value()) << *r.failure << "\ntrace tail:\n" << r.trace;
  EXPECT_GE(r.max_commit, 12'000u);
  EXPECT_GE(r.learner_installs, 1u);
  // Four chunks per snapshot sent (three full ones and the rest), none over the cap.
  EXPECT_GE(r.joiner_chunks, 4u);
  EXPECT_EQ(r.joiner_chunks % 4, 0u) << r.joiner_chunks;
  EXPECT_EQ(r.max_chunk_bytes, 1'048'576u);
  std::printf("late join after %lu entries: %lu snapshot chunks to the joiner, %lu installs\n",
              static_cast<unsigned long>(r.max_commit), static_cast<unsigned long>(r.joiner_chunks),
              static_cast<unsigned long>(r.learner_installs));
}

// Wrong chunks injected often, as strays of snapshots never begun and in the middle of
// transfers: every one is refused with SnapshotMismatch naming it, and the transfers they cut
// into still complete.
TEST(SimTest, WrongChunksAreRefusedWithSnapshotMismatch) {
  std::uint64_t refused = 0, mid = 0, installed = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    Options o = options_for(seed);
    o.snapshot_every = 20;
    o.snapshot_keep = 0;
    o.snapshot_chunk = 300;
    o.stray_every_ms = 40;
    const Report r = Sim(seed, o).run();
    ASSERT_FALSE(r.failure.has_value()) << *r.failure << "\ntrace tail:\n" << r.trace;
    refused += r.mismatch_checks;
    mid += r.mismatch_mid_transfer;
    installed += r.snapshots_installed;
  }
  EXPECT_GT(refused, 300u);
  EXPECT_GT(mid, 5u);
  EXPECT_GT(installed, 10u);
  std::printf("%lu wrong chunks refused (%lu mid-transfer), %lu snapshots installed\n",
              static_cast<unsigned long>(refused), static_cast<unsigned long>(mid),
              static_cast<unsigned long>(installed));
}

// A snapshot damaged in transit is noticed when it is installed.
TEST(SimTest, CheckersCatchCorruptedSnapshots) {
  int caught = 0, runs = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    Options o = options_for(seed);
    if (!o.snapshot_every) continue;
    o.corrupt_chunk_pct = 20;
    ++runs;
    const Report r = Sim(seed, o).run();
    if (r.failure && r.failure->find("corrupted data") != std::string::npos) ++caught;
  }
  EXPECT_GT(caught, runs / 10) << caught << " of " << runs;
}

// An invariant broken inside the engine stops the run at that very step, naming the invariant
// and the seed: the commit index is moved past the log through the engine's test hook.
TEST(SimTest, ABrokenEngineInvariantStopsTheRunAtItsStepWithTheSeed) {
  for (std::uint64_t seed : {5u, 11u}) {
    Options o = options_for(seed);
    o.plant_commit_past_log_at = Time(1234);
    const Report r = Sim(seed, o).run();
    ASSERT_TRUE(r.failure.has_value()) << "seed " << seed;
    const std::string prefix = "seed " + std::to_string(seed) + " at t=1234ms: ";
    EXPECT_EQ(r.failure->rfind(prefix, 0), 0u) << *r.failure;
    EXPECT_NE(r.failure->find("invariant broken: commit <= last log"), std::string::npos)
        << *r.failure;
  }
}

}  // namespace
}  // namespace vorn::raft::sim
