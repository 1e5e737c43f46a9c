/*
 * Checks what a join reports for tasks that return, throw, are aborted or are dropped with their
 * io_context, and how a group stops its tasks. Most tests drive a local io_context by hand: poll()
 * runs the tasks until they suspend, then the test stops them and joins. The last one uses a
 * Runtime with four workers instead.
 */
#include "vorn-base/async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> sleep_forever() {
  // In a test this wait ends only by cancellation, which use_awaitable throws as a system_error
  // holding operation_aborted, or by the frame being destroyed.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await timer.async_wait(asio::use_awaitable);
}

// Counts coroutine frames that ended (returned, threw or were destroyed).
struct EndCounter {
  std::atomic<int>* ended;
  ~EndCounter() { ++*ended; }
};

TEST(JoinHandle, JoinGivesTheValue) {
  asio::io_context io;
  auto handle = spawn(io.get_executor(), []() -> asio::awaitable<int> { co_return 41 + 1; }());
  auto r = testing::run_until_done(io, handle.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(handle.is_finished());
}

TEST(JoinHandle, ATaskThatThrewIsReportedAsThrownWithItsException) {
  asio::io_context io;
  auto handle = spawn(io.get_executor(), []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the throw happens inside the task and
    // not in the call that creates it.
    co_return 0;
  }());
  auto r = testing::run_until_done(io, handle.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_throw());
  EXPECT_EQ(r.error().message(), "task threw: boom");
  ASSERT_TRUE(r.error().cause());
  EXPECT_THROW(std::rethrow_exception(r.error().cause()), std::runtime_error);
}

TEST(JoinHandle, AnAbortedTaskIsReportedAsCancelled) {
  asio::io_context io;
  auto handle = spawn(io.get_executor(), sleep_forever());
  // Lets the task reach its timer, so that the abort has a wait to cancel.
  io.poll();
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  auto r = testing::run_until_done(io, handle.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "task was cancelled");
}

// Destroying the io_context destroys the completion handler uncalled, and its destructor records
// the cancellation. The state has let go of its strand by then, so the handle can outlive the
// context and be joined on another one.
TEST(JoinHandle, ATaskTheRunTimeDroppedIsReportedAsCancelled) {
  JoinHandle<void> handle;
  {
    asio::io_context io;
    handle = spawn(io.get_executor(), sleep_forever());
    io.poll();
  }  // the io_context goes with the task suspended in it
  ASSERT_TRUE(handle.is_finished());
  asio::io_context other;
  auto r = testing::run_until_done(other, handle.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(TaskGroup, ShutdownCancelsTheTokenAndJoinsInSpawnOrder) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  std::vector<int> finish_order;
  CancellationToken token = group.token();
  // Task 0 stops last and fails; task 1 stops first and ends well; task 2 ended before.
  group.spawn([](CancellationToken t, std::vector<int>& order) -> asio::awaitable<void> {
    co_await t.cancelled();
    // Each post goes back through the executor, which gives task 1 time to finish first; finish
    // order and spawn order then differ.
    for (int i = 0; i < 5; ++i)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    order.push_back(0);
    throw std::runtime_error("stopping went wrong");
  }(token, finish_order));
  group.spawn([](CancellationToken t, std::vector<int>& order) -> asio::awaitable<void> {
    co_await t.cancelled();
    order.push_back(1);
  }(token, finish_order));
  group.spawn([](std::vector<int>& order) -> asio::awaitable<void> {
    order.push_back(2);
    co_return;
  }(finish_order));
  // Task 2 ends here while the others wait on the token. No spawn follows, so add() does not get
  // to forget task 2, and the join still reports three outcomes.
  io.poll();
  EXPECT_FALSE(token.is_cancelled());

  auto outcomes = testing::run_until_done(io, group.shutdown());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(finish_order, (std::vector<int>{2, 1, 0}));
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_FALSE(outcomes[0].has_value());
  EXPECT_EQ(outcomes[0].error().message(), "task threw: stopping went wrong");
  EXPECT_TRUE(outcomes[1].has_value());
  EXPECT_TRUE(outcomes[2].has_value());
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, TheGroupTokenIsAChildOfTheParent) {
  asio::io_context io;
  CancellationToken parent;
  TaskGroup group(io.get_executor(), parent);
  parent.cancel();
  EXPECT_TRUE(group.token().is_cancelled());
  // This group is built after the cancellation, from a child made after it too, and must start out
  // cancelled.
  TaskGroup other(io.get_executor(), parent.child());
  EXPECT_TRUE(other.token().is_cancelled());
}

TEST(TaskGroup, DestroyingTheGroupCancelsAndEndsRunningTasks) {
  asio::io_context io;
  std::atomic<int> ended{0};
  {
    TaskGroup group(io.get_executor());
    for (int i = 0; i < 10; ++i) {
      // Half wait on an Asio timer (ended by the abort), half on the group token.
      if (i % 2 == 0) {
        // The closure is a temporary that is gone before the coroutine runs, so what the task
        // needs is passed as parameters, which live in its frame; captures would dangle.
        group.spawn([](std::atomic<int>* e) -> asio::awaitable<void> {
          EndCounter guard{e};
          co_await sleep_forever();
        }(&ended));
      } else {
        group.spawn([](std::atomic<int>* e, CancellationToken t) -> asio::awaitable<void> {
          EndCounter guard{e};
          co_await t.cancelled();
        }(&ended, group.token()));
      }
    }
    // Suspends all ten tasks, so the group is destroyed with five on timers and five on the token.
    io.poll();
    EXPECT_EQ(ended, 0);
  }
  // Everything left in the io_context ends: run() returns only when no task is left.
  io.restart();
  io.run();
  EXPECT_EQ(ended, 10);
}

TEST(TaskGroup, ManyTasksOnAMultiThreadedRunTime) {
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  TaskGroup group(rt.executor());
  std::atomic<int> sum{0};
  for (int i = 1; i <= 200; ++i) {
    group.spawn([](int v, std::atomic<int>& s, CancellationToken t) -> asio::awaitable<void> {
      // Added before the wait, so a task that first runs after the shutdown began still counts
      // towards the sum.
      s += v;
      // Keeps every task unfinished until the shutdown. Tasks that ended earlier would be
      // forgotten by later spawns, and fewer than 200 outcomes would come back.
      co_await t.cancelled();
    }(i, sum, group.token()));
  }
  // Blocks the test thread, which is not one of the workers, until all tasks have been joined; sum
  // is final after that, at 20100.
  auto outcomes = asio::co_spawn(rt.executor(), group.shutdown(), asio::use_future).get();
  EXPECT_EQ(outcomes.size(), 200u);
  for (const auto& o : outcomes) EXPECT_TRUE(o.has_value());
  EXPECT_EQ(sum, 200 * 201 / 2);
}

}  // namespace
}  // namespace vorn
