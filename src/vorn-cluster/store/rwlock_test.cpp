/*
 * Checks sharing and exclusion on one thread with the try calls, then the writer's precedence with
 * a staged handover, and last the exclusion under load from eight threads. The threaded tests take
 * the lock through the standard guards.
 */
#include "vorn-cluster/store/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::cluster {
namespace {

void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(WriterPreferringRwLock, ReadersShareAndWritersExclude) {
  WriterPreferringRwLock lock;
  lock.lock_shared();
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_EQ(lock.active_readers(), 2u);
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST(WriterPreferringRwLock, AWaitingWriterGoesBeforeLaterReaders) {
  WriterPreferringRwLock lock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto record = [&](std::string who) {
    std::lock_guard g(order_mutex);
    order.push_back(std::move(who));
  };

  lock.lock_shared();  // the first reader holds the lock
  std::thread writer([&] {
    std::unique_lock w(lock);
    record("writer");
  });
  // The writer must be counted as waiting before the next check; otherwise try_lock_shared could
  // still succeed.
  wait_until([&] { return lock.waiting_writers() == 1; });
  // The door is closed to new readers while the writer waits, although only readers hold it.
  EXPECT_FALSE(lock.try_lock_shared());
  std::thread reader([&] {
    std::shared_lock r(lock);
    record("reader");
  });
  // The order is fixed whether or not the reader thread has reached its lock yet: the writer
  // counts as waiting until it is active, so the reader gets in only after it.
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(WriterPreferringRwLock, ManyThreadsKeepExclusion) {
  WriterPreferringRwLock lock;
  // A plain int on purpose for this check: nothing but the lock orders access to it.
  int value = 0;
  std::atomic<int> readers_seen_odd{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock w(lock);
        ++value;  // odd while a writer is inside
        ++value;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock r(lock);
        if (value % 2 != 0) ++readers_seen_odd;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four writer threads add 2 in each of 2000 rounds, so a lost update would leave less than
  // 16000.
  EXPECT_EQ(value, 4 * 2000 * 2);
  EXPECT_EQ(readers_seen_odd, 0);
}

}  // namespace
}  // namespace vorn::cluster
