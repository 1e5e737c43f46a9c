// The watch: the waits a receiver leaves behind when it stops waiting, and the wake-ups of those
// that stay.
#include "vorn-raft/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace vorn::raft {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Waits for a value above `above` for at most `limit`: whether one came.
asio::awaitable<bool> wait_above(WatchReceiver<int> rx, int above,
                                 std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto outcome = co_await (rx.changed_where([above](const int& v) { return v > above; }) ||
                           timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

TEST(Watch, AWaitThatEndsUnwokenLeavesNothingBehind) {
  // A wait for a value that never comes ends by its timer; every later value must not find it
  // (a forwarded write waits so for a change of leader that does not happen, once per write).
  asio::io_context io;
  WatchSender<int> tx(0);
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 50; ++i) {
    waits.push_back(asio::co_spawn(io, wait_above(tx.subscribe(), 1000, 1ms), asio::use_future));
  }
  io.run();
  for (auto& w : waits) EXPECT_FALSE(w.get());
  for (int v = 1; v <= 5; ++v) tx.send(v);
  EXPECT_EQ(tx.waiting(), 0u);
}

TEST(Watch, WaitersAreWokenOnlyByValuesTheyWaitFor) {
  struct Case {
    std::string name;
    int threshold;
    std::vector<int> sent;
    bool woken;
  };
  const std::vector<Case> cases = {
      {"a matching value wakes it", 2, {1, 2, 3}, true},
      {"values below the threshold do not", 5, {1, 2, 3}, false},
      {"nothing sent", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    WatchSender<int> tx(0);
    auto wait =
        asio::co_spawn(io, wait_above(tx.subscribe(), c.threshold, 200ms), asio::use_future);
    io.run_for(5ms);  // the receiver is waiting now
    EXPECT_EQ(tx.waiting(), 1u);
    for (int v : c.sent) tx.send(v);
    io.run();
    EXPECT_EQ(wait.get(), c.woken);
    // Woken or given up, the wait is gone from the sender.
    EXPECT_EQ(tx.waiting(), 0u);
  }
}

TEST(Watch, AClosedWatchEndsEveryWait) {
  asio::io_context io;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  auto wait = asio::co_spawn(
      io, [rx]() mutable -> asio::awaitable<bool> { co_return co_await rx.changed(); },
      asio::use_future);
  io.run_for(5ms);
  EXPECT_EQ(tx.waiting(), 1u);
  EXPECT_TRUE(tx.close());
  io.run();
  EXPECT_FALSE(wait.get());
  EXPECT_EQ(tx.waiting(), 0u);
}

// The wait with a deadline: how each way of ending it is told, and that none leaves its entry
// behind. A cancelled wait (the losing side of a race) answers without throwing.
TEST(Watch, AWaitWithADeadlineTellsHowItEnded) {
  enum class Then { Send, Close, Nothing, Cancel };
  struct Case {
    std::string name;
    Then then;
    WatchWait expected;
  };
  const std::vector<Case> cases = {
      {"a matching value", Then::Send, WatchWait::Changed},
      {"the watch closed", Then::Close, WatchWait::Closed},
      {"nothing until the deadline", Then::Nothing, WatchWait::TimedOut},
      {"cancelled, as the losing side of a race is", Then::Cancel, WatchWait::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    const auto deadline = std::chrono::steady_clock::now() + 100ms;
    std::function<bool(const int&)> above_one = [](const int& v) { return v > 1; };
    asio::cancellation_signal signal;
    auto wait = asio::co_spawn(io, rx.changed_where_until(above_one, deadline),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    io.run_for(5ms);
    EXPECT_EQ(tx.waiting(), 1u);
    tx.send(1);  // does not match: the wait goes on
    io.run_for(5ms);
    if (c.then == Then::Send) tx.send(2);
    if (c.then == Then::Close) tx.close();
    if (c.then == Then::Cancel) signal.emit(asio::cancellation_type::all);
    io.run();
    EXPECT_EQ(wait.get(), c.expected);
    EXPECT_EQ(tx.waiting(), 0u);
    if (c.then == Then::Nothing) {
      EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    }
  }
}

}  // namespace
}  // namespace vorn::raft
