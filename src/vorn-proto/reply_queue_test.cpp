/*
 * These tests drive a reply queue from coroutines on one io_context, with no threads and no gRPC.
 * Each test spawns a producer, a consumer or both, runs settle until nothing more can proceed, and
 * then checks what was delivered and who is still waiting.
 */
#include "vorn-proto/reply_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn-proto/proto/dispatcher.pb.h"

namespace vorn::proto {
namespace {

namespace asio = boost::asio;
using Message = ::vorn::internal::v1::SessionMessage;

// Runs every handler that is ready, without waiting: a waiting side keeps work on the context.
void settle(asio::io_context& io) {
  // An io_context that has run out of work is stopped, and poll would then return 0 at once, so a
  // second settle needs the restart.
  io.restart();
  while (io.poll() > 0) {
  }
}

Result<Message> message(const char* id) {
  Message m;
  m.set_session_id(id);
  return m;
}

TEST(ReplyQueue, DeliversInOrderThenEnds) {
  asio::io_context io;
  auto [sender, stream] = make_reply_queue<Message>();
  std::vector<std::string> seen;
  bool ended = false;
  asio::co_spawn(
      io,
      [&, s = std::move(sender)]() mutable -> asio::awaitable<void> {
        EXPECT_TRUE(co_await s.send(message("a")));
        EXPECT_TRUE(co_await s.send(message("b")));
        // Closing leaves the queued items in place, so the consumer still gets both before its
        // loop sees nullopt.
        s.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await stream->next()) seen.push_back((*item)->session_id());
        ended = true;
      },
      asio::detached);
  settle(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ended);
}

TEST(ReplyQueue, ProducerWaitsAtCapacityAndIsFreedWhenTheStreamIsCancelled) {
  asio::io_context io;
  auto [sender, stream] = make_reply_queue<Message>(16);
  int accepted = 0;
  bool refused = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await sender.send(message("x"))) ++accepted;
        refused = true;
      },
      asio::detached);
  settle(io);  // the producer now waits for room
  EXPECT_EQ(accepted, 16);
  EXPECT_EQ(sender.queued(), 16U);
  EXPECT_FALSE(refused);

  // Taking one item lets exactly one more in.
  std::optional<std::optional<Result<Message>>> taken;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { taken = co_await stream->next(); }, asio::detached);
  settle(io);
  // The outer optional shows that the coroutine finished, the inner one that it got an item and
  // not the end of the stream.
  ASSERT_TRUE(taken && *taken);
  // receive moves the blocked 17th item into the freed place, so the queue is back at 16 while the
  // 18th send waits.
  EXPECT_EQ(accepted, 17);
  EXPECT_EQ(sender.queued(), 16U);

  // Cancelling drops the 16 queued items and completes the blocked 18th send with false, which
  // ends the producer's loop.
  stream->cancel();
  settle(io);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(sender.is_closed());
}

TEST(ReplyQueue, CancelWakesAWaitingConsumer) {
  asio::io_context io;
  auto [sender, stream] = make_reply_queue<Message>();
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto item = co_await stream->next();
        ended = !item.has_value();
      },
      asio::detached);
  settle(io);  // the consumer now waits
  EXPECT_FALSE(ended);
  stream->cancel();
  settle(io);
  EXPECT_TRUE(ended);
}

TEST(ReplyQueue, StatusItemsTravelLikeMessages) {
  asio::io_context io;
  auto [sender, stream] = make_reply_queue<Message>();
  std::optional<std::optional<Result<Message>>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Result<Message> status = failure(StatusCode::kUnavailable, "gone");
        co_await sender.send(std::move(status));
        got = co_await stream->next();
      },
      asio::detached);
  settle(io);
  ASSERT_TRUE(got && *got);
  // A status is an ordinary item holding an error; it does not close the queue.
  ASSERT_FALSE(**got);
  EXPECT_EQ((**got).error().message, "gone");
}

}  // namespace
}  // namespace vorn::proto
