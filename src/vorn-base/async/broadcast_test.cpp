#include "vorn-base/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;

TEST(Broadcast, ASlowReceiverLagsOnceWithTheExactCountThenGetsTheNewest) {
  auto [tx, slow] = Broadcast<int>::channel(4);
  auto fast = tx.subscribe();
  std::vector<int> fast_seen;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    auto r = fast.try_recv();
    ASSERT_TRUE(r && r->has_value());
    fast_seen.push_back(**r);
  }
  EXPECT_EQ(fast_seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  auto lag = slow.try_recv();
  ASSERT_TRUE(lag && !lag->has_value());
  EXPECT_EQ(lag->error(), RecvError::lagged(6));
  std::vector<int> slow_seen;
  while (auto r = slow.try_recv()) {
    ASSERT_TRUE(r->has_value()) << "a second lag report";
    slow_seen.push_back(**r);
  }
  EXPECT_EQ(slow_seen, (std::vector<int>{6, 7, 8, 9}));
  // The fast receiver was never told about a lag.
  EXPECT_FALSE(fast.try_recv().has_value());
}

TEST(Broadcast, ReceiversGetOnlyItemsSentAfterTheySubscribed) {
  auto [tx, rx] = Broadcast<std::string>::channel(8);
  tx.send("before");
  auto late = tx.subscribe();
  tx.send("after");
  EXPECT_EQ(**rx.try_recv(), "before");
  EXPECT_EQ(**late.try_recv(), "after");
  EXPECT_FALSE(late.try_recv().has_value());
}

TEST(Broadcast, ClosedAfterTheLastSenderButHeldItemsComeFirst) {
  asio::io_context io;
  auto [tx, rx] = Broadcast<int>::channel(4);
  auto tx2 = tx;
  tx.send(1);
  tx2.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(**rx.try_recv(), 1);  // held items come before the close
  auto r2 = testing::run_until_done(io, rx.recv());
  EXPECT_EQ(*r2, 2);
  EXPECT_FALSE(rx.try_recv().has_value());  // one sender left: open, empty
  { auto gone = std::move(tx2); }
  auto closed = testing::run_until_done(io, rx.recv());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is_closed());
}

TEST(Broadcast, SendWithoutReceiversDropsTheItem) {
  auto [tx, rx] = Broadcast<int>::channel(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto fresh = tx.subscribe();
  EXPECT_FALSE(fresh.try_recv().has_value());
}

TEST(Broadcast, AWaitingReceiverIsWokenFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = Broadcast<int>::channel(4);
  std::thread sender([tx = tx] { tx.send(5); });
  auto r = testing::run_until_done(io, rx.recv());
  sender.join();
  EXPECT_EQ(*r, 5);
}

TEST(Broadcast, EightSendersAndConcurrentReceiversLoseAndDuplicateNothing) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 5000;
  constexpr int kTotal = kSenders * kPerSender;
  // Room for everything: no receiver can fall behind, so each must see every item exactly once.
  auto [tx, rx] = Broadcast<std::pair<int, int>>::channel(kTotal);
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 1});

  auto receive_all = [](Broadcast<std::pair<int, int>>::Receiver r)
      -> asio::awaitable<std::vector<std::pair<int, int>>> {
    std::vector<std::pair<int, int>> got;
    for (;;) {
      auto item = co_await r.recv();
      if (!item) {
        EXPECT_TRUE(item.error().is_closed());
        co_return got;
      }
      got.push_back(*item);
    }
  };
  std::vector<std::future<std::vector<std::pair<int, int>>>> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(
        asio::co_spawn(rt.executor(), receive_all(tx.subscribe()), asio::use_future));
  }
  { auto unused = std::move(rx); }

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, sender = tx] {
      for (int i = 0; i < kPerSender; ++i) sender.send({s, i});
    });
  }
  for (auto& t : senders) t.join();
  { auto last = std::move(tx); }

  for (auto& f : receivers) {
    auto got = f.get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kTotal));
    // Per sender the items arrive complete and in order.
    std::map<int, int> next;
    for (auto [s, i] : got) {
      ASSERT_EQ(i, next[s]) << "sender " << s;
      ++next[s];
    }
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kPerSender);
  }
}

TEST(Broadcast, ABurstArrivesInOrderAndReachesAWaitingReceiver) {
  asio::io_context io;
  auto [tx, rx] = Broadcast<int>::channel(8);
  auto second = tx.subscribe();
  tx.send(0);
  EXPECT_EQ(tx.send_all({1, 2, 3}), 2u);
  EXPECT_EQ(tx.send_all({}), 2u);
  std::vector<int> seen;
  while (auto r = rx.try_recv()) seen.push_back(**r);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));

  // A receiver suspended on the empty channel is woken by the burst and reads all of it.
  auto take_three = [](Broadcast<int>::Receiver& r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < 3) got.push_back(*co_await r.recv());
    co_return got;
  };
  auto waiting = asio::co_spawn(io, take_three(rx), asio::use_future);
  io.poll();  // runs until it waits on the empty channel
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  tx.send_all({4, 5, 6});
  io.restart();
  io.run();
  EXPECT_EQ(waiting.get(), (std::vector<int>{4, 5, 6}));
}

TEST(Broadcast, AWaitWithAWakeSlotEndsOnAnItemOrWhenTheSlotFires) {
  asio::io_context io;
  auto [tx, rx] = Broadcast<int>::channel(4);
  auto wake = std::make_shared<WakeSlot>();
  // An item ends the wait and leaves the slot as it was.
  auto by_item = asio::co_spawn(io, rx.ready_or(wake), asio::use_future);
  io.poll();
  ASSERT_EQ(by_item.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  tx.send(1);
  io.restart();
  io.run();
  by_item.get();
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_FALSE(wake->fired());

  // With nothing sent, firing from another thread ends the wait it holds.
  auto by_fire = asio::co_spawn(io, rx.ready_or(wake), asio::use_future);
  io.restart();
  io.poll();
  ASSERT_EQ(by_fire.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::thread firer([wake] { wake->fire(); });
  firer.join();
  io.restart();
  io.run();
  by_fire.get();
  EXPECT_FALSE(rx.try_recv());

  // A fired slot ends every later wait at once.
  testing::run_until_done(io, rx.ready_or(wake));
  EXPECT_FALSE(rx.try_recv());
}

TEST(Broadcast, ABurstLargerThanTheRingLagsTheReceiverByWhatItOverwrote) {
  auto [tx, rx] = Broadcast<int>::channel(4);
  tx.send_all({0, 1, 2, 3, 4, 5});
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag && !lag->has_value());
  EXPECT_EQ(lag->error(), RecvError::lagged(2));
  std::vector<int> seen;
  while (auto r = rx.try_recv()) seen.push_back(**r);
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5}));
}

TEST(Broadcast, ABurstWithoutReceiversIsDropped) {
  auto [tx, rx] = Broadcast<int>::channel(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send_all({1, 2}), 0u);
  auto fresh = tx.subscribe();
  EXPECT_FALSE(fresh.try_recv().has_value());
}

// Items whose destruction the tests watch.
using Item = std::shared_ptr<int>;
Item item(int value) { return std::make_shared<int>(value); }

TEST(Broadcast, AnItemGoesOnceEveryReceiverHasReadIt) {
  auto [tx, first] = Broadcast<Item>::channel(8);
  auto second = tx.subscribe();
  Item sent = item(1);
  const std::weak_ptr<int> kept = sent;
  tx.send(std::move(sent));
  EXPECT_EQ(***first.try_recv(), 1);
  EXPECT_FALSE(kept.expired()) << "the second receiver has still to read it";
  // A copy made now reads it too, independently.
  auto copy = second;
  EXPECT_EQ(***second.try_recv(), 1);
  EXPECT_FALSE(kept.expired()) << "the copy has still to read it";
  EXPECT_EQ(***copy.try_recv(), 1);
  EXPECT_TRUE(kept.expired()) << "read by all three";
  // The places it held take new items as before.
  for (int i = 0; i < 20; ++i) tx.send(item(i));
  const auto lag = first.try_recv();
  ASSERT_TRUE(lag && !lag->has_value());
  EXPECT_EQ(lag->error(), RecvError::lagged(12));
  EXPECT_EQ(***first.try_recv(), 12);
}

TEST(Broadcast, AReceiverThatGoesLeavesItsUnreadItemsToTheOthers) {
  struct Case {
    const char* name;
    int readers_left;  // receivers that stay, each reading everything
    bool assign;       // the receiver goes by being assigned a fresh one, not by destruction
  };
  for (const Case c : {Case{"the only receiver", 0, false}, Case{"beside another", 1, false},
                       Case{"assigned over", 1, true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, going] = Broadcast<Item>::channel(8);
    std::vector<Broadcast<Item>::Receiver> staying;
    for (int i = 0; i < c.readers_left; ++i) staying.push_back(tx.subscribe());
    std::vector<std::weak_ptr<int>> kept;
    for (int i = 0; i < 3; ++i) {
      Item sent = item(i);
      kept.push_back(sent);
      tx.send(std::move(sent));
    }
    EXPECT_EQ(***going.try_recv(), 0);
    if (c.assign) {
      going = tx.subscribe();
    } else {
      auto gone = std::move(going);
    }
    for (auto& r : staying) {
      EXPECT_FALSE(kept[1].expired());
      for (int i = 0; i < 3; ++i) EXPECT_EQ(***r.try_recv(), i);
    }
    for (const auto& k : kept) EXPECT_TRUE(k.expired());
    EXPECT_EQ(tx.receiver_count(), static_cast<std::size_t>(c.readers_left + (c.assign ? 1 : 0)));
  }
}

TEST(Broadcast, ZeroCapacityIsRefused) {
  EXPECT_THROW(Broadcast<int>::channel(0), std::invalid_argument);
}

}  // namespace
}  // namespace vorn
