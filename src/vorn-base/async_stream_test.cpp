/*
 * Checks how items, the end of the sequence and cancellation pass between a stream and its source.
 * The tests step an io_context by hand, so producer and consumer advance only while it runs.
 * Ready-made and channel streams are drained to their end; other cases drop the consumer or let
 * the producer throw. After a drop or a failure, the context is run again so that the producer can
 * finish before its effects are checked.
 */
#include "vorn-base/async/async_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;

// Holds the stream by reference, so the caller's stream must outlive the coroutine. It stops at
// the first nullopt.
asio::awaitable<std::vector<int>> drain(AsyncStream<int>& stream) {
  std::vector<int> out;
  while (auto item = co_await stream.next()) out.push_back(*item);
  co_return out;
}

TEST(AsyncStream, OfYieldsItemsThenEnds) {
  asio::io_context io;
  auto stream = AsyncStream<int>::of({1, 2, 3});
  EXPECT_EQ(testing::run_until_done(io, drain(stream)), (std::vector<int>{1, 2, 3}));
  // The end is lasting: reaching it cleared the pull function, so a further call answers nullopt
  // at once.
  EXPECT_EQ(testing::run_until_done(io, stream.next()), std::nullopt);
  AsyncStream<int> ended;
  EXPECT_EQ(testing::run_until_done(io, ended.next()), std::nullopt);
}

TEST(AsyncStream, SpawnedProducerFeedsTheStreamAndItsEndEndsIt) {
  asio::io_context io;
  auto stream = AsyncStream<int>::spawn(io.get_executor(), 2,
                                        [](AsyncStream<int>::Sink sink) -> asio::awaitable<void> {
                                          // Five items exceed the capacity of 2: if the producer
                                          // runs ahead, 0 and 1 are queued and sending 2 waits for
                                          // a receive. Returning destroys the sink, which ends the
                                          // stream.
                                          for (int i = 0; i < 5; ++i) co_await sink.send(i);
                                        });
  EXPECT_EQ(testing::run_until_done(io, drain(stream)), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncStream, DroppingTheStreamStopsAWaitingProducer) {
  asio::io_context io;
  auto stopped = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  {
    auto stream = AsyncStream<int>::spawn(
        io.get_executor(), 1,
        [stopped, finished](AsyncStream<int>::Sink sink) -> asio::awaitable<void> {
          co_await sink.send(1);
          // Waits for something that never comes, as a follow-mode log reader does.
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
          // Set by unwinding too, so it shows that the coroutine ended even when the cancelled
          // wait throws past the line setting `finished`.
          struct Flag {
            std::shared_ptr<bool> f;
            ~Flag() { *f = true; }
          } on_exit{stopped};
          co_await forever.async_wait(asio::use_awaitable);
          *finished = true;
        });
    EXPECT_EQ(testing::run_until_done(io, stream.next()), 1);
    io.poll();
    EXPECT_FALSE(*stopped);
  }
  // A context that has run out of work stays stopped, and run() would return at once without this.
  io.restart();
  io.run();  // returns only once the producer has ended
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(*finished);
}

TEST(AsyncStream, AFailingProducerEndsTheStreamAndIsLogged) {
  logging::ScopedCapture capture;
  asio::io_context io;
  auto stream = AsyncStream<int>::spawn(io.get_executor(), 1,
                                        [](AsyncStream<int>::Sink sink) -> asio::awaitable<void> {
                                          co_await sink.send(7);
                                          throw std::runtime_error("log file vanished");
                                        });
  // The item queued before the throw is still delivered; the failure reaches the consumer only as
  // the end.
  EXPECT_EQ(testing::run_until_done(io, drain(stream)), (std::vector<int>{7}));
  io.restart();
  io.run();  // the producer's own end
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .target = "vorn_base::async_stream",
                           .message = "stream producer failed",
                           .fields = {{"error", "log file vanished"}}}),
            1u);
}

TEST(AsyncStream, SendAnswersFalseOnceTheConsumerIsGone) {
  asio::io_context io;
  auto [sink, stream] = AsyncStream<int>::channel(4);
  EXPECT_TRUE(testing::run_until_done(io, sink.send(1)));
  EXPECT_FALSE(sink.stopped().is_cancelled());
  { auto gone = std::move(stream); }
  EXPECT_TRUE(sink.stopped().is_cancelled());
  // The receiver went with the stream, so the queue is closed and send() answers at once despite
  // the free capacity.
  EXPECT_FALSE(testing::run_until_done(io, sink.send(2)));
}

}  // namespace
}  // namespace vorn
