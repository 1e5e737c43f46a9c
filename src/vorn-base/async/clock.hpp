// Clock: the time source of vorn's loops, so that they can be tested without sleeping.
//
// Production code uses Clock::system(); tests use a ManualClock and move time by hand. Interval
// and Deadline are built on a Clock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "vorn-base/async/wait_list.hpp"

namespace vorn {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and periods.
  virtual time_point now() const = 0;
  // Wall-clock time, for timestamps.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // Completes when now() has reached `deadline` (at once when it has). Cancellable through Asio
  // (ends with operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
  boost::asio::awaitable<void> sleep(duration d) { return sleep_until(now() + d); }

  // The real clock (steady and system clocks, Asio timers).
  static const std::shared_ptr<Clock>& system();
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// A clock that stands still until advance() moves it. Sleeps end when the clock is moved to or
// past their deadline; their coroutines then resume through their executors (a test runs its
// io_context, e.g. poll(), after advancing).
class ManualClock final : public Clock {
 public:
  // Starts at `start` (monotonic) and `wall_start` (wall clock).
  explicit ManualClock(time_point start = time_point(),
                       std::chrono::system_clock::time_point wall_start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves both clocks forward by `d` (negative values are refused) and wakes due sleepers.
  void advance(duration d);
  // Sleeps currently waiting (lets a test check that a loop is parked before advancing).
  std::size_t pending_sleeps() const;

 private:
  struct State {
    mutable std::mutex mutex;
    time_point now;
    std::chrono::system_clock::time_point wall;
    detail::WaitList sleepers;
  };
  std::shared_ptr<State> state_;
};

// A periodic tick. The first tick is due at once (or at the given first time); each later tick is
// due one period after the previous one was due. What happens to ticks missed while the loop was
// busy is the interval's `MissedTicks`:
// - delay (the default): when a tick is taken late (more than 5 ms after it was due) the
//   following one is due one period after the late moment instead, so missed ticks are not
//   fired in a burst;
// - catch_up: the schedule never shifts; every missed tick is due at once, one after the other.
// Not synchronised: an Interval belongs to one loop.
class Interval {
 public:
  enum class MissedTicks { delay, catch_up };

  Interval(std::shared_ptr<Clock> clock, Clock::duration period,
           MissedTicks missed = MissedTicks::delay);
  Interval(std::shared_ptr<Clock> clock, Clock::time_point first, Clock::duration period,
           MissedTicks missed = MissedTicks::delay);

  // Waits for the next tick and returns the time it was due.
  boost::asio::awaitable<Clock::time_point> tick();
  // The due tick (taken), or nullopt when the next one is still ahead.
  std::optional<Clock::time_point> try_tick();
  // Completes when a tick is due; takes nothing.
  boost::asio::awaitable<void> ready() const;
  // Makes the next tick due one period from now.
  void reset();

  Clock::time_point next() const noexcept { return next_; }
  Clock::duration period() const noexcept { return period_; }

 private:
  std::shared_ptr<Clock> clock_;
  Clock::duration period_;
  Clock::time_point next_;
  MissedTicks missed_;
};

// The end of the period a loop that waits `period` at a time, starting at `from`, would be in at
// `now`: from + k * period for the smallest k >= 1 that is not before `now`. A loop that has
// nothing to do sleeps without a timer and, once woken by new work, waits until this moment, so
// the work is done exactly when a loop that woke every period would have done it.
Clock::time_point period_end_after(Clock::time_point from, Clock::duration period,
                                   Clock::time_point now);

// `at` plus `d`, saturating at the clock's end: a bound given as a huge duration (a user's
// "wait forever") is never wrapped into the past.
Clock::time_point saturating_after(Clock::time_point at, Clock::duration d);

// A moment that is either unset or armed. Loops use it for debouncing and batching: "arm if
// unset" keeps the earlier moment, "force now" makes it due at once. Not synchronised: a Deadline
// belongs to one loop.
class Deadline {
 public:
  explicit Deadline(std::shared_ptr<Clock> clock);

  bool is_armed() const noexcept { return at_.has_value(); }
  std::optional<Clock::time_point> at() const noexcept { return at_; }

  // Sets the moment (replacing any earlier one).
  void arm_at(Clock::time_point at) { at_ = at; }
  // Arms `d` from now unless already armed; true when it armed.
  bool arm_if_unset(Clock::duration d);
  // Makes it due now (armed or not).
  void force_now();
  void clear() noexcept { at_.reset(); }

  // Armed and due.
  bool expired() const;
  // When expired: clears it and answers true.
  bool try_take();
  // Completes when it is due; never while unset (until cancelled). Takes nothing.
  boost::asio::awaitable<void> ready() const;
  // Waits until due, then clears it.
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<Clock> clock_;
  std::optional<Clock::time_point> at_;
};

}  // namespace vorn
