// await_on: the value, the exception and the cancellation cross to the other executor, and an
// abort that arrives as the spawned coroutine ends still ends the task.
#include "vorn-base/async/spawn_on.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "vorn-base/async/task_group.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

TEST(AwaitOn, AnswersTheValueAndRethrowsWhatTheBodyThrewOnTheOtherStrand) {
  asio::io_context io;
  const Strand a = asio::make_strand(io);
  const Strand b = asio::make_strand(io);
  std::optional<int> value;
  std::string thrown;
  bool void_ran = false;
  auto body = [b]() -> asio::awaitable<int> {
    EXPECT_TRUE(b.running_in_this_thread());
    co_return 7;
  };
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("refused");
    co_return 0;
  };
  auto nothing = [&]() -> asio::awaitable<void> {
    void_ran = true;
    co_return;
  };
  auto task = [&]() -> asio::awaitable<void> {
    value = co_await await_on(b, body());
    EXPECT_TRUE(a.running_in_this_thread());  // resumed where it awaited
    try {
      co_await await_on(b, failing());
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    co_await await_on(b, nothing());
  };
  asio::co_spawn(a, task(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.run();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(thrown, "refused");
  EXPECT_TRUE(void_ran);
}

TEST(AwaitOn, TheAwaitingCoroutinesCancellationReachesTheBody) {
  asio::io_context io;
  const Strand a = asio::make_strand(io);
  const Strand b = asio::make_strand(io);
  asio::cancellation_signal outer;
  std::optional<boost::system::error_code> woke;
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(b, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    woke = ec;
  };
  auto task = [&]() -> asio::awaitable<void> { co_await await_on(b, body()); };
  asio::co_spawn(a, task(), asio::bind_cancellation_slot(outer.slot(), [](std::exception_ptr) {}));
  io.poll();
  ASSERT_FALSE(woke);
  // From outside either strand, as an abort arrives.
  outer.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, asio::error::operation_aborted);
}

// An abort that lands at each step of the body's end in turn, among them the one where the body
// has answered and the task has not yet resumed (the forwarded emission then runs after the
// task dropped its slot): every round ends, with the body's answer or as cancelled. One thread
// makes the order the queue's.
TEST(AwaitOn, AnAbortAtEachStepOfTheBodysEndEndsTheTaskOneWayOrTheOther) {
  asio::io_context io;
  const Strand b = asio::make_strand(io);
  int answered = 0;
  int aborted = 0;
  for (int round = 0; round < 40; ++round) {
    bool started = false;
    auto body = [&]() -> asio::awaitable<int> {
      started = true;
      co_await asio::post(b, asio::use_awaitable);
      co_return 1;
    };
    auto task = [&]() -> asio::awaitable<void> { answered += co_await await_on(b, body()); };
    JoinHandle<void> handle = spawn(io.get_executor(), task());
    while (!started) io.run_one();
    for (int step = 0; step < round % 8; ++step) io.run_one();
    handle.abort();
    io.run();
    io.restart();
    ASSERT_TRUE(handle.is_finished());
    auto outcome = vorn::testing::run_until_done(io, handle.join());
    io.restart();
    if (!outcome) ++aborted;
  }
  // Every round ended one way or the other, and both ways were taken.
  EXPECT_EQ(answered + aborted, 40);
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace vorn
