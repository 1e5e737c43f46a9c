/*
 * Tests how cancellation spreads through CancellationToken: from parent to child, to registered
 * callbacks, to coroutines that wait for it, and to operations wrapped in with_cancellation. The
 * callback tests also pin down lifetime rules, above all that dropping a registration waits for a
 * callback running on another thread. The coroutine tests drive an io_context on the test thread,
 * one of them with a second thread doing the cancelling.
 */
#include "vorn-base/async/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CancellationToken, ParentCancelsChildrenButNotTheReverse) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();

  // Cancelling from the leaf upwards lets each step check that the tokens above it are still live.
  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made from a cancelled token starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, CopiesShareTheState) {
  CancellationToken a;
  CancellationToken b = a;
  b.cancel();
  // A copy holds the same shared state, so cancelling through b is visible through a. A separately
  // made token has its own state and compares unequal.
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == CancellationToken());
}

TEST(CancellationToken, CallbacksRunOnceAndCanBeUnregistered) {
  CancellationToken token;
  int ran = 0, dropped = 0;
  auto kept = token.on_cancel([&] { ++ran; });
  {
    // The registration is destroyed at the end of this block, which removes its callback before
    // the token is cancelled.
    auto gone = token.on_cancel([&] { ++dropped; });
  }
  token.cancel();
  // The second call finds the cancelled flag set and returns early, so ran stays at 1.
  token.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on a cancelled token runs the callback at once.
  auto late = token.on_cancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

// A registration dropped while its callback runs on the cancelling thread waits for it: the
// owner frees what the callback uses right after (an assignment stream, say). From inside the
// callback itself the drop returns at once.
TEST(CancellationToken, DroppingARegistrationWaitsForItsRunningCallback) {
  CancellationToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::optional<CancelRegistration> registration;
  registration.emplace(token.on_cancel([&] {
    started = true;
    // Keeps the callback running long enough for the main thread to drop the registration
    // meanwhile. Without the wait in unregister, finished would still be false at the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  }));
  std::thread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  registration.reset();
  EXPECT_TRUE(finished);
  canceller.join();

  CancellationToken second;
  std::optional<CancelRegistration> self;
  bool dropped_inside = false;
  self.emplace(second.on_cancel([&] {
    // Here the dropping thread is the one running the callback, so waiting for it to finish would
    // deadlock. The closure itself outlives the drop, because cancel() moved it into a local
    // variable before calling it.
    self.reset();
    dropped_inside = true;
  }));
  second.cancel();
  EXPECT_TRUE(dropped_inside);
}

TEST(CancellationToken, ManyShortLivedChildrenLeaveALiveChildWorking) {
  CancellationToken root;
  int cancelled_children = 0;
  // The state of each child dies at the end of its iteration, and its destructor removes the link
  // from root, so the links do not pile up.
  for (int i = 0; i < 1000; ++i) {
    CancellationToken c = root.child();
    (void)c;
  }
  CancellationToken live = root.child();
  auto reg = live.on_cancel([&] { ++cancelled_children; });
  root.cancel();
  EXPECT_EQ(cancelled_children, 1);
}

TEST(CancellationToken, CancelledWaitCompletesWhenCancelledFromAnotherThread) {
  asio::io_context io;
  CancellationToken token;
  // The token is captured by value, so the thread holds its own reference to the shared state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(1ms);
    token.cancel();
  });
  testing::run_until_done(io, token.cancelled());
  EXPECT_TRUE(token.is_cancelled());
  canceller.join();
}

TEST(CancellationToken, ParentCancelEndsAChildTimerWaitAtOnce) {
  asio::io_context io;
  CancellationToken parent;
  CancellationToken child = parent.child();
  bool aborted = false;
  bool timer_fired = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        try {
          // The timer is set for an hour, so an early end can only come from the cancelled token.
          co_await with_cancellation(child, timer.async_wait(asio::use_awaitable));
          timer_fired = true;
        } catch (const boost::system::system_error& e) {
          // The aborted wait surfaces as an exception carrying operation_aborted.
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Cancels the parent, not the token the wait was given, so the signal has to travel
        // through the child link.
        parent.cancel();
        co_return;
      },
      asio::detached);
  // Returns only once the hour-long timer wait has ended.
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(timer_fired);
}

TEST(CancellationToken, WithCancellationReturnsTheResultWhenTheOperationWins) {
  asio::io_context io;
  CancellationToken token;
  auto value = testing::run_until_done(
      io, with_cancellation(token, []() -> asio::awaitable<int> { co_return 42; }()));
  // The operation finishes while the token is live, so its own result comes through.
  EXPECT_EQ(value, 42);
  // An already-cancelled token refuses to start the operation.
  token.cancel();
  EXPECT_THROW(testing::run_until_done(
                   io, with_cancellation(token, []() -> asio::awaitable<int> { co_return 1; }())),
               boost::system::system_error);
}

}  // namespace
}  // namespace vorn
