#include "vorn-cluster/log/ordered_writes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// A write that records into `rec` and holds its first call until release(); `entered` is ready
// once that call waits.
struct FirstWriteHeld {
  explicit FirstWriteHeld(Recorder& rec) : rec(rec) {}
  OrderedWrites::Write write() {
    return [this](const Rows& rs) {
      writers.push_back(std::this_thread::get_id());
      if (std::exchange(first, false)) {
        entered.set_value();
        released.wait();
      }
      rec.write()(rs);
    };
  }
  void wait_entered() { entered.get_future().wait(); }
  void release() { gate.set_value(); }

  Recorder& rec;
  std::promise<void> entered, gate;
  std::shared_future<void> released = gate.get_future().share();
  bool first = true;
  std::vector<std::thread::id> writers;  // the threads of the writes, in order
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

// A queue whose first write is held, with the first two places taken.
class OrderedWritesHeldTest : public ::testing::Test {
 protected:
  std::shared_ptr<OrderedWrites> q = OrderedWrites::create();
  Recorder rec;
  FirstWriteHeld held{rec};
  const OrderedWrites::Write write = held.write();
  OrderedWrites::Place p0 = OrderedWrites::take(q);
  OrderedWrites::Place p1 = OrderedWrites::take(q);
};

TEST_F(OrderedWritesHeldTest, BatchesSubmittedDuringAWriteFollowItInTheWritersThread) {
  auto p2 = OrderedWrites::take(q);
  std::thread writer([&] { q->submit(std::move(p0), rows({1}), rec.flush(0), write); });
  held.wait_entered();
  // The first write runs: these return at once, unwritten.
  q->submit(std::move(p1), rows({2}), rec.flush(1), write);
  q->submit(std::move(p2), rows({3}), rec.flush(2), write);
  {
    std::lock_guard lk(rec.mu);
    EXPECT_TRUE(rec.flushed.empty());
  }
  held.release();
  writer.join();
  EXPECT_EQ(rec.writes, (std::vector<std::vector<std::uint64_t>>{{1}, {2, 3}}));
  EXPECT_EQ(rec.flushed, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(held.writers.size(), 2u);
  EXPECT_EQ(held.writers[0], held.writers[1]);
}

// A failure (a failed write, or a place given up without its rows: its preparation failed or
// was abandoned) fails every place taken before it and not yet written, so that nothing placed
// after a lost batch reaches the disk, and never blocks the order: places taken afterwards are
// written as usual.
TEST(OrderedWritesTest, AFailureFailsThePlacesTakenBeforeIt) {
  OrderedWrites::Write failing = [](const Rows&) { throw std::runtime_error("disk full"); };
  for (bool give_up : {false, true}) {
    SCOPED_TRACE(give_up ? "a place given up" : "a failed write");
    auto q = OrderedWrites::create();
    Recorder rec;
    auto p0 = OrderedWrites::take(q);
    auto p1 = OrderedWrites::take(q);
    auto p2 = OrderedWrites::take(q);
    q->submit(std::move(p2), rows({3}), rec.flush(2), rec.write());  // waits for the first
    if (give_up) {
      auto gone = std::move(p0);
    } else {
      EXPECT_THROW(q->submit(std::move(p0), rows({1}), rec.flush(0), failing), std::runtime_error);
    }
    EXPECT_THROW(q->submit(std::move(p1), rows({2}), rec.flush(1), rec.write()),
                 OrderedWrites::EarlierFailed);
    q->submit(OrderedWrites::take(q), rows({1}), rec.flush(3), rec.write());
    EXPECT_EQ(rec.writes, (std::vector<std::vector<std::uint64_t>>{{1}}));
    EXPECT_EQ(rec.flushed, (std::vector<int>{3}));
  }
}

// A failed write tells every batch it held, and every batch queued behind it, the write's own
// error: their appends may have returned already, and a dropped notification says nothing of why.
TEST(OrderedWritesTest, AFailedWriteTellsItsBatchesAndThoseQueuedBehindItsError) {
  OrderedWrites::Write failing = [](const Rows&) { throw std::runtime_error("disk full"); };
  auto q = OrderedWrites::create();
  Recorder rec;
  std::vector<std::pair<int, std::string>> told;
  const auto tell = [&told](int k) -> OrderedWrites::Failed {
    return [&told, k](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        told.emplace_back(k, e.what());
      }
    };
  };
  auto p0 = OrderedWrites::take(q);
  auto p1 = OrderedWrites::take(q);
  auto p2 = OrderedWrites::take(q);
  auto p3 = OrderedWrites::take(q);
  // p1 waits for p0 and is written with it; p3 waits behind the gap p2 leaves.
  q->submit(std::move(p1), rows({2}), rec.flush(1), rec.write(), tell(1));
  q->submit(std::move(p3), rows({4}), rec.flush(3), rec.write(), tell(3));
  EXPECT_THROW(q->submit(std::move(p0), rows({1}), rec.flush(0), failing, tell(0)),
               std::runtime_error);
  EXPECT_THROW(q->submit(std::move(p2), rows({3}), rec.flush(2), rec.write(), tell(2)),
               OrderedWrites::EarlierFailed);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::pair<int, std::string>>{
                      {0, "disk full"}, {1, "disk full"}, {3, "disk full"}}));
  EXPECT_TRUE(rec.flushed.empty());
  EXPECT_TRUE(rec.writes.empty());
}

// A notification that throws leaves nothing waiting without a writer.
TEST_F(OrderedWritesHeldTest, AThrowingNotificationFailsWhatWaitsBehindIt) {
  std::thread writer([&] {
    EXPECT_THROW(q->submit(
                     std::move(p0), rows({1}), [] { throw std::runtime_error("gone"); }, write),
                 std::runtime_error);
  });
  held.wait_entered();
  q->submit(std::move(p1), rows({2}), rec.flush(1), write);  // waits behind the first write
  held.release();
  writer.join();
  EXPECT_EQ(rec.writes, (std::vector<std::vector<std::uint64_t>>{{1}}));
  EXPECT_TRUE(rec.flushed.empty());
  q->submit(OrderedWrites::take(q), rows({2}), rec.flush(2), write);
  EXPECT_EQ(rec.flushed, (std::vector<int>{2}));
}

}  // namespace
}  // namespace vorn::cluster
