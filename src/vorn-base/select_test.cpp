#include "vorn-base/async/select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Select, WithEverythingReadyTheEarlierBranchWinsAndTheOthersKeepTheirItems) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Interval interval(clock, 30s);  // first tick due at once
  auto [tx, rx] = AsyncQueue<int>::unbounded();
  tx.push(7);
  CancellationToken cancelled;
  cancelled.cancel();

  auto r =
      testing::run_until_done(io, select(on_cancelled(cancelled), on_tick(interval), on_recv(rx)));
  EXPECT_EQ(r.index(), 0u);
  EXPECT_EQ(rx.size(), 1u);                  // the item was not taken
  EXPECT_EQ(interval.next(), clock->now());  // nor the tick

  CancellationToken live;
  r = testing::run_until_done(io, select(on_cancelled(live), on_tick(interval), on_recv(rx)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), clock->now());
  EXPECT_EQ(rx.size(), 1u);

  r = testing::run_until_done(io, select(on_cancelled(live), on_tick(interval), on_recv(rx)));
  ASSERT_EQ(r.index(), 2u);
  EXPECT_EQ(std::get<2>(r), std::optional<int>(7));
}

TEST(Select, BranchesThatBecomeReadyTogetherWhileWaitingStillFollowTheOrder) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Deadline deadline(clock);
  deadline.arm_at(clock->now() + 1s);
  auto [tx, rx] = Broadcast<int>::channel(4);
  auto future = asio::co_spawn(io, select(on_deadline(deadline), on_recv(rx)), asio::use_future);
  io.poll();
  // Both become ready before the selecting coroutine runs again.
  tx.send(1);
  clock->advance(1s);
  io.restart();
  io.run();
  auto r = future.get();
  EXPECT_EQ(r.index(), 0u);
  EXPECT_FALSE(deadline.is_armed());  // winning cleared it
  auto kept = rx.try_recv();
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ(**kept, 1);
}

TEST(Select, WakesOnAnItemSentFromAnotherThread) {
  asio::io_context io;
  CancellationToken token;
  Notify notify;
  auto [wtx, wrx] = Watch<int>::channel(0);
  std::thread other([&notify] { notify.notify_one(); });
  auto r = testing::run_until_done(
      io, select(on_cancelled(token), on_changed(wrx), on_notified(notify)));
  other.join();
  EXPECT_EQ(r.index(), 2u);
  EXPECT_FALSE(notify.try_take());  // the winner took the permit
  std::thread sender([tx = wtx] { tx.send(5); });
  r = testing::run_until_done(io,
                              select(on_cancelled(token), on_changed(wrx), on_notified(notify)));
  sender.join();
  ASSERT_EQ(r.index(), 1u);
  EXPECT_TRUE(std::get<1>(r));
  EXPECT_EQ(wrx.borrow(), 5);
}

TEST(Select, AClosedChannelIsReady) {
  asio::io_context io;
  auto [tx, rx] = OneShot<int>::channel();
  { auto gone = std::move(tx); }
  CancellationToken token;
  auto r = testing::run_until_done(io, select(on_cancelled(token), on_recv(rx)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_FALSE(std::get<1>(r).has_value());
}

TEST(Select, CancellingTheSelectingCoroutineEndsIt) {
  asio::io_context io;
  CancellationToken outer;
  auto [tx, rx] = AsyncQueue<int>::unbounded();
  Deadline never(Clock::system());
  bool aborted = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await with_cancellation(outer, select(on_deadline(never), on_recv(rx)));
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::detached);
  io.poll();
  outer.cancel();
  io.restart();
  io.run();
  EXPECT_TRUE(aborted);
  tx.push(1);
  EXPECT_EQ(rx.size(), 1u);
}

// 100k items race a fast real timer on a multi-threaded run time: every item arrives exactly
// once and in order, however often the tick wins.
TEST(Select, UnderLoadNoItemIsLostToTheTimer) {
  constexpr int kItems = 100000;
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  auto [tx, rx] = AsyncQueue<int>::unbounded();
  auto consume = [](AsyncQueue<int>::Receiver r) -> asio::awaitable<std::pair<int, int>> {
    Interval interval(Clock::system(), 50us);
    CancellationToken token;
    int expected = 0, ticks = 0;
    for (;;) {
      auto got = co_await select(on_cancelled(token), on_tick(interval), on_recv(r));
      if (got.index() == 1) {
        ++ticks;
        continue;
      }
      auto& item = std::get<2>(got);
      if (!item) co_return std::pair{expected, ticks};
      if (*item != expected) co_return std::pair{-1, ticks};
      ++expected;
    }
  };
  auto result =
      asio::co_spawn(asio::make_strand(rt.executor()), consume(std::move(rx)), asio::use_future);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kItems; ++i) {
      tx.push(i);
      // Pauses let the consumer catch up, so it waits (and races the timer) often.
      if (i % 100 == 0) std::this_thread::sleep_for(20us);
    }
  });
  producer.join();
  auto [received, ticks] = result.get();
  EXPECT_EQ(received, kItems);
  EXPECT_GT(ticks, 0);
}

// The same race with a broadcast receiver and a deadline that is re-armed after every win.
TEST(Select, UnderLoadNoBroadcastItemIsLostToADeadline) {
  constexpr int kItems = 100000;
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  auto [tx, rx] = Broadcast<int>::channel(kItems);  // room for all: no lag possible
  auto consume = [](Broadcast<int>::Receiver r) -> asio::awaitable<std::pair<int, int>> {
    Deadline deadline(Clock::system());
    int expected = 0, fired = 0;
    for (;;) {
      deadline.arm_if_unset(20us);
      auto got = co_await select(on_deadline(deadline), on_recv(r));
      if (got.index() == 0) {
        ++fired;
        continue;
      }
      auto& item = std::get<1>(got);
      if (!item) co_return std::pair{item.error().is_closed() ? expected : -2, fired};
      if (*item != expected) co_return std::pair{-1, fired};
      ++expected;
    }
  };
  auto result =
      asio::co_spawn(asio::make_strand(rt.executor()), consume(std::move(rx)), asio::use_future);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kItems; ++i) {
      tx.send(i);
      if (i % 100 == 0) std::this_thread::sleep_for(20us);
    }
  });
  producer.join();
  EXPECT_EQ(result.get().first, kItems);
}

}  // namespace
}  // namespace vorn
