#include "vorn-base/async/wait_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace vorn::detail {
namespace {

// A wait whose completion is delivered on `io` and counted in `woken` / `aborted`.
std::shared_ptr<WaitNode> counted_wait(asio::io_context& io, int& woken, int& aborted) {
  return make_wait_node(asio::bind_executor(io, [&woken, &aborted](boost::system::error_code ec) {
    ++(ec == asio::error::operation_aborted ? aborted : woken);
  }));
}

TEST(WaitListTest, AbandonedWaitsAreSweptSoTheListStaysBounded) {
  asio::io_context io;
  int woken = 0;
  int aborted = 0;
  WaitList list;
  list.add(counted_wait(io, woken, aborted));
  std::size_t most = 0;
  for (int i = 0; i < 10'000; ++i) {
    auto abandoned = counted_wait(io, woken, aborted);
    list.add(abandoned);
    abandoned->complete(asio::error::operation_aborted);
    most = std::max(most, list.held());
  }
  EXPECT_LE(most, 32u);
  EXPECT_EQ(list.pending_count(), 1u);
  auto taken = list.take_all();
  wake_all(taken);
  io.run();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(aborted, 10'000);
}

// Many waiters queued again after every wake, some abandoning between rounds: every round wakes
// exactly the ones still waiting, and the list holds no more than twice what it must.
TEST(WaitListTest, WaitersQueuedAgainAfterEachWakeAreAllWokenOnce) {
  asio::io_context io;
  WaitList list;
  constexpr int kWaiters = 1'000;
  for (int round = 0; round < 20; ++round) {
    int woken = 0;
    int aborted = 0;
    std::vector<std::shared_ptr<WaitNode>> nodes;
    for (int w = 0; w < kWaiters; ++w) {
      nodes.push_back(counted_wait(io, woken, aborted));
      list.add(nodes.back());
    }
    for (int w = 0; w < kWaiters; w += 3) nodes[w]->complete(asio::error::operation_aborted);
    const int abandoned = (kWaiters + 2) / 3;
    EXPECT_EQ(list.pending_count(), static_cast<std::size_t>(kWaiters - abandoned));
    EXPECT_LE(list.held(), 2u * kWaiters);
    auto taken = list.take_all();
    wake_all(taken);
    io.restart();
    io.run();
    EXPECT_EQ(woken, kWaiters - abandoned) << "round " << round;
    EXPECT_EQ(aborted, abandoned) << "round " << round;
    EXPECT_TRUE(list.empty());
  }
}

}  // namespace
}  // namespace vorn::detail
