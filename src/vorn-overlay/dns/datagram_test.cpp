/*
 * Exercises the datagram socket over real loopback UDP, with one socket under test and two peers
 * that send to it or receive from it. The fixture binds all three on one runtime, and each test
 * first asserts that the binds worked. Tests send a batch, then drain the receiving side with
 * receive_all, which repeats try_receive_many until a call comes back short, and compare text,
 * order and sender. OneAtATime wraps the bound socket but overrides no batch method, so the same
 * traffic also runs through the base class's defaults.
 */
#include "vorn-overlay/dns/datagram.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vorn-base/async/runtime.hpp"

namespace vorn::overlay::dns {
namespace {

// Port 0 lets the system pick a free port, so the real one has to be read back through
// local_endpoint().
Udp::endpoint loopback(const char* address) {
  return Udp::endpoint(boost::asio::ip::make_address(address), 0);
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class DatagramBatchTest : public ::testing::Test {
 protected:
  // Uses EXPECT because a fatal ASSERT returns from its function, which gtest does not allow in a
  // constructor. A failed bind leaves `socket` null or `peers` short, and the ASSERT_TRUE opening
  // each test stops there before anything is dereferenced.
  DatagramBatchTest() {
    auto bound = bind_udp(rt.executor(), loopback("127.0.0.2"));
    EXPECT_TRUE(bound) << bound.error().message();
    if (bound) socket = std::move(*bound);
    for (const char* sender : {"127.0.0.5", "127.0.0.6"}) {
      auto peer = bind_udp(rt.executor(), loopback(sender));
      EXPECT_TRUE(peer) << peer.error().message();
      if (peer) peers.push_back(std::move(*peer));
    }
  }
  ~DatagramBatchTest() override {
    for (auto& open : peers) open->close();
    if (socket) socket->close();
  }

  // `into`'s receive of everything waiting, `n` buffers of `size` bytes at a time, by entry.
  static std::vector<std::pair<Received, std::string>> receive_all(DatagramSocket& into,
                                                                   std::size_t n,
                                                                   std::size_t size) {
    std::vector<std::vector<std::uint8_t>> storage(n, std::vector<std::uint8_t>(size));
    // The spans point into `storage`, which must not be resized while they are in use.
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<Received> got(n);
    std::vector<std::pair<Received, std::string>> out;
    for (;;) {
      const std::size_t count = into.try_receive_many(buffers, got);
      for (std::size_t i = 0; i < count; ++i) {
        // The text is copied out here because the next round receives into the same buffers.
        out.emplace_back(
            got[i], std::string(storage[i].begin(),
                                storage[i].begin() + static_cast<std::ptrdiff_t>(got[i].size)));
      }
      // A short count means the call stopped early, so the queue is drained or an error ended it.
      // Seven datagrams with `n` of 3 give 3, 3 and 1. `n` must be at least 1, or this never
      // holds.
      if (count < n) return out;
    }
  }

  // Declared before the sockets so that it is destroyed after them, as they were bound on its
  // executor.
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<DatagramSocket> socket;
  std::vector<std::shared_ptr<DatagramSocket>> peers;
};

// What is waiting comes in order with its sender, cut to its buffer, several to a call; nothing
// waiting is no entry at all.
TEST_F(DatagramBatchTest, TakesEveryWaitingDatagramInOrderWithItsSender) {
  ASSERT_TRUE(socket && peers.size() == 2);
  EXPECT_TRUE(receive_all(*socket, 4, 64).empty());
  // The empty text must arrive as an entry of size 0 and not be taken for an empty queue. The long
  // one is cut to "a datagr" by the 8-byte buffers.
  const std::vector<std::string> texts = {"one", "two",  "a datagram longer than eight", "", "five",
                                          "six", "seven"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto datagram = bytes_of(texts[i]);
    // Even entries come from the first peer and odd ones from the second, so a sender paired with
    // the wrong datagram shows up below.
    ASSERT_FALSE(peers[i % 2]->send_to(datagram, socket->local_endpoint()));
  }
  const auto got = receive_all(*socket, 3, 8);
  ASSERT_EQ(got.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_FALSE(got[i].first.error) << i;
    EXPECT_EQ(got[i].second, texts[i].substr(0, 8)) << i;
    EXPECT_EQ(got[i].first.from, peers[i % 2]->local_endpoint()) << i;
  }
  // The cut-off tail of the long datagram is gone and does not come back as another entry.
  EXPECT_TRUE(receive_all(*socket, 3, 8).empty());
}

// Each datagram goes to its own address in order; one the socket cannot send carries its error
// and the ones after it are still sent.
TEST_F(DatagramBatchTest, SendsEachToItsAddressAndReportsOnlyTheOneThatFailed) {
  ASSERT_TRUE(socket && peers.size() == 2);
  // Outgoing holds only a span, so these vectors must outlive the send_many call.
  const auto first = bytes_of("to five");
  const auto second = bytes_of("to nowhere");
  const auto third = bytes_of("to six");
  const auto fourth = bytes_of("to five again");
  std::vector<Outgoing> batch = {
      {first, peers[0]->local_endpoint(), {}},
      // An IPv6 destination for an IPv4 socket.
      {second, Udp::endpoint(boost::asio::ip::make_address("::1"), 53), {}},
      {third, peers[1]->local_endpoint(), {}},
      {fourth, peers[0]->local_endpoint(), {}}};
  socket->send_many(batch);
  EXPECT_FALSE(batch[0].error);
  EXPECT_TRUE(batch[1].error);
  EXPECT_FALSE(batch[2].error);
  EXPECT_FALSE(batch[3].error);
  const auto at_five = receive_all(*peers[0], 4, 64);
  ASSERT_EQ(at_five.size(), 2U);
  EXPECT_EQ(at_five[0].second, "to five");
  EXPECT_EQ(at_five[1].second, "to five again");
  EXPECT_EQ(at_five[0].first.from, socket->local_endpoint());
  const auto at_six = receive_all(*peers[1], 4, 64);
  ASSERT_EQ(at_six.size(), 1U);
  EXPECT_EQ(at_six[0].second, "to six");
}

// A socket without batches of its own (a test double) gets them one datagram at a time.
class OneAtATime final : public DatagramSocket {
 public:
  explicit OneAtATime(std::shared_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Received> receive_from(std::span<std::uint8_t> buffer) override {
    co_return co_await inner_->receive_from(buffer);
  }
  Received try_receive_from(std::span<std::uint8_t> buffer) override {
    return inner_->try_receive_from(buffer);
  }
  boost::system::error_code send_to(std::span<const std::uint8_t> d,
                                    const Udp::endpoint& to) override {
    // Counted before forwarding, so a send that fails counts too.
    ++sends;
    return inner_->send_to(d, to);
  }
  Udp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
  void cancel_receive() override { inner_->cancel_receive(); }
  void close() override { inner_->close(); }
  int sends = 0;

 private:
  std::shared_ptr<DatagramSocket> inner_;
};

TEST_F(DatagramBatchTest, TheDefaultBatchesGoOneDatagramAtATime) {
  ASSERT_TRUE(socket && peers.size() == 2);
  // Shares the fixture's socket, so what the peers send to socket->local_endpoint() can be read
  // through `single`.
  OneAtATime single(socket);
  const auto hello = bytes_of("hello");
  const auto again = bytes_of("again");
  std::vector<Outgoing> batch = {{hello, peers[0]->local_endpoint(), {}},
                                 {again, peers[1]->local_endpoint(), {}}};
  single.send_many(batch);
  // One send_to per datagram shows that the inherited send_many was used and not the inner
  // socket's own batch.
  EXPECT_EQ(single.sends, 2);
  EXPECT_FALSE(batch[0].error);
  EXPECT_FALSE(batch[1].error);
  ASSERT_FALSE(peers[0]->send_to(hello, socket->local_endpoint()));
  ASSERT_FALSE(peers[1]->send_to(again, socket->local_endpoint()));
  const auto got = receive_all(single, 4, 64);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].second, "hello");
  EXPECT_EQ(got[1].second, "again");
  EXPECT_EQ(got[1].first.from, peers[1]->local_endpoint());
}

}  // namespace
}  // namespace vorn::overlay::dns
