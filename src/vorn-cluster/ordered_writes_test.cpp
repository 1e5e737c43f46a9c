#include "vorn-cluster/ordered_writes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn::cluster {
namespace {

using Rows = OrderedWrites::Rows;

Rows rows(std::initializer_list<std::uint64_t> indexes) {
  Rows out;
  for (auto i : indexes) out.emplace_back(i, Bytes{static_cast<std::uint8_t>(i)});
  return out;
}
std::vector<std::uint64_t> indexes(const Rows& rs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rs) out.push_back(r.first);
  return out;
}

// Records the writes and the notifications, in the order they happen.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<std::uint64_t>> writes;
  std::vector<int> flushed;

  OrderedWrites::Write write() {
    return [this](const Rows& rs) {
      std::lock_guard lk(mu);
      writes.push_back(indexes(rs));
    };
  }
  OrderedWrites::Flushed flush(int k) {
    return [this, k] {
      std::lock_guard lk(mu);
      flushed.push_back(k);
    };
  }
};

TEST(OrderedWritesTest, BatchesReadyTogetherAreWrittenOnceInPlaceOrder) {
  auto q = OrderedWrites::create();
  Recorder rec;
  auto p0 = OrderedWrites::take(q);
  auto p1 = OrderedWrites::take(q);
  auto p2 = OrderedWrites::take(q);
  // Later places come first: they wait for the first.
  q->submit(std::move(p2), rows({5, 6}), rec.flush(2), rec.write());
  q->submit(std::move(p1), rows({4}), rec.flush(1), rec.write());
  EXPECT_TRUE(rec.writes.empty());
  EXPECT_TRUE(rec.flushed.empty());
  q->submit(std::move(p0), rows({1, 2, 3}), rec.flush(0), rec.write());
  EXPECT_EQ(rec.writes, (std::vector<std::vector<std::uint64_t>>{{1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ(rec.flushed, (std::vector<int>{0, 1, 2}));
  // With nothing before it, a batch is written at once.
  q->submit(OrderedWrites::take(q), rows({7}), rec.flush(3), rec.write());
  EXPECT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.flushed, (std::vector<int>{0, 1, 2, 3}));
}

TEST(OrderedWritesTest, BatchesSubmittedDuringAWriteFollowItInTheWritersThread) {
  auto q = OrderedWrites::create();
  Recorder rec;
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  bool first = true;
  std::vector<std::thread::id> writers;
  OrderedWrites::Write write = [&](const Rows& rs) {
    writers.push_back(std::this_thread::get_id());
    if (std::exchange(first, false)) {
      entered.set_value();
      release_f.wait();
    }
    rec.write()(rs);
  };
  auto p0 = OrderedWrites::take(q);
  auto p1 = OrderedWrites::take(q);
  auto p2 = OrderedWrites::take(q);
  std::thread writer([&] { q->submit(std::move(p0), rows({1}), rec.flush(0), write); });
  entered.get_future().wait();
  // The first write runs: these return at once, unwritten.
  q->submit(std::move(p1), rows({2}), rec.flush(1), write);
  q->submit(std::move(p2), rows({3}), rec.flush(2), write);
  {
    std::lock_guard lk(rec.mu);
    EXPECT_TRUE(rec.flushed.empty());
  }
  release.set_value();
  writer.join();
  EXPECT_EQ(rec.writes, (std::vector<std::vector<std::uint64_t>>{{1}, {2, 3}}));
  EXPECT_EQ(rec.flushed, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(writers.size(), 2u);
  EXPECT_EQ(writers[0], writers[1]);
}

// A failed write fails its batches and every place taken before the failure and not yet
// written, so that nothing placed after a lost batch reaches the disk; places taken afterwards
// are written as usual.
TEST(OrderedWritesTest, AFailedWriteFailsThePlacesTakenBeforeIt) {
  auto q = OrderedWrites::create();
  Recorder rec;
  OrderedWrites::Write failing = [](const Rows&) { throw std::runtime_error("disk full"); };
  auto p0 = OrderedWrites::take(q);
  auto p1 = OrderedWrites::take(q);
  auto p2 = OrderedWrites::take(q);
  q->submit(std::move(p1), rows({2}), rec.flush(1), rec.write());
  EXPECT_THROW(q->submit(std::move(p0), rows({1}), rec.flush(0), failing), std::runtime_error);
  EXPECT_THROW(q->submit(std::move(p2), rows({3}), rec.flush(2), rec.write()),
               OrderedWrites::EarlierFailed);
  q->submit(OrderedWrites::take(q), rows({1}), rec.flush(3), rec.write());
  EXPECT_EQ(rec.writes, (std::vector<std::vector<std::uint64_t>>{{1}}));
  EXPECT_EQ(rec.flushed, (std::vector<int>{3}));
}

// A place given up without its rows (its preparation failed or was abandoned) fails the places
// after it that were taken before; it never blocks the order.
TEST(OrderedWritesTest, APlaceGivenUpFailsThePlacesAfterIt) {
  auto q = OrderedWrites::create();
  Recorder rec;
  auto p0 = OrderedWrites::take(q);
  auto p1 = OrderedWrites::take(q);
  auto p2 = OrderedWrites::take(q);
  q->submit(std::move(p2), rows({3}), rec.flush(2), rec.write());
  { auto gone = std::move(p0); }
  EXPECT_THROW(q->submit(std::move(p1), rows({2}), rec.flush(1), rec.write()),
               OrderedWrites::EarlierFailed);
  q->submit(OrderedWrites::take(q), rows({1}), rec.flush(3), rec.write());
  EXPECT_EQ(rec.writes, (std::vector<std::vector<std::uint64_t>>{{1}}));
  EXPECT_EQ(rec.flushed, (std::vector<int>{3}));
}

// A notification that throws leaves nothing waiting without a writer.
TEST(OrderedWritesTest, AThrowingNotificationFailsWhatWaitsBehindIt) {
  auto q = OrderedWrites::create();
  Recorder rec;
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  bool first = true;
  OrderedWrites::Write write = [&](const Rows& rs) {
    if (std::exchange(first, false)) {
      entered.set_value();
      release_f.wait();
    }
    rec.write()(rs);
  };
  auto p0 = OrderedWrites::take(q);
  auto p1 = OrderedWrites::take(q);
  std::thread writer([&] {
    EXPECT_THROW(q->submit(
                     std::move(p0), rows({1}), [] { throw std::runtime_error("gone"); }, write),
                 std::runtime_error);
  });
  entered.get_future().wait();
  q->submit(std::move(p1), rows({2}), rec.flush(1), write);  // waits behind the first write
  release.set_value();
  writer.join();
  EXPECT_EQ(rec.writes, (std::vector<std::vector<std::uint64_t>>{{1}}));
  EXPECT_TRUE(rec.flushed.empty());
  q->submit(OrderedWrites::take(q), rows({2}), rec.flush(2), write);
  EXPECT_EQ(rec.flushed, (std::vector<int>{2}));
}

}  // namespace
}  // namespace vorn::cluster
