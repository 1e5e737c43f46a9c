#include "vorn-base/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;

// Takes the lock, notes `name`, yields once while holding it, then releases it. A cancelled
// wait notes "<name> aborted".
asio::awaitable<void> take_and_note(AsyncMutex& mutex, std::vector<std::string>& log,
                                    std::string name) {
  try {
    AsyncMutex::Guard guard = co_await mutex.lock();
    log.push_back(name);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log.push_back(name + " done");
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    log.push_back(name + " aborted");
  }
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock().has_value());
  first->reset();
  EXPECT_FALSE(mutex.is_locked());
  std::optional<AsyncMutex::Guard> second = mutex.try_lock();
  EXPECT_TRUE(second.has_value());
  // Moving a guard moves the ownership; the moved-from guard releases nothing.
  AsyncMutex::Guard moved = std::move(*second);
  second.reset();
  EXPECT_TRUE(mutex.is_locked());
  moved.reset();
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndLateComersCannotOvertake) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  std::optional<AsyncMutex::Guard> holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  for (const char* name : {"a", "b", "c", "d"}) {
    asio::co_spawn(io, take_and_note(mutex, log, name), asio::detached);
  }
  io.poll();
  EXPECT_TRUE(log.empty());

  holder->reset();
  // The lock went straight to "a", which has not run yet: it is not free for anyone else.
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock().has_value());
  asio::co_spawn(io, take_and_note(mutex, log, "late"), asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "a done", "b", "b done", "c", "c done", "d",
                                           "d done", "late", "late done"}));
  EXPECT_FALSE(mutex.is_locked());
}

// The lock held by the test, "a" (cancellable through cancel_a) and then "b" waiting for it.
class TwoWaiters : public ::testing::Test {
 protected:
  void SetUp() override {
    holder = mutex.try_lock();
    asio::co_spawn(io, take_and_note(mutex, log, "a"),
                   asio::bind_cancellation_slot(cancel_a.slot(), asio::detached));
    asio::co_spawn(io, take_and_note(mutex, log, "b"), asio::detached);
    io.poll();
  }

  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  std::optional<AsyncMutex::Guard> holder;
  asio::cancellation_signal cancel_a;
};

TEST_F(TwoWaiters, ACancelledWaiterHoldsNothingAndTheNextWaiterGetsTheLock) {
  cancel_a.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(log, std::vector<std::string>{"a aborted"});
  EXPECT_TRUE(mutex.is_locked());

  holder->reset();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a aborted", "b", "b done"}));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(TwoWaiters, ACancellationAfterTheHandOverLeavesTheWaiterHoldingTheLock) {
  holder->reset();  // handed to "a", whose resumption is queued
  cancel_a.emit(asio::cancellation_type::terminal);
  io.run();
  // The cancellation came too late to matter: "a" resumed holding the lock and ran to its end,
  // and "b" got the lock after it. Nothing was lost or held twice.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "a done", "b", "b done"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, ExcludesTasksOnManyThreadsWhileGuardsAreHeldAcrossWaits) {
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 2});
  AsyncMutex mutex;
  int inside = 0;
  int most_inside = 0;
  long total = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      AsyncMutex::Guard guard = co_await mutex.lock();
      most_inside = std::max(most_inside, ++inside);
      const long seen = total;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      total = seen + 1;
      --inside;
    }
  };
  auto all = [&]() -> asio::awaitable<void> {
    std::vector<std::future<void>> done;
    for (int t = 0; t < 8; ++t) {
      done.push_back(asio::co_spawn(rt.executor(), worker(), asio::use_future));
    }
    for (auto& d : done) {
      co_await run_blocking([&d] { d.get(); });
    }
  };
  testing::run_on(rt, all());
  EXPECT_EQ(total, 8 * 200);
  EXPECT_EQ(most_inside, 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AGuardMayOutliveItsMutex) {
  std::optional<AsyncMutex::Guard> guard;
  {
    AsyncMutex mutex;
    guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
  }
  guard->reset();
  EXPECT_FALSE(static_cast<bool>(*guard));
}

}  // namespace
}  // namespace vorn
