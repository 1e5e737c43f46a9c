#include "vorn-overlay/dns/forward_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::overlay::dns {
namespace {

// A query known by its label: the client's letter and its number ("a3").
struct Labelled final : UpstreamExchange::Waiter {
  explicit Labelled(std::string l) : label(std::move(l)) {}
  const dns::Question& question() const override { return question_; }
  std::string label;
  dns::Question question_;
};

std::string label_of(const ForwardQueue::Item& item) {
  return item ? static_cast<const Labelled&>(*item).label : "";
}

IpAddress client_address(char client) {
  return boost::asio::ip::make_address_v4(0x0a000000U + static_cast<unsigned>(client));
}

// Offers the queries in order ("a1 a2 b1"); `outcomes` says for each what became of it: "go"
// (started), "wait", or "refuse X" (X answered refused). Then the places in flight come free one
// by one and the waiting queries must go in the order `turns` gives.
struct QueueCase {
  std::string name;
  ForwardQueue::Limits limits;
  std::vector<std::string> offers;
  std::vector<std::string> outcomes;
  std::vector<std::string> turns;
};

class QueueTurns : public ::testing::TestWithParam<QueueCase> {};

TEST_P(QueueTurns, OffersGoWaitOrGiveWayAndTheWaitingGoInTurn) {
  const auto& c = GetParam();
  ASSERT_EQ(c.offers.size(), c.outcomes.size());
  const auto queue = ForwardQueue::make(c.limits);
  std::vector<ForwardQueue::Permit> in_flight;
  for (std::size_t i = 0; i < c.offers.size(); ++i) {
    auto offered =
        queue->offer(client_address(c.offers[i][0]), std::make_unique<Labelled>(c.offers[i]));
    std::string outcome = "wait";
    if (offered.started) {
      EXPECT_EQ(label_of(offered.started), c.offers[i]);
      EXPECT_TRUE(offered.permit);
      in_flight.push_back(std::move(offered.permit));
      outcome = "go";
    }
    if (offered.refused) outcome = "refuse " + label_of(offered.refused);
    EXPECT_EQ(outcome, c.outcomes[i]) << "offer of " << c.offers[i];
  }
  EXPECT_EQ(queue->in_flight(), in_flight.size());
  EXPECT_EQ(queue->waiting(), c.turns.size());
  // No place is free yet: nothing goes.
  EXPECT_FALSE(queue->next().first);
  std::vector<std::string> turns;
  while (!in_flight.empty()) {
    in_flight.pop_back();
    auto [item, permit] = queue->next();
    if (!item) continue;
    turns.push_back(label_of(item));
    in_flight.insert(in_flight.begin(), std::move(permit));
  }
  EXPECT_EQ(turns, c.turns);
  EXPECT_EQ(queue->in_flight(), 0U);
  EXPECT_EQ(queue->waiting(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    ForwardQueue, QueueTurns,
    ::testing::Values(QueueCase{"queries_go_at_once_while_places_are_free",
                                {2, 4},
                                {"a1", "b1", "a2"},
                                {"go", "go", "wait"},
                                {"a2"}},
                      QueueCase{"the_waiting_lines_go_in_turn_oldest_first",
                                {1, 10},
                                {"a0", "a1", "a2", "a3", "b1", "b2", "c1"},
                                {"go", "wait", "wait", "wait", "wait", "wait", "wait"},
                                {"a1", "b1", "c1", "a2", "b2", "a3"}},
                      QueueCase{"a_full_queue_takes_the_newest_of_the_largest_holder",
                                {1, 3},
                                {"a0", "a1", "a2", "a3", "a4", "b1", "b2", "b3", "c1"},
                                {"go", "wait", "wait", "wait", "refuse a4", "refuse a3",
                                 "refuse a2", "refuse b3", "refuse b2"},
                                {"a1", "b1", "c1"}},
                      QueueCase{"without_waiting_places_a_query_beyond_those_in_flight_is_refused",
                                {2, 0},
                                {"a1", "b1", "b2", "c1"},
                                {"go", "go", "refuse b2", "refuse c1"},
                                {}}),
    [](const auto& info) { return info.param.name; });

TEST(ForwardQueue, StoppingTakesEveryWaitingQueryOut) {
  const auto queue = ForwardQueue::make({1, 8});
  auto first = queue->offer(client_address('a'), std::make_unique<Labelled>("a0"));
  for (const char* label : {"a1", "b1", "a2"}) {
    EXPECT_FALSE(queue->offer(client_address(label[0]), std::make_unique<Labelled>(label)).refused);
  }
  const auto waiting = queue->take_waiting();
  std::vector<std::string> labels;
  for (const auto& item : waiting) labels.push_back(label_of(item));
  EXPECT_EQ(labels, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(queue->waiting(), 0U);
  first.permit.reset();
  EXPECT_EQ(queue->in_flight(), 0U);
  EXPECT_FALSE(queue->next().first);
}

// A place given back is taken by the waiting ones on the giver's next call, which comes a moment
// later on another thread: a query offered in between waits behind them, it does not jump ahead
// (nor is the queue's state taken for broken).
TEST(ForwardQueue, AQueryOfferedBetweenAGiveBackAndTheNextCallWaitsItsTurn) {
  const auto queue = ForwardQueue::make({1, 8});
  auto first = queue->offer(client_address('a'), std::make_unique<Labelled>("a0"));
  ASSERT_TRUE(first.started);
  EXPECT_FALSE(queue->offer(client_address('a'), std::make_unique<Labelled>("a1")).started);
  first.permit.reset();
  auto newcomer = queue->offer(client_address('b'), std::make_unique<Labelled>("b1"));
  EXPECT_FALSE(newcomer.started);
  EXPECT_FALSE(newcomer.refused);
  EXPECT_EQ(queue->waiting(), 2U);
  auto [item, permit] = queue->next();
  EXPECT_EQ(label_of(item), "a1");
  EXPECT_TRUE(permit);
  EXPECT_FALSE(queue->next().first);
  permit.reset();
  EXPECT_EQ(label_of(queue->next().first), "b1");
}

}  // namespace
}  // namespace vorn::overlay::dns
