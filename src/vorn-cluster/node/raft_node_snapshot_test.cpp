// A manager's snapshot cycle on the real storage: more than 10,000 committed writes build a
// snapshot into the consensus directory, the log database of a manager alone keeps none of the
// entries it covers, and a restart loads the store from the snapshot and applies only the
// entries after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/node/identity_files.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/store/snapshot.hpp"
#include "vorn-cluster/testing/proposing_child.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster {
namespace {
using vorn::testing::run_on;

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The fixed settings this test exercises (raft_settings): a snapshot once 10,000 entries have
// been applied since the last one, and on a manager with no other member no entry kept behind
// it (500 are kept where another member may still read them).
constexpr std::uint64_t kSnapshotEvery = 10'000;
// Enough writes to pass the snapshot threshold once (and not twice) with a tail after it.
constexpr std::uint64_t kWrites = 10'600;
constexpr int kWriters = 64;
constexpr std::uint64_t kChildWrites = 12'000;

// The diagnostic rendering of a log id ("T1-N7.42"): failures show it instead of raw bytes.
std::string str(const std::optional<raft::LogId>& id) { return raft::to_string(id); }

RaftNodeConfig node_config(const fs::path& dir) {
  RaftNodeConfig c;
  c.raft_dir = dir;
  c.listen_addr = "127.0.0.1:2377";
  return c;
}

using MetricsPredicate = std::function<bool(const raft::RaftMetrics&)>;

asio::awaitable<std::optional<raft::RaftMetrics>> metrics_seen(
    raft::WatchReceiver<raft::RaftMetrics> metrics, MetricsPredicate pred) {
  for (;;) {
    raft::RaftMetrics m = metrics.borrow();
    if (pred(m)) co_return m;
    if (!co_await metrics.changed()) co_return std::nullopt;
  }
}

// The first metrics that satisfy `pred`; none when the engine stops first or, as a guard against
// a hung test only, after a generous wait.
asio::awaitable<std::optional<raft::RaftMetrics>> wait_for_metrics(const ClusterRaft& raft,
                                                                   MetricsPredicate pred) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer guard(co_await asio::this_coro::executor);
  guard.expires_after(std::chrono::minutes(2));
  auto seen = metrics_seen(raft.metrics(), std::move(pred));
  auto outcome = co_await (std::move(seen) || guard.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// One writer: creates config n (named "cfg-n") for the next free n up to `last`, recording the
// version each creation was acknowledged with.
asio::awaitable<void> create_configs(const RaftNode& node,
                                     std::shared_ptr<std::atomic<std::uint64_t>> next,
                                     std::uint64_t last, std::vector<std::uint64_t>& versions) {
  for (;;) {
    const std::uint64_t n = next->fetch_add(1);
    if (n > last) co_return;
    std::vector<core::StoreAction> actions{
        testutil::create(testutil::make_config(n, fmt::format("cfg-{}", n)))};
    auto r = co_await node.store().propose(std::move(actions));
    if (!r) throw Error::format("creating config {} failed: {}", n, r.error().message());
    versions[n] = *r;
  }
}

class RaftNodeSnapshotTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "raft"; }
  RaftNode start() { return run_on(runtime_, RaftNode::start(node_config(dir()), "mgr-1")); }
  void stop(RaftNode node) { run_on(runtime_, RaftNode::shutdown(std::move(node))); }

  // Creates configs first..last from concurrent writers; versions[n] is config n's version.
  void create_all(const RaftNode& node, std::uint64_t first, std::uint64_t last,
                  std::vector<std::uint64_t>& versions) {
    auto next = std::make_shared<std::atomic<std::uint64_t>>(first);
    std::vector<std::future<void>> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(asio::co_spawn(
          runtime_.executor(), create_configs(node, next, last, versions), asio::use_future));
    }
    for (auto& w : writers) w.get();
  }

  testutil::TempDir tmp_;
  Runtime runtime_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(RaftNodeSnapshotTest, SnapshotPurgesTheLogAndARestartAppliesOnlyTheTail) {
  // versions[n]: the version config n was acknowledged with (its entry's index); slot
  // kWrites + 1 is a last write made once the purge was issued.
  std::vector<std::uint64_t> versions(kWrites + 2, 0);
  raft::LogId snap;
  raft::LogId purged;
  std::uint64_t raft_id = 0;
  {
    RaftNode node = start();
    raft_id = node.raft_id();
    create_all(node, 1, kWrites, versions);

    // The build runs in its own task; the purge follows once it is reported.
    auto m = run_on(runtime_, wait_for_metrics(node.raft(), [](const raft::RaftMetrics& m) {
                      return m.snapshot.has_value() && m.purged.has_value();
                    }));
    ASSERT_TRUE(m.has_value()) << "no snapshot was built and purged behind";
    snap = *m->snapshot;
    purged = *m->purged;
    // The log starts at index 0: a snapshot at index i covers i + 1 entries.
    EXPECT_GE(snap.index + 1, kSnapshotEvery);
    EXPECT_LE(snap.index, *std::max_element(versions.begin(), versions.end()));
    EXPECT_EQ(purged.index, snap.index);
    EXPECT_EQ(purged.leader_id, snap.leader_id);
    EXPECT_TRUE(fs::exists(dir() / kSnapshotFileName));

    // Storage operations run in order: once this write is acknowledged (its entry flushed), the
    // purge issued before it is on disk too.
    create_all(node, kWrites + 1, kWrites + 1, versions);
    stop(std::move(node));
  }

  // Only one snapshot: the writes after it stay below the next threshold.
  ASSERT_LT(versions[kWrites + 1] - snap.index, kSnapshotEvery);

  // On disk: the purge watermark at the snapshot and everything after it.
  {
    OpenStorage s = run_on(runtime_, open_storage(dir(), std::nullopt, std::nullopt, std::nullopt,
                                                  runtime_.blocking_executor()));
    auto state = run_on(runtime_, s.log_store.get_log_state());
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(str(state->last_purged_log_id), str(purged));
    ASSERT_TRUE(state->last_log_id.has_value());
    EXPECT_GE(state->last_log_id->index, versions[kWrites + 1]);

    auto below = run_on(runtime_, s.log_store.read_entries(IndexBound::unbounded(),
                                                           IndexBound::included(purged.index)));
    ASSERT_TRUE(below.has_value()) << below.error().message();
    EXPECT_TRUE(below->empty()) << "first entry left below the purge point: "
                                << below->front().log_id.index;
    auto kept = run_on(runtime_, s.log_store.read_entries(IndexBound::excluded(snap.index),
                                                          IndexBound::unbounded()));
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    ASSERT_FALSE(kept->empty());
    for (std::size_t k = 0; k < kept->size(); ++k) {
      EXPECT_EQ((*kept)[k].log_id.index, snap.index + 1 + k);
    }
    EXPECT_EQ(str(kept->back().log_id), str(state->last_log_id));

    // The snapshot file holds the store as of the snapshot: exactly the configs created at or
    // before its index, with their versions, and the seeded objects.
    auto current = run_on(runtime_, s.state_machine->get_current_snapshot());
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(current.value().has_value());
    EXPECT_EQ(str(current.value()->meta.last_log_id), str(snap));
    auto payload = read_snapshot_file(dir() / kSnapshotFileName, s.dek);
    ASSERT_TRUE(payload.has_value()) << payload.error().message();
    ASSERT_TRUE(payload->has_value());
    EXPECT_EQ(str((*payload)->last_applied), str(snap));
    EXPECT_EQ((*payload)->clusters.size(), 1u);
    ASSERT_EQ((*payload)->nodes.size(), 1u);
    std::map<std::string, std::uint64_t> in_snapshot;
    for (const auto& c : (*payload)->configs) in_snapshot[c->id.str()] = c->meta.version.value;
    std::map<std::string, std::uint64_t> expected;
    for (std::uint64_t n = 1; n < versions.size(); ++n) {
      if (versions[n] <= snap.index) expected[testutil::id_n(n).str()] = versions[n];
    }
    EXPECT_EQ(in_snapshot, expected);

    // A state machine opened over the directory starts from the snapshot.
    auto applied = run_on(runtime_, s.state_machine->applied_state());
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(str(applied->first), str(snap));
  }

  // The restart: the store comes from the snapshot, and only the entries after it are applied.
  logging::ScopedCapture capture("info,vorn_cluster::state_machine=debug");
  RaftNode node = start();
  EXPECT_EQ(node.raft_id(), raft_id);
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = "vorn_cluster::state_machine",
                           .message = "loaded persisted store snapshot",
                           .fields = {{"last_applied", str(snap)}}}),
            1u);
  EXPECT_FALSE(capture.contains({.message = "store transaction rejected"}));
  EXPECT_FALSE(capture.contains({.message = "building store snapshot"}));
  std::vector<std::uint64_t> applied_indexes;
  for (const auto& e : capture.matching({.message = "store transaction applied"})) {
    applied_indexes.push_back(std::stoull(e.field_text("log_index").value_or("0")));
  }
  std::vector<std::uint64_t> tail;
  for (std::uint64_t n = 1; n < versions.size(); ++n) {
    if (versions[n] > snap.index) tail.push_back(versions[n]);
  }
  std::sort(tail.begin(), tail.end());
  ASSERT_FALSE(tail.empty());
  // In log order, each once, and none at or before the snapshot.
  EXPECT_EQ(applied_indexes, tail);

  const raft::RaftMetrics m = node.raft().metrics().borrow();
  EXPECT_EQ(str(m.snapshot), str(snap));
  EXPECT_EQ(str(m.purged), str(purged));
  ASSERT_TRUE(m.last_applied.has_value());
  EXPECT_GT(m.last_applied->index, versions[kWrites + 1]);
  {
    const StoreView view = node.store().view();
    EXPECT_EQ(view.contents().objects<core::Cluster>().size(), 1u);
    ASSERT_NE(view.node(node.node_id()), nullptr);
    EXPECT_EQ(view.contents().objects<core::Config>().size(), kWrites + 1);
    std::size_t wrong = 0;
    for (std::uint64_t n = 1; n < versions.size(); ++n) {
      auto config = view.config(testutil::id_n(n));
      if (config == nullptr || config->meta.version.value != versions[n]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
  stop(std::move(node));
}

// ---- a kill around the snapshot ----------------------------------------------------------------

// Kills a proposing node after `kill_after` acknowledgements, restarts it over its directory
// and checks that the store is the snapshot found (if any) plus the log after it, with every
// acknowledged write there with its version.
void kill_and_restart(std::uint64_t kill_after) {
  testutil::TempDir tmp;
  const fs::path dir = tmp.path() / "raft";
  const testutil::KilledProposer run =
      testutil::kill_while_proposing(node_config(dir), kChildWrites, kWriters, kill_after);
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "child ended on its own with " << run.status;
  const auto& acked = run.acked;  // config number -> version
  ASSERT_GE(acked.size(), kill_after);

  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  // The snapshot the restart will find, if the build got that far.
  std::optional<raft::LogId> snap;
  {
    const Dek dek = Dek::load_or_create(dir / kDekFile);
    auto payload = read_snapshot_file(dir / kSnapshotFileName, dek);
    ASSERT_TRUE(payload.has_value()) << payload.error().message();
    if (payload->has_value()) {
      snap = (*payload)->last_applied;
      ASSERT_TRUE(snap.has_value());
      EXPECT_GE(snap->index + 1, kSnapshotEvery);
    }
  }

  logging::ScopedCapture capture("info,vorn_cluster::state_machine=debug");
  RaftNode node = run_on(rt, RaftNode::start(node_config(dir), "mgr-1"));
  EXPECT_EQ(capture.count({.message = "loaded persisted store snapshot",
                           .fields = {{"last_applied", str(snap)}}}),
            snap ? 1u : 0u);
  EXPECT_FALSE(capture.contains({.message = "store transaction rejected"}));
  std::vector<std::uint64_t> applied_indexes;
  for (const auto& e : capture.matching({.message = "store transaction applied"})) {
    applied_indexes.push_back(std::stoull(e.field_text("log_index").value_or("0")));
  }
  // Replayed in log order, each once, only after the snapshot, and covering every acknowledged
  // write after it.
  EXPECT_TRUE(std::is_sorted(applied_indexes.begin(), applied_indexes.end()));
  EXPECT_EQ(std::set<std::uint64_t>(applied_indexes.begin(), applied_indexes.end()).size(),
            applied_indexes.size());
  const std::uint64_t replay_from = snap ? snap->index + 1 : 0;
  if (!applied_indexes.empty()) {
    EXPECT_GE(applied_indexes.front(), replay_from);
  }
  const std::set<std::uint64_t> replayed(applied_indexes.begin(), applied_indexes.end());
  std::size_t acked_not_replayed = 0;
  for (const auto& [n, version] : acked) {
    if (version >= replay_from && !replayed.contains(version)) ++acked_not_replayed;
  }
  EXPECT_EQ(acked_not_replayed, 0u);
  // The engine counts from the snapshot it found. A restart without one replays more than the
  // threshold and builds its own (in the background, so it may still be running here).
  if (snap) {
    EXPECT_FALSE(capture.contains({.message = "building store snapshot"}));
    EXPECT_EQ(str(node.raft().metrics().borrow().snapshot), str(snap));
  }
  {
    const StoreView view = node.store().view();
    std::size_t missing = 0;
    for (const auto& [n, version] : acked) {
      auto config = view.config(testutil::id_n(n));
      if (config == nullptr || config->meta.version.value != version) ++missing;
    }
    EXPECT_EQ(missing, 0u);
    std::set<std::uint64_t> versions;
    for (const auto& c : view.configs()) versions.insert(c->meta.version.value);
    EXPECT_EQ(versions.size(), view.configs().size());
  }
  run_on(rt, RaftNode::shutdown(std::move(node)));
}

// The node is killed around the snapshot threshold and well after it. The build starts near
// 10,000 applied entries and its file lands a few hundred writes later, so the first kill falls
// before the file, between the file and the purge, or after both, depending on timing.
TEST(RaftNodeSnapshotCrash, AKillAroundTheSnapshotLosesNoAcknowledgedWrite) {
  std::mt19937_64 rng(20261217);
  const std::uint64_t near_threshold = 10'100 + rng() % 301;  // 10,100 to 10,400
  const std::uint64_t well_after = 10'500 + rng() % 1'301;    // 10,500 to 11,800
  for (const std::uint64_t kill_after : {near_threshold, well_after}) {
    SCOPED_TRACE(fmt::format("killed after {} acknowledgements", kill_after));
    kill_and_restart(kill_after);
  }
}

}  // namespace
}  // namespace vorn::cluster
