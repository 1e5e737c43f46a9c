/*
 * Drives an UpstreamExchange from the test thread and checks what becomes of each query. A
 * TestQuery passes into the exchange's ownership on send and comes back through on_answer or
 * on_failure, which both file a result in the fixture's Outcomes. The test thread blocks on that
 * collection until enough results are there, then asserts on a copy. A test calls start before its
 * first send, and its peer listens on the address and port given to the exchange.
 */
#include "vorn-overlay/dns/upstream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-overlay/testing/dns_peers.hpp"

namespace vorn::overlay::dns {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::FakeUpstream;

struct TestQuery final : UpstreamExchange::Waiter {
  explicit TestQuery(std::string name) : name(std::move(name)) {
    // The member, not the parameter: the parameter has already been moved from.
    datagram = testing::query_datagram(1, this->name, 1);
    asked = dns::parse_query(datagram)->question;
  }
  const dns::Question& question() const override { return asked; }

  std::string name;
  Datagram datagram;
  dns::Question asked;
  // Set at construction, before the exchange sees the query, so the measured wait is never shorter
  // than the exchange's own; the 300ms lower bound in the deadline test rests on that.
  std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
};

// What came back: per query name its answer or its failure text, and how long it took.
struct Outcome {
  std::string name;
  std::optional<Datagram> answer;
  std::string error;
  std::chrono::milliseconds waited{};
};

// Results in order of completion, not of sending. Handlers add while the test thread waits, so the
// vector is touched only under the mutex.
struct Outcomes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Outcome> all;

  void add(UpstreamExchange::Owned waiter, std::optional<Datagram> answer, std::string error) {
    const auto& query = static_cast<const TestQuery&>(*waiter);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - query.sent);
    std::lock_guard lock(mutex);
    all.push_back(Outcome{query.name, std::move(answer), std::move(error), waited});
    changed.notify_all();
  }
  // The first `count` outcomes, waiting (bounded) for them; fewer when they did not come.
  std::vector<Outcome> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return all.size() >= count; });
    return all;
  }
};
// The handlers take no context argument, so they find the running test's outcomes here. Set before
// an exchange exists and cleared only after it is gone.
Outcomes* g_outcomes = nullptr;

void on_answer(UpstreamExchange::Owned waiter, std::span<std::uint8_t> answer) {
  g_outcomes->add(std::move(waiter), Datagram(answer.begin(), answer.end()), "");
}
void on_failure(UpstreamExchange::Owned waiter, std::string error) {
  g_outcomes->add(std::move(waiter), std::nullopt, std::move(error));
}

class UpstreamExchangeTest : public ::testing::Test {
 protected:
  UpstreamExchangeTest() { g_outcomes = &outcomes; }
  ~UpstreamExchangeTest() override {
    // Stopped while g_outcomes still points at live outcomes, so a query that ends this late has a
    // place to go. The exchange is empty if a test ended before start.
    if (exchange) vorn::testing::run_on(rt, exchange->stop());
    exchange.reset();
    g_outcomes = nullptr;
  }

  void start(std::chrono::milliseconds timeout, UpstreamExchange::Limits limits,
             std::function<std::uint16_t()> next_id = {}) {
    exchange.emplace(
        rt.executor(), Udp::endpoint(boost::asio::ip::make_address("127.0.0.9"), upstream_port),
        timeout, UpstreamExchange::Handlers{on_answer, on_failure}, limits, std::move(next_id));
  }
  void send(const std::string& name) {
    auto query = std::make_unique<TestQuery>(name);
    // Taken before the pointer is moved into waiter. The move leaves the object where it is, so
    // the span stays valid while the waiter lives.
    std::span<std::uint8_t> datagram(query->datagram);
    UpstreamExchange::Owned waiter = std::move(query);
    const auto error = exchange->send(waiter, datagram);
    ASSERT_FALSE(error) << *error;
    ASSERT_FALSE(waiter);
  }

  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  Outcomes outcomes;
  std::uint16_t upstream_port = vorn::testing::reserve_ports();
  std::optional<UpstreamExchange> exchange;
};

FakeUpstream::Reply answer_all() {
  return [](const Datagram& query) {
    return std::vector<Datagram>{FakeUpstream::answer_for(query, testing::datagram_id(query))};
  };
}

TEST_F(UpstreamExchangeTest, AnswersComeBackUnderTheIdTheyLeftWith) {
  FakeUpstream upstream("127.0.0.9", upstream_port, answer_all());
  start(5s, {.sockets = 2, .queries_per_socket = 100});
  for (int i = 0; i < 10; ++i) send("q" + std::to_string(i) + ".example");
  const auto got = outcomes.wait_for(10);
  ASSERT_EQ(got.size(), 10U);
  std::set<std::string> names;
  for (const auto& outcome : got) {
    ASSERT_TRUE(outcome.answer) << outcome.name << ": " << outcome.error;
    names.insert(outcome.name);
    // The answer is the upstream's datagram as sent, for the query it saw.
    bool seen = false;
    for (const auto& query : upstream.received()) {
      // Compares the whole datagram, with the ID seen on the wire, so an answer whose ID was
      // changed on the way back would match nothing.
      seen = seen || FakeUpstream::answer_for(query, testing::datagram_id(query)) == outcome.answer;
    }
    EXPECT_TRUE(seen) << outcome.name;
  }
  EXPECT_EQ(names.size(), 10U);
}

TEST_F(UpstreamExchangeTest, ASocketIsRetiredToAFreshPortAfterItsShareOfQueries) {
  FakeUpstream upstream("127.0.0.9", upstream_port, answer_all());
  start(5s, {.sockets = 1, .queries_per_socket = 3});
  for (std::size_t i = 0; i < 7; ++i) {
    send("q" + std::to_string(i) + ".example");
    // One query in flight at a time keeps the upstream's senders in sending order: queries 0 to 2
    // on the first socket, 3 to 5 on the second, 6 on the third.
    ASSERT_EQ(outcomes.wait_for(i + 1).size(), i + 1);
  }
  for (const auto& outcome : outcomes.wait_for(7)) EXPECT_TRUE(outcome.answer) << outcome.error;
  std::vector<std::uint16_t> ports;
  // The upstream notes a sender before it replies, so seven answers guarantee seven entries.
  for (const auto& sender : upstream.senders()) ports.push_back(ntohs(sender.sin_port));
  ASSERT_EQ(ports.size(), 7U);
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.begin() + 3).size(), 1U);
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin() + 3, ports.begin() + 6).size(), 1U);
  // Three sockets in turn; the system may hand a closed socket's port out again, not twice.
  EXPECT_GE((std::set<std::uint16_t>{ports[0], ports[3], ports[6]}.size()), 2U);
}

TEST_F(UpstreamExchangeTest, EachQueryFailsAtItsOwnDeadlineAndAnAnsweredOneNever) {
  FakeUpstream upstream("127.0.0.9", upstream_port, [](const Datagram& query) {
    // The header takes bytes 0 to 11 and byte 12 is the first label's length, so byte 13 is the
    // name's first letter: silent1 gives 7 then 's', answered gives 8 then 'a'.
    if (query[13] == 's') return std::vector<Datagram>{};  // "silent..." stays unanswered
    return std::vector<Datagram>{FakeUpstream::answer_for(query, testing::datagram_id(query))};
  });
  start(300ms, {.sockets = 1, .queries_per_socket = 100});
  send("silent1.example");
  send("answered.example");
  std::this_thread::sleep_for(150ms);
  // Sent 150ms after silent1, so its own deadline falls about 450ms after silent1 was sent. If the
  // two shared one deadline, this query would fail after about 150ms and miss the 300ms bound
  // below.
  send("silent2.example");
  const auto got = outcomes.wait_for(3);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0].name, "answered.example");
  EXPECT_TRUE(got[0].answer);
  for (const auto& outcome : {got[1], got[2]}) {
    EXPECT_FALSE(outcome.answer) << outcome.name;
    EXPECT_EQ(outcome.error, "upstream did not answer") << outcome.name;
    EXPECT_GE(outcome.waited, 300ms) << outcome.name;
    EXPECT_LT(outcome.waited, 3s) << outcome.name;
  }
  EXPECT_EQ(got[1].name, "silent1.example");
  EXPECT_EQ(got[2].name, "silent2.example");
}

TEST_F(UpstreamExchangeTest, ARefusedPortFailsItsQueriesAtOnceAndTheNextGetsAFreshSocket) {
  // Nothing is bound to the port yet, so the refusal comes from the system. With a 30s timeout and
  // a 10s wait_for, an outcome that arrives in time cannot be the deadline's.
  start(30s, {.sockets = 1, .queries_per_socket = 100});
  send("first.example");
  const auto refused = outcomes.wait_for(1);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_FALSE(refused[0].answer);
  EXPECT_EQ(refused[0].error,
            boost::system::error_code(boost::asio::error::connection_refused).message());
  EXPECT_LT(refused[0].waited, 5s);
  FakeUpstream upstream("127.0.0.9", upstream_port, answer_all());
  send("second.example");
  // Outcomes add up over the test, so the refused query is still entry 0 and the new one is entry
  // 1.
  const auto got = outcomes.wait_for(2);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_TRUE(got[1].answer) << got[1].error;
}

// An upstream that answers before the send has returned: once the first query showed it the
// exchange's port, it sprays answers to that query's question under every ID the exchange will
// use. Each later query is then answered, and its waiter (which holds the datagram being sent)
// freed, at any moment after it entered the table, also before its own send went out.
TEST_F(UpstreamExchangeTest, AQueryAnsweredBeforeItsSendReturnedIsSentFromBytesOfItsOwn) {
  constexpr std::uint16_t kIds = 16;
  std::atomic<std::uint16_t> next{0};
  std::atomic<bool> stop{false};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const auto at = testing::socket_address("127.0.0.9", upstream_port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  std::thread spray([&] {
    Datagram query(512);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Only the first query is read; it supplies the exchange's port and the question. Later ones
    // carry the same name, so the prepared answers fit them too.
    const auto n =
        ::recvfrom(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return;
    query.resize(static_cast<std::size_t>(n));
    std::vector<Datagram> answers;
    for (std::uint16_t id = 1; id <= kIds; ++id)
      answers.push_back(FakeUpstream::answer_for(query, id));
    while (!stop) {
      for (const auto& answer : answers) {
        ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                 sizeof from);
      }
    }
  });
  // The share of 1048576 queries is far above the 2000 sent, so the socket does not use it up and
  // the port the spray learnt stays right.
  start(5s, {.sockets = 1, .queries_per_socket = 1U << 20},
        [&next] { return static_cast<std::uint16_t>(next++ % kIds + 1); });
  constexpr std::size_t kQueries = 2000;
  for (std::size_t i = 0; i < kQueries; ++i) {
    send("spray.example");
    // One at a time, so that each takes a free ID of the sixteen.
    ASSERT_EQ(outcomes.wait_for(i + 1).size(), i + 1);
  }
  stop = true;
  // The thread uses fd until it has seen stop, so the join must come before the close.
  spray.join();
  ::close(fd);
  for (const auto& outcome : outcomes.wait_for(kQueries)) {
    ASSERT_TRUE(outcome.answer) << outcome.error;
  }
}

}  // namespace
}  // namespace vorn::overlay::dns
