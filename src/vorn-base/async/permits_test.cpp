#include "vorn-base/async/permits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

TEST(Permits, HandsOutAtMostItsCountAndTakesThemBack) {
  Permits permits(2);
  auto first = permits.try_acquire();
  auto second = permits.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(permits.try_acquire());
  EXPECT_EQ(permits.available(), 0U);
  first.reset();
  EXPECT_EQ(permits.available(), 1U);
  auto third = permits.try_acquire();
  EXPECT_TRUE(third);
  EXPECT_EQ(permits.capacity(), 2U);
}

TEST(Permits, MovedPermitIsGivenBackOnce) {
  Permits permits(1);
  auto taken = permits.try_acquire();
  ASSERT_TRUE(taken);
  Permits::Permit moved = std::move(*taken);
  taken.reset();
  EXPECT_EQ(permits.available(), 0U);
  moved = Permits::Permit();
  EXPECT_EQ(permits.available(), 1U);
}

TEST(Permits, APermitOutlivesItsPool) {
  std::optional<Permits::Permit> kept;
  {
    Permits permits(1);
    kept = permits.try_acquire();
  }
  ASSERT_TRUE(kept && *kept);
  kept.reset();  // gives back into the state the permit keeps alive
}

TEST(Permits, ThreadsNeverHoldMoreThanTheCount) {
  Permits permits(3);
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto permit = permits.try_acquire()) {
          const int now = held.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          held.fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(permits.available(), 3U);
}

namespace asio = boost::asio;

// Waits for a permit, notes `name`, keeps the permit in `held` under that name until the test
// drops it. A cancelled wait notes "<name> aborted".
asio::awaitable<void> wait_and_keep(Permits& permits, std::vector<std::string>& log,
                                    std::map<std::string, Permits::Permit>& held,
                                    std::string name) {
  try {
    Permits::Permit permit = co_await permits.acquire();
    log.push_back(name);
    held[name] = std::move(permit);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    log.push_back(name + " aborted");
  }
}

// Two permits, both held by the test's "slow" and "quick" holders, and waiters a, b (cancellable),
// c in that order. Whichever holder gives back, the first waiter still waiting gets the permit
// at once: nobody queues behind one particular holder while another permit is free.
TEST(Permits, AGivenBackPermitGoesToTheFirstWaiterWhicheverHolderGaveIt) {
  asio::io_context io;
  Permits permits(2);
  std::vector<std::string> log;
  std::map<std::string, Permits::Permit> held;
  auto slow = permits.try_acquire();
  auto quick = permits.try_acquire();
  ASSERT_TRUE(slow && quick);
  asio::cancellation_signal cancel_b;
  asio::co_spawn(io, wait_and_keep(permits, log, held, "a"), asio::detached);
  asio::co_spawn(io, wait_and_keep(permits, log, held, "b"),
                 asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
  asio::co_spawn(io, wait_and_keep(permits, log, held, "c"), asio::detached);
  io.poll();
  EXPECT_TRUE(log.empty());

  quick.reset();
  io.poll();
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  cancel_b.emit(asio::cancellation_type::terminal);
  io.poll();
  // A latecomer cannot overtake "c", which still waits.
  EXPECT_FALSE(permits.try_acquire());
  held.at("a").reset();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b aborted", "c"}));
  EXPECT_EQ(permits.available(), 0U);

  slow.reset();
  held.clear();
  EXPECT_EQ(permits.available(), 2U);
}

TEST(Permits, TasksOnManyThreadsNeverHoldMoreThanTheCountAndAllGetTheirTurn) {
  asio::io_context io;
  Permits permits(3);
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::atomic<int> turns{0};
  const auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      Permits::Permit permit = co_await permits.acquire();
      const int now = held.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      held.fetch_sub(1);
      turns.fetch_add(1);
    }
  };
  for (int t = 0; t < 16; ++t) asio::co_spawn(io, worker(), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(turns.load(), 16 * 200);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(permits.available(), 3U);
}

}  // namespace
}  // namespace vorn
