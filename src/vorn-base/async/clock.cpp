#include "vorn-base/async/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace vorn {

const std::shared_ptr<Clock>& Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

boost::asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

ManualClock::ManualClock(time_point start, std::chrono::system_clock::time_point wall_start)
    : state_(std::make_shared<State>()) {
  state_->now = start;
  state_->wall = wall_start;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  auto state = state_;  // the clock may go while a sleep waits; its state stays
  State* s = state.get();
  // An advance wakes every sleeper; one whose deadline is still ahead sleeps on.
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->now >= deadline) co_return;
    }
    co_await detail::async_wait_on(
        s->mutex, s->sleepers, [s, deadline] { return s->now >= deadline; },
        boost::asio::use_awaitable);
  }
}

void ManualClock::advance(duration d) {
  if (d < duration::zero()) throw std::invalid_argument("a ManualClock cannot go back in time");
  std::vector<std::shared_ptr<detail::WaitNode>> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    wake = state_->sleepers.take_all();
  }
  detail::wake_all(wake);
}

std::size_t ManualClock::pending_sleeps() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.pending_count();
}

// A tick taken later than this after it was due counts as missed.
constexpr Clock::duration kLateTolerance = std::chrono::milliseconds(5);

Interval::Interval(std::shared_ptr<Clock> clock, Clock::duration period, MissedTicks missed)
    : Interval(clock, clock->now(), period, missed) {}

Interval::Interval(std::shared_ptr<Clock> clock, Clock::time_point first, Clock::duration period,
                   MissedTicks missed)
    : clock_(std::move(clock)), period_(period), next_(first), missed_(missed) {
  if (period_ <= Clock::duration::zero()) {
    throw std::invalid_argument("an interval's period must be positive");
  }
}

std::optional<Clock::time_point> Interval::try_tick() {
  Clock::time_point now = clock_->now();
  if (now < next_) return std::nullopt;
  Clock::time_point due = next_;
  const bool late = now > due + kLateTolerance;
  next_ = late && missed_ == MissedTicks::delay ? now + period_ : due + period_;
  return due;
}

boost::asio::awaitable<void> Interval::ready() const { return clock_->sleep_until(next_); }

boost::asio::awaitable<Clock::time_point> Interval::tick() {
  for (;;) {
    if (auto due = try_tick()) co_return *due;
    co_await ready();
  }
}

void Interval::reset() { next_ = clock_->now() + period_; }

Clock::time_point period_end_after(Clock::time_point from, Clock::duration period,
                                   Clock::time_point now) {
  if (period <= Clock::duration::zero()) {
    throw std::invalid_argument("a period must be positive");
  }
  if (now <= from) return from + period;
  const auto periods = (now - from + period - Clock::duration(1)) / period;
  return from + period * periods;
}

Clock::time_point saturating_after(Clock::time_point at, Clock::duration d) {
  if (d <= Clock::duration::zero()) return at + d;
  return d >= Clock::time_point::max() - at ? Clock::time_point::max() : at + d;
}

Deadline::Deadline(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

bool Deadline::arm_if_unset(Clock::duration d) {
  if (at_) return false;
  at_ = saturating_after(clock_->now(), d);
  return true;
}

void Deadline::force_now() { at_ = clock_->now(); }

bool Deadline::expired() const { return at_ && clock_->now() >= *at_; }

bool Deadline::try_take() {
  if (!expired()) return false;
  at_.reset();
  return true;
}

boost::asio::awaitable<void> Deadline::ready() const {
  return clock_->sleep_until(at_.value_or(Clock::time_point::max()));
}

boost::asio::awaitable<void> Deadline::wait() {
  for (;;) {
    if (try_take()) co_return;
    co_await ready();
  }
}

}  // namespace vorn
