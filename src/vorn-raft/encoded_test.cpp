// The engine over encoded payloads (the form the cluster runs): the bytes of a write are one
// buffer from the client write to the log append and to every follower's message, the byte cap is
// their length, and the state machine's answer reaches the writer as it was given.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vorn-raft/engine.hpp"
#include "vorn-raft/payload.hpp"
#include "vorn-raft/testing/engine_fixtures.hpp"

namespace vorn::raft::engine::encoded_test {
namespace {

// The state machine answers with text here.
using T = EncodedTypes<std::string>;
using Eng = Engine<T>;
using Cmds = std::vector<Command<T>>;
using fixtures::all;

// Node 1 of three, elected in term 2 with both pre-votes and one vote granted.
Eng elected_leader(Config c) {
  InitialState<T> s;
  s.vote = Vote{{1, 1}, false};
  s.entries.push_back(Entry<T>{initial_log_id(), fixtures::voters({1, 2, 3})});
  Eng e(1, std::move(c), std::move(s), 3, Time(0));
  e.step(Tick{}, Time(1000));
  Cmds cmds;
  for (const auto& v : all<SendVote>(e.take_commands())) {
    e.step(VoteReply{v.target, v.call, VoteResponse{Vote{}, true, std::nullopt}}, Time(1000));
    auto more = e.take_commands();
    cmds.insert(cmds.end(), more.begin(), more.end());
  }
  cmds = fixtures::complete_storage(e, std::move(cmds), Time(1000));
  auto votes = all<SendVote>(cmds);
  EXPECT_EQ(votes.size(), 2u);
  e.step(VoteReply{votes[0].target, votes[0].call, VoteResponse{e.vote(), true, std::nullopt}},
         Time(1001));
  EXPECT_EQ(e.state(), ServerState::Leader);
  // Both followers take the leader's first entries, so that its next ones go out at once.
  cmds = fixtures::complete_storage(e, e.take_commands(), Time(1002));
  while (!all<SendAppend<T>>(cmds).empty()) {
    for (const auto& m : all<SendAppend<T>>(cmds)) {
      e.step(AppendReply{m.target, m.call, AppendEntriesResponse{AppendEntriesResponse::Success{}}},
             Time(1002));
    }
    cmds = fixtures::complete_storage(e, e.take_commands(), Time(1002));
  }
  return e;
}

TEST(EncodedPayloadTest, OneBufferFromTheWriteToTheLogAndEveryFollower) {
  Eng e = elected_leader(fixtures::config());
  const Payload written(std::vector<std::uint8_t>{0xa1, 0x61, 0x61, 0x01});
  e.step(ClientWrite<T>{5, written}, Time(1003));
  Cmds cmds = fixtures::complete_storage(e, e.take_commands(), Time(1003));

  std::size_t seen = 0;
  auto same_buffer = [&](const Entry<T>& en) {
    const auto* p = std::get_if<Payload>(&en.payload);
    if (!p) return;
    ++seen;
    EXPECT_EQ(p->bytes().data(), written.bytes().data());
    EXPECT_EQ(*p, written);
  };
  for (const auto& a : all<AppendLog<T>>(cmds)) {
    for (const auto& en : a.entries) same_buffer(en);
  }
  std::set<NodeId> targets;
  for (const auto& m : all<SendAppend<T>>(cmds)) {
    for (const auto& en : m.req.entries) {
      if (en.is_normal()) targets.insert(m.target);
      same_buffer(en);
    }
  }
  EXPECT_EQ(targets, (std::set<NodeId>{2, 3}));
  EXPECT_GE(seen, 3u);  // the append and one message to each follower
}

TEST(EncodedPayloadTest, ByteCapIsTheEncodedLength) {
  Config c = fixtures::config();
  c.max_entry_bytes = 4;
  Eng e = elected_leader(c);
  e.step(ClientWrite<T>{1, Payload(std::vector<std::uint8_t>(5, 0))}, Time(1003));
  auto answers = all<RespondClientWrite<T>>(e.take_commands());
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0].result.has_value());
  EXPECT_EQ(answers[0].result.error(), (ClientWriteError{EntryTooLarge{5, 4}}));
  e.step(ClientWrite<T>{2, Payload(std::vector<std::uint8_t>(4, 0))}, Time(1004));
  EXPECT_TRUE(all<RespondClientWrite<T>>(e.take_commands()).empty());
}

TEST(EncodedPayloadTest, TheStateMachinesAnswerReachesTheWriterUnread) {
  std::vector<ApplyWaiter> waiters{{0, 9, LogId{LeaderId{2, 1}, 4}, std::nullopt},
                                   {2, 7, LogId{LeaderId{2, 1}, 6}, std::nullopt}};
  std::vector<std::string> responses{"applied at 4", "unused", "applied at 6"};
  auto answers = applied_answers<T>(waiters, responses);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].result.has_value());
  EXPECT_EQ(answers[0].id, 9u);
  EXPECT_EQ(answers[0].result->data, "applied at 4");
  ASSERT_TRUE(answers[1].result.has_value());
  EXPECT_EQ(answers[1].id, 7u);
  EXPECT_EQ(answers[1].result->log_id.index, 6u);
  EXPECT_EQ(answers[1].result->data, "applied at 6");
}

TEST(EncodedPayloadTest, PayloadsCompareByContent) {
  const Payload a(std::vector<std::uint8_t>{1, 2, 3});
  const Payload copy = a;
  EXPECT_EQ(copy.bytes().data(), a.bytes().data());
  EXPECT_EQ(Payload(std::vector<std::uint8_t>{1, 2, 3}), a);
  EXPECT_NE(Payload(std::vector<std::uint8_t>{1, 2}), a);
  EXPECT_EQ(Payload().size(), 0u);
  EXPECT_TRUE(Payload().bytes().empty());
}

// The proposer's own value goes to the first taker of any copy, only as the type attached, and
// leaves the bytes, the size and equality as they were.
TEST(EncodedPayloadTest, TheLocalValueIsTakenOnceAndIsNotPartOfTheBytes) {
  const std::vector<std::uint8_t> bytes{0xa1, 0x61, 0x61, 0x01};
  const Payload with = Payload::with_local(bytes, std::make_shared<std::string>("decoded"));
  const Payload copy = with;
  EXPECT_EQ(with, Payload(bytes));
  EXPECT_EQ(with.size(), bytes.size());
  EXPECT_EQ(with.take_local<int>(), nullptr);
  const auto taken = copy.take_local<std::string>();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, "decoded");
  EXPECT_EQ(with.take_local<std::string>(), nullptr);
  EXPECT_EQ(copy.take_local<std::string>(), nullptr);
  EXPECT_EQ(Payload(bytes).take_local<std::string>(), nullptr);
  EXPECT_EQ(Payload().take_local<std::string>(), nullptr);
}

}  // namespace
}  // namespace vorn::raft::engine::encoded_test
