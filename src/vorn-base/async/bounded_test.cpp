#include "vorn-base/async/bounded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/async/task_group.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;

// Runs of `count` items, `at_once` at a time, each of which yields a few times while it counts
// itself in flight; answers how many ran at most together and how often each index ran.
struct Tally {
  std::size_t in_flight = 0;
  std::size_t most = 0;
  std::vector<int> runs;
};

asio::awaitable<void> tally_run(Tally& tally, std::size_t i) {
  ++tally.in_flight;
  tally.most = std::max(tally.most, tally.in_flight);
  // More turns of the executor than there are runs to start, so that every run the bound lets
  // start does start while this one is in flight.
  for (std::size_t turn = 0; turn < 20 + i % 3; ++turn) co_await asio::post(asio::use_awaitable);
  ++tally.runs[i];
  --tally.in_flight;
}

TEST(ForEachBounded, RunsEveryIndexOnceWithNoMoreInFlightThanTheBound) {
  struct Case {
    std::size_t count;
    std::size_t at_once;
    std::size_t most;
  };
  for (const Case& c :
       {Case{0, 4, 0}, Case{3, 4, 3}, Case{10, 4, 4}, Case{10, 1, 1}, Case{64, 16, 16}}) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", at once " + std::to_string(c.at_once));
    asio::io_context io;
    Tally tally;
    tally.runs.assign(c.count, 0);
    testing::run_until_done(io, for_each_bounded(c.count, c.at_once, [&](std::size_t i) {
                              return tally_run(tally, i);
                            }));
    EXPECT_EQ(tally.most, c.most);
    EXPECT_EQ(tally.in_flight, 0U);
    EXPECT_EQ(tally.runs, std::vector<int>(c.count, 1));
  }
}

TEST(ForEachBounded, AFailedRunStopsNoOtherAndTheLowestIndexFailureIsRethrownAtTheEnd) {
  asio::io_context io;
  Tally tally;
  tally.runs.assign(12, 0);
  auto each = [&](std::size_t i) -> asio::awaitable<void> {
    co_await tally_run(tally, i);
    if (i == 7 || i == 2 || i == 9) throw std::runtime_error("run " + std::to_string(i));
  };
  try {
    testing::run_until_done(io, for_each_bounded(12, 3, each));
    FAIL() << "the failures were not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "run 2");
  }
  EXPECT_EQ(tally.runs, std::vector<int>(12, 1));
  EXPECT_EQ(tally.most, 3U);
}

// A caller stopped from another thread while its runs wait on several threads: the runs are
// stopped with it, each is waited for before the call ends, and nothing a run has already freed
// is touched (the address sanitizer of the test build sees a use after free). Many rounds, the
// stop coming at a different point of each.
TEST(ForEachBounded, ACallerStoppedFromAnotherThreadStopsItsRunsAndWaitsForThem) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  int stopped = 0;
  for (int round = 0; round < 2000; ++round) {
    std::atomic<int> in_flight = 0;
    // Each run ends after a few turns of its strand, so that runs end around the stop.
    auto each = [&](std::size_t) -> asio::awaitable<void> {
      ++in_flight;
      try {
        for (int turn = 0; turn < round % 3; ++turn) co_await asio::post(asio::use_awaitable);
      } catch (...) {
        --in_flight;
        throw;
      }
      --in_flight;
    };
    const auto call = spawn(io.get_executor(), for_each_bounded(round % 2 + 1, 1, each));
    for (int spin = 0; spin < round % 23 * 3; ++spin) std::this_thread::yield();
    call.abort();
    for (int wait = 0; wait < 5000 && !call.is_finished(); ++wait) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(call.is_finished()) << "round " << round;
    EXPECT_EQ(in_flight.load(), 0) << "round " << round << ": a run outlived its call";
    const auto outcome = asio::co_spawn(io, call.join(), asio::use_future).get();
    if (!outcome) ++stopped;
  }
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_GT(stopped, 0) << "no round was stopped before its runs ended";
}

}  // namespace
}  // namespace vorn
