/*
 * Checks the permit count through its edges: an exhausted pool, a moved permit, a permit kept
 * after its pool is gone, and threads competing for too few permits.
 */
#include "vorn-base/async/permits.hpp"

#include <gtest/gtest.h>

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
  // The optional still holds the moved-from permit; destroying that empty one must not raise the
  // count.
  taken.reset();
  EXPECT_EQ(permits.available(), 0U);
  // Assigning an empty permit gives back the held one, so the count goes from 0 to 1.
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
          // Raises `most` to `now`; a failed exchange reloads `seen`, and the loop ends once
          // another thread has stored at least as much.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Lowered while the permit is still held, so `held` never exceeds the permits that are
          // out.
          held.fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(permits.available(), 3U);
}

}  // namespace
}  // namespace vorn
