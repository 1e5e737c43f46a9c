/*
 * Runs the frame on a test clock and an in-memory store, with a body that only counts its calls,
 * and then checks the orchestrator that starts and joins the real loops. Tests queue up writes,
 * clock moves or a cancellation first and then call settle, which lets the loop work through what
 * is ready; the counts and the captured log show what it did. What happens between two settle
 * calls therefore matters: writes made without one in between are found queued together.
 */
#include "vorn-orchestrator/frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>

#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-orchestrator/orchestrator.hpp"
#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using logging::Level;
using namespace std::chrono_literals;
using testutil::create;

const LoopTexts kTexts{"vorn_orchestrator::test", "orchestrator.test",
                       "test loop stopped",       "watch feed lagged; re-syncing from a full pass",
                       "test reconcile",          "test deferred"};
constexpr auto kPeriod = 30s;

// Counts what the frame hands it.
class RecordingBody final : public LoopBody {
 public:
  boost::asio::awaitable<void> full_pass() override {
    ++passes;
    co_return;
  }
  // A closing event counts in both `events` and `applied`, so the object events are the difference
  // of the two.
  boost::asio::awaitable<void> on_event(const core::StoreEvent& event) override {
    ++events;
    if (std::holds_alternative<core::StoreEvent::Applied>(event.value)) ++applied;
    co_return;
  }
  void on_lag() override { ++lags; }
  int passes = 0, events = 0, applied = 0, lags = 0;
};

// The loop holds references to `body` and to the global texts, so both have to stay alive while it
// runs.
class Frame : public ::testing::Test {
 protected:
  explicit Frame(std::size_t capacity = cluster::kEventFeedCapacity) : bench(capacity) {}

  // The settle at the end lets the immediate first tick run, so each test that calls this begins
  // with one pass already counted.
  void start() {
    loop = bench.spawn(run_frame(bench.memory.store.watch(), bench.token, bench.clock, kPeriod,
                                 kTexts, logging::Span("orchestrator.test"), body));
    bench.settle();
  }
  // One write is one transaction and puts two events in the feed: the creation and the closing
  // event.
  void write_config(std::uint64_t n) {
    bench.write({create(cluster::testutil::make_config(n, "c" + std::to_string(n)))});
  }
  std::size_t stops() const {
    return bench.count({.level = Level::debug, .message = "test loop stopped"});
  }

  testutil::LoopHarness bench;
  RecordingBody body;
  JoinHandle<void> loop;
};

TEST_F(Frame, MakesAFullPassBeforeAnyTickAndThenOnePerPeriod) {
  start();
  EXPECT_EQ(body.passes, 1);
  // One millisecond short of the period must not tick; the next millisecond completes it.
  bench.advance(kPeriod - 1ms);
  EXPECT_EQ(body.passes, 1);
  bench.advance(1ms);
  EXPECT_EQ(body.passes, 2);
  write_config(1);
  bench.settle();
  EXPECT_EQ(body.events, 2);  // created, applied
  bench.stop();
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(stops(), 1U);
}

TEST_F(Frame, QueuedTransactionsAreHandedOverWithOnlyTheirLastClosingEvent) {
  start();
  // There is no settle between the writes, so all three transactions are queued when the loop
  // wakes. It hears creation 1, drops closing 1, hears creation 2, drops closing 2, hears creation
  // 3 and gets closing 3.
  for (std::uint64_t n = 1; n <= 3; ++n) write_config(n);
  bench.settle();
  EXPECT_EQ(body.events, 4);  // three creations, one closing event
  EXPECT_EQ(body.applied, 1);
  write_config(4);  // alone in the feed: closed on its own
  bench.settle();
  EXPECT_EQ(body.events, 6);
  EXPECT_EQ(body.applied, 2);
  // Still the first pass: folding must not fall back on a full pass.
  EXPECT_EQ(body.passes, 1);
}

TEST_F(Frame, AFeedThatDoesNotRunDryIsStillClosedEvery257Transactions) {
  start();
  // The first fold drops 256 closing events and delivers the one of transaction 257; the second
  // takes the remaining 43 and delivers the one of transaction 300.
  for (std::uint64_t n = 1; n <= 300; ++n) write_config(n);
  bench.settle();
  EXPECT_EQ(body.events, 302);  // 300 creations, one closing event after 257 and one at the end
  EXPECT_EQ(body.applied, 2);
  // The feed must hold all 600 events of this test, or a lag would hide the folding limit.
  EXPECT_EQ(body.lags, 0);
}

TEST_F(Frame, ACancelledTokenWinsOverAReadyTickAndEvent) {
  start();
  // Moves the clock before the loop gets to run, so the tick, the event and the cancellation are
  // all ready at the same settle. The cancellation is the first source of the select and wins.
  bench.clock->advance(kPeriod);
  write_config(1);
  bench.token.cancel();
  bench.settle();
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(body.passes, 1);
  EXPECT_EQ(body.events, 0);
  EXPECT_EQ(stops(), 1U);
}

TEST_F(Frame, AClosedFeedStopsTheLoopWithoutCancellation) {
  auto cell = std::make_shared<cluster::StoreCell>();
  std::optional<cluster::StoreWatcher> watcher;
  {
    // The sending half lives only in this store, so leaving the block closes the feed while the
    // watcher stays usable.
    cluster::ClusterStore only(cell, cluster::EventFeed::channel(8).first, bench.memory.consensus);
    watcher.emplace(only.watch());
  }  // the feed's last sender is gone
  loop = bench.spawn(run_frame(std::move(*watcher), bench.token, bench.clock, kPeriod, kTexts,
                               logging::Span("orchestrator.test"), body));
  bench.settle();
  EXPECT_TRUE(loop.is_finished());
  // Shows that the loop ended through the closed feed and not through the token.
  EXPECT_FALSE(bench.token.is_cancelled());
  EXPECT_EQ(stops(), 1U);
}

class SmallFeedFrame : public Frame {
 protected:
  SmallFeedFrame() : Frame(4) {}
};

TEST_F(SmallFeedFrame, LostEventsAreReportedAndFollowedByAFullPass) {
  start();
  for (std::uint64_t n = 1; n <= 5; ++n) write_config(n);  // ten events into a ring of four
  bench.settle();
  EXPECT_EQ(bench.count({.level = Level::warn,
                         .target = "vorn_orchestrator::test",
                         .message = "watch feed lagged; re-syncing from a full pass",
                         .fields = {{"missed", "6"}}}),
            1U);
  EXPECT_EQ(body.lags, 1);
  // The immediate first pass and the one that makes up for the lost events.
  EXPECT_EQ(body.passes, 2);
  // The four still kept (two transactions) come as their two creations and the last closing event.
  EXPECT_EQ(body.events, 3);
  EXPECT_EQ(body.applied, 1);
  const auto lag = bench.capture.matching({.level = Level::warn});
  ASSERT_EQ(lag.size(), 1U);
  // The warning must carry the span handed to run_frame, so it can be traced to its loop.
  EXPECT_EQ(lag[0].spans, std::vector<std::string>{"orchestrator.test"});
}

TEST_F(Frame, ASnapshotInstallIsALagOfOne) {
  start();
  bench.memory.consensus->publish_snapshot_lag();
  bench.settle();
  // The number of changes behind a snapshot is unknown, so the frame reports 1.
  EXPECT_EQ(bench.count({.level = Level::warn, .fields = {{"missed", "1"}}}), 1U);
  EXPECT_EQ(body.passes, 2);
}

TEST(OrchestratorJoin, AThrowingLoopIsReportedAndTheOthersAreStillJoined) {
  testutil::LoopHarness bench;
  auto fine = []() -> boost::asio::awaitable<void> { co_return; };
  auto throwing = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine: the exception is then raised inside the
    // spawned loop, not here where the lambda is called.
    co_return;
  };
  std::vector<JoinHandle<void>> loops;
  loops.push_back(bench.spawn(fine()));
  loops.push_back(bench.spawn(throwing()));
  // A good loop after the throwing one shows that the join goes on past the failure.
  loops.push_back(bench.spawn(fine()));
  auto joined = bench.spawn(Orchestrator::join(Orchestrator(std::move(loops))));
  bench.settle();
  ASSERT_TRUE(joined.is_finished());
  const auto events = bench.capture.matching({.target = "vorn_orchestrator"});
  // Exactly one warning for the throwing loop and one closing message; the good loops add nothing.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].level, Level::warn);
  EXPECT_EQ(events[0].message, "orchestration loop did not stop cleanly");
  EXPECT_NE(events[0].field_text("error").value_or("").find("boom"), std::string::npos);
  EXPECT_EQ(events[1].message, "orchestration loops stopped");
}

TEST(OrchestratorSpawn, StartsEightLoopsThatStopOnTheToken) {
  testutil::LoopHarness bench;
  OrchestratorConfig config;
  // Differs from the default so that the start message proves the config is passed through.
  config.keyring_rotate_after = std::chrono::seconds(7);
  Orchestrator loops = Orchestrator::spawn_with_config(config, bench.memory.store, bench.token,
                                                       bench.io.get_executor(), bench.clock);
  EXPECT_EQ(loops.size(), 8U);
  EXPECT_EQ(bench.count({.level = Level::info,
                         .target = "vorn_orchestrator",
                         .message = "starting orchestration loops",
                         .fields = {{"reconcile_interval_ms", "30000"},
                                    {"reaper_batch_ms", "250"},
                                    {"allocator_retry_ms", "300000"},
                                    {"reaper_force_at", "1000"},
                                    {"keyring_rotate_after_secs", "7"},
                                    {"keyring_phase_settle_secs", "60"}}}),
            1U);
  // Lets the loops start before the token is cancelled, so each one stops from its wait.
  bench.settle();
  bench.token.cancel();
  auto joined = bench.spawn(Orchestrator::join(std::move(loops)));
  bench.settle();
  ASSERT_TRUE(joined.is_finished());
  for (const char* stopped :
       {"replicated orchestrator stopped", "global orchestrator stopped",
        "jobs orchestrator stopped", "keyring loop stopped", "allocator stopped",
        "restart supervisor stopped", "rolling updater stopped", "task reaper stopped"}) {
    EXPECT_EQ(bench.count({.level = Level::debug, .message = stopped}), 1U) << stopped;
  }
  // Stopping on the token is a clean end and must not be reported as a failure.
  EXPECT_EQ(bench.count({.message = "orchestration loop did not stop cleanly"}), 0U);
  EXPECT_EQ(bench.count({.message = "orchestration loops stopped"}), 1U);
}

TEST(OrchestratorConfig, KeyringSecondsBeyondTheClockSaturate) {
  const OrchestratorConfig config =
      OrchestratorConfig::with_keyring_secs(std::numeric_limits<std::uint64_t>::max(), 90);
  EXPECT_EQ(config.keyring_phase_settle, std::chrono::seconds(90));
  // The clock's maximum cut to whole seconds, which loses less than a second. Adding one hour
  // below therefore passes the maximum and has to saturate.
  EXPECT_EQ(config.keyring_rotate_after,
            std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()));
  EXPECT_EQ(config.reconcile_interval, OrchestratorConfig{}.reconcile_interval);
  // A due time that far ahead stays the latest moment instead of wrapping into the past.
  EXPECT_EQ(saturating_add(Clock::time_point{} + 1h, config.keyring_rotate_after),
            Clock::time_point::max());
}

TEST(OrchestrationComponent, RunsTheLoopsUntilTheTokenAndJoinsThem) {
  testutil::LoopHarness bench;
  OrchestrationComponent component(bench.io.get_executor(), OrchestratorConfig{}, bench.clock);
  JoinHandle<void> handle = component.start(bench.memory.store, bench.token);
  bench.settle();
  // Without a cancelled token the component keeps running, so its handle must still be open here.
  EXPECT_FALSE(handle.is_finished());
  EXPECT_EQ(bench.count({.message = "starting orchestration loops"}), 1U);
  bench.stop();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(bench.count({.message = "orchestration loops stopped"}), 1U);
}

}  // namespace
}  // namespace vorn::orchestrator
