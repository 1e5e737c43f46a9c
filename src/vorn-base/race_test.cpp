#include "vorn-base/async/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> answer_now(int value) { co_return value; }

// Sleeps on the manual clock; records that it was torn down and whether it ever finished.
struct Sleeper {
  bool finished = false;
  bool destroyed = false;
};
asio::awaitable<std::string> sleep_then(std::shared_ptr<ManualClock> clock, Clock::duration d,
                                        std::shared_ptr<Sleeper> note) {
  struct Mark {
    std::shared_ptr<Sleeper> note;
    ~Mark() { note->destroyed = true; }
  } mark{note};
  co_await clock->sleep(d);
  note->finished = true;
  co_return "slept";
}

TEST(Race, TheFirstToFinishWinsAndTheLosersAreCancelledAndGoneBeforeItReturns) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto slow = std::make_shared<Sleeper>();
  auto fast = std::make_shared<Sleeper>();
  auto future = asio::co_spawn(io, race(sleep_then(clock, 10s, slow), sleep_then(clock, 1s, fast)),
                               asio::use_future);
  io.poll();
  EXPECT_EQ(clock->pending_sleeps(), 2U);
  clock->advance(1s);
  io.restart();
  io.run();
  auto r = future.get();
  ASSERT_EQ(r.index(), 1U);
  EXPECT_EQ(std::get<1>(r), "slept");
  EXPECT_TRUE(fast->finished);
  EXPECT_FALSE(slow->finished);
  EXPECT_TRUE(slow->destroyed);
  EXPECT_EQ(clock->pending_sleeps(), 0U);
}

TEST(Race, BranchesReadyAtTheSameWakeWinFromTheRandomStart) {
  struct Case {
    double fraction;
    std::size_t winner;
  };
  const Case cases[] = {{0.0, 0}, {0.32, 0}, {0.34, 1}, {0.67, 2}, {0.999, 2}, {1.0, 2}};
  for (const Case& c : cases) {
    asio::io_context io;
    auto r = testing::run_until_done(
        io, race_with([&] { return c.fraction; }, answer_now(10), answer_now(11), answer_now(12)));
    EXPECT_EQ(r.index(), c.winner) << c.fraction;
    EXPECT_EQ(std::visit([](int v) { return v; }, r), 10 + static_cast<int>(c.winner));
  }
}

TEST(Race, TheWinnersExceptionIsRethrownAndVoidBranchesGiveMonostate) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto fails = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  auto note = std::make_shared<Sleeper>();
  EXPECT_THROW(testing::run_until_done(io, race(fails(), sleep_then(clock, 1s, note))),
               std::runtime_error);
  EXPECT_TRUE(note->destroyed);

  CancellationToken token;
  token.cancel();
  auto r = testing::run_until_done(io, race(token.cancelled(), sleep_then(clock, 1s, note)));
  EXPECT_EQ(r.index(), 0U);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
}

}  // namespace
}  // namespace vorn
