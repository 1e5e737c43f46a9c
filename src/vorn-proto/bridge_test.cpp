// The Handoff's cancellation hook: a waiting take() cancelled through Asio's per-operation
// cancellation (a lost race, a cancelled task) must reach the hook, or a gRPC call waited on
// in a race is never cancelled and the race never returns.
#include "vorn-proto/bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <variant>

#include "vorn-base/async/race.hpp"

namespace vorn::proto::detail {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> bridge_take(Handoff<int>& handoff) { co_return co_await handoff.take(); }
asio::awaitable<void> bridge_ready() { co_return; }

TEST(Handoff, ATakeThatLosesARaceRunsTheCancelHookAndRaceReturns) {
  Handoff<int> handoff;
  int cancels = 0;
  handoff.set_on_cancel([&] {
    ++cancels;
    handoff.put(-1);  // as gRPC ends a cancelled call
  });
  asio::io_context io;
  auto raced = asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<std::size_t> {
        auto taken = bridge_take(handoff);
        auto ready = bridge_ready();
        auto outcome = co_await race(std::move(taken), std::move(ready));
        co_return outcome.index();
      },
      asio::use_future);
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(raced.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1U);
  EXPECT_EQ(cancels, 1);
}

TEST(Handoff, AValueAlreadyThereIsTakenWithoutTheHook) {
  Handoff<int> handoff;
  int cancels = 0;
  handoff.set_on_cancel([&] { ++cancels; });
  handoff.put(7);
  asio::io_context io;
  auto taken = asio::co_spawn(io, bridge_take(handoff), asio::use_future);
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 7);
  EXPECT_EQ(cancels, 0);
}

}  // namespace
}  // namespace vorn::proto::detail
