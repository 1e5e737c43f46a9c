#include "vorn-base/async/bounded.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace vorn
