#include "vorn-base/async/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

class ManualClockTest : public ::testing::Test {
 protected:
  // Runs everything that is ready after a change of the clock.
  void settle() {
    io.restart();
    io.poll();
  }
  Clock::duration since_start(Clock::time_point t) const { return t - start; }

  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Clock::time_point start = clock->now();
};

TEST_F(ManualClockTest, AThirtySecondIntervalFiresAtZeroThirtySixtyAndNeverEarly) {
  Interval interval(clock, 30s);
  std::vector<Clock::duration> fired;  // when each tick was due, from the start
  std::vector<Clock::duration> seen_at;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto due = co_await interval.tick();
          fired.push_back(since_start(due));
          seen_at.push_back(since_start(clock->now()));
        }
      },
      asio::detached);
  settle();
  ASSERT_EQ(fired.size(), 1u);  // the first tick is immediate

  for (Clock::duration step : {Clock::duration(29s), Clock::duration(999ms)}) {
    clock->advance(step);
    settle();
  }
  EXPECT_EQ(fired.size(), 1u) << "fired before 30 s";
  clock->advance(1ms);
  settle();
  ASSERT_EQ(fired.size(), 2u);

  clock->advance(29999ms);
  settle();
  EXPECT_EQ(fired.size(), 2u) << "fired before 60 s";
  clock->advance(1ms);
  settle();
  EXPECT_EQ(fired, (std::vector<Clock::duration>{0s, 30s, 60s}));
  EXPECT_EQ(seen_at, (std::vector<Clock::duration>{0s, 30s, 60s}));
  EXPECT_EQ(clock->pending_sleeps(), 0u);
}

TEST_F(ManualClockTest, AfterAMissedTickTheNextIsOnePeriodAfterTheLateOne) {
  Interval interval(clock, 30s);
  EXPECT_EQ(interval.try_tick(), start);
  clock->advance(100s);  // the tick due at 30 s is taken at 100 s
  EXPECT_EQ(interval.try_tick(), start + 30s);
  EXPECT_EQ(interval.next(), start + 130s);
  EXPECT_FALSE(interval.try_tick().has_value());  // no burst of missed ticks
  clock->advance(29s);
  EXPECT_FALSE(interval.try_tick().has_value());
  clock->advance(1s);
  EXPECT_EQ(interval.try_tick(), start + 130s);
  // Slightly late (within the tolerance) keeps the schedule.
  clock->advance(30s + 2ms);
  EXPECT_EQ(interval.try_tick(), start + 160s);
  EXPECT_EQ(interval.next(), start + 190s);
}

TEST_F(ManualClockTest, ACatchingUpIntervalFiresMissedTicksAtOnceOnItsOwnSchedule) {
  Interval interval(clock, 20s, Interval::MissedTicks::catch_up);
  EXPECT_EQ(interval.try_tick(), start);
  clock->advance(25s);  // a pass of 25 s: the tick due at 20 s fires at once
  EXPECT_EQ(interval.try_tick(), start + 20s);
  EXPECT_EQ(interval.next(), start + 40s);
  EXPECT_FALSE(interval.try_tick().has_value());
  clock->advance(15s);
  EXPECT_EQ(interval.try_tick(), start + 40s);
  // A pass of 45 s missed two ticks: both fire back to back, then the schedule goes on.
  clock->advance(45s);
  EXPECT_EQ(interval.try_tick(), start + 60s);
  EXPECT_EQ(interval.try_tick(), start + 80s);
  EXPECT_FALSE(interval.try_tick().has_value());
  EXPECT_EQ(interval.next(), start + 100s);
}

TEST_F(ManualClockTest, IntervalResetAndBadPeriods) {
  Interval interval(clock, 10s);
  interval.reset();
  EXPECT_EQ(interval.next(), start + 10s);
  EXPECT_FALSE(interval.try_tick().has_value());
  EXPECT_THROW(Interval(clock, 0s), std::invalid_argument);
  EXPECT_THROW(clock->advance(-1s), std::invalid_argument);
}

TEST_F(ManualClockTest, DeadlineArmIfUnsetKeepsTheEarlierMomentAndForceNowIsDue) {
  Deadline deadline(clock);
  EXPECT_FALSE(deadline.is_armed());
  EXPECT_FALSE(deadline.try_take());
  EXPECT_TRUE(deadline.arm_if_unset(50ms));
  clock->advance(10ms);
  EXPECT_FALSE(deadline.arm_if_unset(50ms));
  EXPECT_EQ(deadline.at(), start + 50ms);
  EXPECT_FALSE(deadline.expired());
  deadline.force_now();
  EXPECT_TRUE(deadline.expired());
  EXPECT_TRUE(deadline.try_take());
  EXPECT_FALSE(deadline.is_armed());
}

// A wait "forever" given as the largest duration ends at the clock's end, not in the past.
TEST_F(ManualClockTest, AHugeBoundSaturatesAtTheClocksEnd) {
  const auto after = start + 1h;
  EXPECT_EQ(saturating_after(after, 5s), after + 5s);
  EXPECT_EQ(saturating_after(after, -5s), after - 5s);
  EXPECT_EQ(saturating_after(after, Clock::duration::max()), Clock::time_point::max());
  EXPECT_EQ(saturating_after(Clock::time_point::max() - 1s, 2s), Clock::time_point::max());
  Deadline deadline(clock);
  EXPECT_TRUE(deadline.arm_if_unset(Clock::duration::max()));
  EXPECT_EQ(deadline.at(), Clock::time_point::max());
  clock->advance(24h);
  EXPECT_FALSE(deadline.expired());
}

TEST_F(ManualClockTest, DeadlineWaitEndsWhenTheClockReachesIt) {
  Deadline deadline(clock);
  deadline.arm_at(start + 5s);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await deadline.wait();
        done = true;
      },
      asio::detached);
  settle();
  clock->advance(4s);
  settle();
  EXPECT_FALSE(done);
  EXPECT_EQ(clock->pending_sleeps(), 1u);
  clock->advance(1s);
  settle();
  EXPECT_TRUE(done);
  EXPECT_FALSE(deadline.is_armed());
}

TEST_F(ManualClockTest, ACancelledSleepEndsAndLeavesNoSleeper) {
  CancellationToken token;
  bool aborted = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await with_cancellation(token, clock->sleep(1h));
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::detached);
  settle();
  EXPECT_EQ(clock->pending_sleeps(), 1u);
  token.cancel();
  io.restart();
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(clock->pending_sleeps(), 0u);
}

TEST_F(ManualClockTest, WallTimeMovesWithTheClock) {
  auto wall = clock->wall_now();
  clock->advance(90s);
  EXPECT_EQ(clock->wall_now() - wall, duration_cast<std::chrono::system_clock::duration>(90s));
}

TEST(PeriodEndAfter, TheEndOfThePeriodAMomentFallsIn) {
  const Clock::time_point from = Clock::time_point() + 1h;
  struct Case {
    Clock::duration now;  // from `from`
    Clock::duration end;
  };
  const Case cases[] = {
      {-5s, 100ms},   {0ms, 100ms},   {1ns, 100ms},   {50ms, 100ms},  {100ms, 100ms},
      {101ms, 200ms}, {250ms, 300ms}, {299ms, 300ms}, {300ms, 300ms}, {10s + 1ns, 10100ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(period_end_after(from, 100ms, from + c.now) - from, c.end)
        << duration_cast<milliseconds>(c.now).count() << " ms";
  }
  EXPECT_THROW(period_end_after(from, 0s, from), std::invalid_argument);
}

TEST(SystemClock, SleepsOnARealTimer) {
  asio::io_context io;
  auto clock = Clock::system();
  auto before = clock->now();
  testing::run_until_done(io, clock->sleep(1ms));
  EXPECT_GE(clock->now() - before, 1ms);
}

}  // namespace
}  // namespace vorn
