#include "vorn-agent/teardown_lanes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace vorn::agent {
namespace {

namespace asio = boost::asio;

// Teardowns beyond the bound wait for a lane, and each gets one once an earlier one is over.
TEST(TeardownLanes, AtMostTheBoundHoldALaneAndTheRestFollow) {
  asio::io_context io;
  TeardownLanes lanes;
  constexpr std::size_t kTeardowns = 3 * kTeardownsAtOnce + 5;
  std::vector<AsyncMutex::Guard> held;
  std::size_t entered = 0;
  for (std::size_t i = 0; i < kTeardowns; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          held.push_back(co_await lanes.enter());
          ++entered;
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(entered, kTeardownsAtOnce);
  // The teardowns end one at a time, the first first: every lane given back lets one more in.
  std::size_t ended = 0;
  while (ended < held.size()) {
    held[ended++].reset();
    io.poll();
    EXPECT_EQ(entered, std::min(kTeardowns, kTeardownsAtOnce + ended));
    EXPECT_LE(entered - ended, kTeardownsAtOnce);
  }
  EXPECT_EQ(entered, kTeardowns);
}

}  // namespace
}  // namespace vorn::agent
