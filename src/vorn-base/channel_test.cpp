// Watch, Notify, OneShot and AsyncQueue.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn-base/async/async_queue.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/notify.hpp"
#include "vorn-base/async/oneshot.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/watch.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;

// Two sends collapse into one change for the receiver, and a final unseen value outlives the
// sender.
TEST(Watch, ChangedSeesNewValuesAndThenTheClose) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::channel(1);
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(rx.has_changed());
  tx.send(2);
  tx.send(3);  // two sends before a look: the receiver sees only the latest
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(testing::run_until_done(io, rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  // The wait itself marked the value as seen; borrow() alone only looks at it.
  EXPECT_FALSE(rx.has_changed());
  // Both sends count, although the receiver took them as one change. The initial 1 does not.
  EXPECT_EQ(tx.version(), 2u);

  // Edits the held value in place: 3 becomes 13, a change the receiver has not yet seen when the
  // sender goes.
  tx.send_modify([](int& v) { v += 10; });
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  // The last value is still delivered before the close is reported.
  EXPECT_TRUE(testing::run_until_done(io, rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 13);
  // With 13 seen and no sender left, the wait answers false instead of suspending.
  EXPECT_FALSE(testing::run_until_done(io, rx.changed()));
}

TEST(Watch, SubscribersStartAtTheCurrentVersionAndWakeAcrossThreads) {
  asio::io_context io;
  auto [tx, rx] = Watch<std::string>::channel("a");
  tx.send("b");
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), "b");
  // The thread gets its own copy of the sender. Whether it sends before or after the wait below
  // starts, the receiver must see "c".
  std::thread sender([tx = tx] { tx.send("c"); });
  EXPECT_TRUE(testing::run_until_done(io, late.changed()));
  sender.join();
  EXPECT_EQ(late.borrow(), "c");
  // Both rx and late count, though rx never looked at a value.
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Notify, APermitGivenBeforeTheWaitIsStoredOnce) {
  asio::io_context io;
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  testing::run_until_done(io, notify.notified());  // the stored permit
  EXPECT_FALSE(notify.try_take());                 // only one was stored
  notify.notify_one();
  EXPECT_TRUE(notify.try_take());
}

TEST(Notify, WakesAWaiterOnAnotherThread) {
  asio::io_context io;
  Notify notify;
  std::thread other([&] { notify.notify_one(); });
  testing::run_until_done(io, notify.notified());
  other.join();
  // Whether the notification came before the wait or during it, the wait used it up, so no permit
  // is left over.
  EXPECT_FALSE(notify.try_take());
}

TEST(Notify, ACancelledWaiterDoesNotSwallowThePermit) {
  asio::io_context io;
  Notify notify;
  CancellationToken token;
  bool aborted = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await with_cancellation(token, notify.notified());
        } catch (const boost::system::system_error&) {
          aborted = true;
        }
      },
      asio::detached);
  // Runs the coroutine up to its suspension, so that the cancellation hits a wait already under
  // way.
  io.poll();
  token.cancel();
  // An io_context that ran out of work is stopped, and run() would return at once without resuming
  // the coroutine.
  io.restart();
  io.run();
  EXPECT_TRUE(aborted);
  // If the cancelled waiter were still listed, it would take this notification and try_take()
  // would find nothing.
  notify.notify_one();
  EXPECT_TRUE(notify.try_take());
}

TEST(Notify, ACoroutineThatOwnsWhatItWaitsOnIsFreedWithTheIoContext) {
  struct Ended {
    bool* flag;
    ~Ended() { *flag = true; }
  };
  // Declared outside the block because the guard writes through this pointer while the io_context
  // is being destroyed.
  bool ended = false;
  {
    asio::io_context io;
    // The lambda captures nothing: its parameters live in the coroutine frame, so the frame itself
    // owns the Notify it waits on.
    auto task = [](std::shared_ptr<Notify> notify, bool* flag) -> asio::awaitable<void> {
      Ended guard{flag};
      co_await notify->notified();  // nobody else holds the Notify: it never fires
    };
    asio::co_spawn(io, task(std::make_shared<Notify>(), &ended), asio::detached);
    io.poll();
    EXPECT_FALSE(ended);
  }
  // The io_context's shutdown dropped the suspended wait and with it the frame (LeakSanitizer
  // would also report the frame otherwise).
  EXPECT_TRUE(ended);
}

TEST(OneShot, DeliversTheValue) {
  asio::io_context io;
  auto [tx, rx] = OneShot<std::unique_ptr<int>>::channel();
  std::thread sender(
      [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<int>(9))); });
  auto v = testing::run_until_done(io, rx.recv());
  sender.join();
  // Checks the optional and then the pointer inside it, since the next line dereferences both.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 9);
}

TEST(OneShot, ASenderDroppedWithoutAValueClosesTheChannel) {
  asio::io_context io;
  auto [tx, rx] = OneShot<int>::channel();
  EXPECT_FALSE(rx.try_recv().has_value());  // still open
  { auto gone = std::move(tx); }
  // The wait ends with an empty optional; without the close it would never finish.
  auto v = testing::run_until_done(io, rx.recv());
  EXPECT_FALSE(v.has_value());
}

TEST(OneShot, SendingToAGoneReceiverFails) {
  auto [tx, rx] = OneShot<int>::channel();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(AsyncQueue, UnboundedKeepsOrderAndClosesAfterTheLastSender) {
  asio::io_context io;
  auto [tx, rx] = AsyncQueue<int>::unbounded();
  // A second sender on the same channel: the receive loop below ends only once both are gone and
  // the six items are drained.
  auto tx2 = tx;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.push(i));
  EXPECT_TRUE(tx2.push(5));
  { auto a = std::move(tx), b = std::move(tx2); }
  std::vector<int> got;
  while (auto v = testing::run_until_done(io, rx.recv())) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncQueue, SendersSeeTheReceiverGoAndKeepTheirItem) {
  auto [tx, rx] = AsyncQueue<std::string>::unbounded();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  std::string item = "kept";
  EXPECT_EQ(tx.try_send(item), TrySend::closed);
  EXPECT_EQ(item, "kept");
}

TEST(AsyncQueue, BoundedSendWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = AsyncQueue<int>::bounded(2);
  int item = 3;
  EXPECT_TRUE(tx.push(1));
  EXPECT_TRUE(tx.push(2));
  EXPECT_EQ(tx.try_send(item), TrySend::full);
  EXPECT_EQ(item, 3);
  bool sent = false;
  // The coroutine holds its own sender and suspends in send(), as 1 and 2 fill both places.
  asio::co_spawn(
      io, [&, tx = tx]() -> asio::awaitable<void> { sent = co_await tx.send(3); }, asio::detached);
  io.poll();
  EXPECT_FALSE(sent);  // full: the sender waits
  EXPECT_EQ(*testing::run_until_done(io, rx.recv()), 1);
  // Taking 1 freed a place. The restart lets poll() run the resumed sender even if the io_context
  // had stopped.
  io.restart();
  io.poll();
  EXPECT_TRUE(sent);
  // The queue now holds 2 and the late 3.
  EXPECT_EQ(rx.size(), 2u);
}

TEST(AsyncQueue, ManyProducerThreadsOneConsumer) {
  constexpr int kThreads = 8, kEach = 10000;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = AsyncQueue<int>::bounded(64);
  auto consume = [](AsyncQueue<int>::Receiver r) -> asio::awaitable<long long> {
    long long sum = 0;
    while (auto v = co_await r.recv()) sum += *v;
    co_return sum;
  };
  auto total = asio::co_spawn(rt.executor(), consume(std::move(rx)), asio::use_future);
  std::vector<std::future<void>> producers;
  for (int t = 0; t < kThreads; ++t) {
    // The sender is passed as a parameter, not captured: the lambda is a temporary that dies after
    // this statement, while the coroutine frame keeps its parameters.
    producers.push_back(asio::co_spawn(
        rt.executor(),
        [](AsyncQueue<int>::Sender s) -> asio::awaitable<void> {
          for (int i = 1; i <= kEach; ++i) EXPECT_TRUE(co_await s.send(i));
        }(tx),
        asio::use_future));
  }
  { auto last = std::move(tx); }
  // get() also rethrows whatever a producer threw. The consumer's sum is complete only after every
  // sender, including the one dropped above, has left.
  for (auto& p : producers) p.get();
  // Each producer sends 1 to 10000, which sums to 50005000, so eight give 400040000; a lost or
  // doubled item would change the total.
  EXPECT_EQ(total.get(), 1LL * kThreads * kEach * (kEach + 1) / 2);
}

}  // namespace
}  // namespace vorn
