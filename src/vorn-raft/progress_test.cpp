#include "vorn-raft/progress.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "vorn-raft/testing/engine_fixtures.hpp"

namespace vorn::raft::engine {
namespace {

using fixtures::lid;
using Mode = Progress::Mode;

// Every row starts from a target probed from index 10 at time 0, runs `before`, then `event`,
// and checks where the transition left the target.
TEST(ProgressTest, Transitions) {
  struct Row {
    const char* name;
    std::function<void(Progress&)> before;
    std::function<void(Progress&)> event;
    Mode mode;
    Index next;
    std::optional<LogId> matched;
    std::size_t inflight;
    bool restarted;  // the event moved the generation: older answers no longer move the position
    bool paused;     // nothing is sent before the retry time (100)
  };
  auto nothing = [](Progress&) {};
  const Row rows[] = {
      {"a request in flight", nothing, [](Progress& p) { p.sent(1, 2); }, Mode::Probe, 12,
       std::nullopt, 1, false, false},
      {"success while probing moves to pipeline", [](Progress& p) { p.sent(1, 2); },
       [](Progress& p) { p.on_success(1, 0, lid(1, 11)); }, Mode::Pipeline, 12, lid(1, 11), 0,
       false, false},
      {"success of a heartbeat behind the position raises only the match",
       [](Progress& p) { p.sent(1, 0); }, [](Progress& p) { p.on_success(1, 0, lid(1, 4)); },
       Mode::Pipeline, 10, lid(1, 4), 0, false, false},
      {"conflict while probing steps back one entry", [](Progress& p) { p.sent(1, 2); },
       [](Progress& p) { p.on_conflict(1, 0, lid(1, 9)); }, Mode::Probe, 9, std::nullopt, 0, true,
       false},
      {"a second conflict steps back twice as far",
       [](Progress& p) {
         p.sent(1, 2);
         p.on_conflict(1, 0, lid(1, 9));
         p.sent(2, 2);
       },
       [](Progress& p) { p.on_conflict(2, 1, lid(1, 8)); }, Mode::Probe, 7, std::nullopt, 0, true,
       false},
      {"conflict while pipelining probes again from the match",
       [](Progress& p) {
         p.sent(1, 2);
         p.on_success(1, 0, lid(1, 11));
         p.sent(2, 2);
       },
       [](Progress& p) { p.on_conflict(2, 0, lid(1, 11)); }, Mode::Probe, 12, lid(1, 11), 0, true,
       false},
      {"conflict never steps back behind the match",
       [](Progress& p) {
         p.sent(1, 2);
         p.on_success(1, 0, lid(1, 11));
         p.sent(2, 2);
         p.on_conflict(2, 0, lid(1, 11));
         p.sent(3, 2);
       },
       [](Progress& p) { p.on_conflict(3, 1, lid(1, 11)); }, Mode::Probe, 12, lid(1, 11), 0, true,
       false},
      {"conflict to a request of an older generation is ignored",
       [](Progress& p) {
         p.sent(1, 2);
         p.sent(2, 2);
         p.on_conflict(2, 0, lid(1, 11));
       },
       [](Progress& p) { p.on_conflict(1, 0, lid(1, 9)); }, Mode::Probe, 11, std::nullopt, 0, false,
       false},
      {"success of an older generation raises the match but keeps probing",
       [](Progress& p) {
         p.sent(1, 2);
         p.sent(2, 2);
         p.on_conflict(2, 0, lid(1, 11));
       },
       [](Progress& p) { p.on_success(1, 0, lid(1, 11)); }, Mode::Probe, 12, lid(1, 11), 0, false,
       false},
      {"partial success continues after the follower's last matching entry",
       [](Progress& p) { p.sent(1, 2); },
       [](Progress& p) { p.on_partial_success(1, 0, lid(1, 5)); }, Mode::Probe, 6, lid(1, 5), 0,
       true, false},
      {"failure probes again from the request and pauses", [](Progress& p) { p.sent(1, 2); },
       [](Progress& p) { p.on_failure(1, 0, lid(1, 9), Time(100)); }, Mode::Probe, 10, std::nullopt,
       0, true, true},
      {"failure of an older generation only pauses",
       [](Progress& p) {
         p.sent(1, 2);
         p.on_conflict(1, 0, lid(1, 9));
       },
       [](Progress& p) { p.on_failure(7, 0, lid(1, 3), Time(100)); }, Mode::Probe, 9, std::nullopt,
       0, false, true},
      {"a follower behind the purge point gets a snapshot", nothing,
       [](Progress& p) { p.begin_snapshot(5); }, Mode::Snapshot, 10, std::nullopt, 0, false, false},
      {"a delivered snapshot resumes probing right after it",
       [](Progress& p) { p.begin_snapshot(5); },
       [](Progress& p) { p.on_snapshot_delivered(lid(2, 40)); }, Mode::Probe, 41, lid(2, 40), 0,
       true, false},
      {"a failed snapshot pauses and is sent again later", [](Progress& p) { p.begin_snapshot(5); },
       [](Progress& p) { p.on_snapshot_failed(Time(100)); }, Mode::Probe, 10, std::nullopt, 0,
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Progress p(10, Time(0));
    row.before(p);
    const auto gen = p.generation();
    row.event(p);
    EXPECT_EQ(p.mode(), row.mode);
    EXPECT_EQ(p.next_index(), row.next);
    EXPECT_EQ(p.matched(), row.matched);
    EXPECT_EQ(p.inflight(), row.inflight);
    EXPECT_EQ(p.generation() != gen, row.restarted);
    EXPECT_EQ(p.paused(Time(0)), row.paused);
    EXPECT_EQ(p.retry_deadline(Time(0)),
              row.paused ? std::optional<Time>(Time(100)) : std::nullopt);
  }
}

TEST(ProgressTest, WindowFollowsTheMode) {
  Progress p(0, Time(0));
  EXPECT_EQ(p.window(64), 1u);
  p.sent(1, 1);
  p.on_success(1, 0, lid(1, 0));
  EXPECT_EQ(p.window(64), 64u);
  p.begin_snapshot(2);
  EXPECT_EQ(p.window(64), 0u);
}

TEST(ProgressTest, APausedTargetIsDueAtItsRetryTimeUntilResumed) {
  Progress p(3, Time(0));
  p.sent(1, 1);
  p.on_failure(1, 0, std::nullopt, Time(100));
  EXPECT_FALSE(p.retry_due(Time(99)));
  EXPECT_TRUE(p.paused(Time(99)));
  EXPECT_TRUE(p.retry_due(Time(100)));
  EXPECT_FALSE(p.paused(Time(100)));
  EXPECT_EQ(p.next_index(), 0u);  // probed again from the start of the log
  p.resume();
  EXPECT_FALSE(p.retry_due(Time(100)));
  EXPECT_EQ(p.retry_deadline(Time(50)), std::nullopt);
}

}  // namespace
}  // namespace vorn::raft::engine
