/*
 * Pins the encoding of vorn's messages byte for byte and checks how decoding treats unusual and
 * malformed input. The tests compare encode_message with literal bytes, decode hand-written bytes,
 * or do both, and a table of broken encodings goes straight to check_wire. They share no state, so
 * each can run alone. Byte literals with the s suffix keep embedded zero bytes, where a plain C
 * string would end at the first one.
 */
#include "vorn-proto/wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn-proto/control.hpp"
#include "vorn-proto/dispatcher.hpp"
#include "vorn-proto/node_ca.hpp"
#include "vorn-proto/raft.hpp"

namespace vorn::proto {
namespace {

using namespace std::string_literals;
namespace v1 = vorn::proto::v1;

// An empty list writes no key at all, not a key with length 0.
TEST(Wire, RemovedMembersTravelAsOnePackedField) {
  v1::JoinRaftResponse response;
  EXPECT_EQ(encode_message(response), "");
  response.add_removed_members(3);
  response.add_removed_members(300);
  // Key 3/length-delimited, three bytes: one for 3, two for 300.
  EXPECT_EQ(encode_message(response), "\x1a\x03\x03\xac\x02"s);
}

// 0x18 is 3 * 8 + 0: the same field, now with a varint key before each element.
TEST(Wire, RemovedMembersAlsoReadAsSeparateVarints) {
  auto decoded = decode<v1::JoinRaftResponse>("\x18\x03\x18\xac\x02"s);
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->removed_members_size(), 2);
  EXPECT_EQ(decoded->removed_members(0), 3U);
  EXPECT_EQ(decoded->removed_members(1), 300U);
}

TEST(Wire, NegativeWeightTakesTenBytesAndReadsBack) {
  v1::WeightedPeer peer;
  peer.set_weight(-1);
  std::string bytes = encode_message(peer);
  // -1 is 64 one bits: nine groups of seven fill the nine ff bytes and the last bit makes the
  // final 01, the largest tenth byte Reader accepts.
  EXPECT_EQ(bytes, "\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
  EXPECT_EQ(bytes.size(), 1U + 10U);
  auto decoded = decode<v1::WeightedPeer>(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->weight(), -1);
}

TEST(Wire, NegativeAvailabilityIsSignExtended) {
  v1::IssueNodeCertificateRequest request;
  request.set_availability(-2);
  std::string bytes = encode_message(request);
  EXPECT_EQ(bytes.size(), 11U);
  auto decoded = decode<v1::IssueNodeCertificateRequest>(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->availability(), -2);
}

TEST(Wire, EmptyFieldsAreLeftOut) {
  v1::RaftMember member;
  member.set_raft_id(7);
  member.set_addr("a:1");
  // The literal is split because a hex escape takes in the hex digits that follow it: \x03a would
  // be the single byte 0x3a.
  EXPECT_EQ(encode_message(member),
            "\x08\x07\x1a\x03"
            "a:1"s);
}

// A zero index is left out inside the version, but the version itself is a message with presence:
// 0a 00 is field 1 of length 0. This keeps version 0 apart from no version.
TEST(Wire, MetaOfVersionZeroCarriesAnEmptyVersion) {
  v1::Meta meta;
  meta.mutable_version()->set_index(0);
  EXPECT_EQ(encode_message(meta), "\x0a\x00"s);
  auto decoded = decode<v1::Meta>("\x0a\x00"s);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->has_version());
  EXPECT_EQ(decoded->version().index(), 0U);
  EXPECT_FALSE(decoded->has_created_at());
}

TEST(Wire, EmptyRootCaBundleIsPresent) {
  v1::SessionMessage message;
  EXPECT_FALSE(message.has_root_ca_bundle());
  message.set_root_ca_bundle("");
  // 0x22 is 4 * 8 + 2, then length 0: an empty bundle that was set differs from one never sent.
  EXPECT_EQ(encode_message(message), "\x22\x00"s);
  auto decoded = decode<v1::SessionMessage>("\x22\x00"s);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->has_root_ca_bundle());
  EXPECT_FALSE(decode<v1::SessionMessage>("")->has_root_ca_bundle());
}

TEST(Wire, TaskRemovalCarriesOnlyIdAndDesiredState) {
  v1::AssignmentChange change;
  change.set_action(v1::AssignmentChange::REMOVE);
  auto* task = change.mutable_assignment()->mutable_task();
  task->set_id("t");
  // 800 is 0x20 + 6 * 128, hence a0 06. The lengths nest: the task takes 6 bytes, and with its own
  // key and length the assignment takes 8.
  task->set_desired_state(800);
  // change{assignment{task{id, desired_state}}, action 2}
  EXPECT_EQ(encode_message(change), "\x0a\x08\x0a\x06\x0a\x01t\x20\xa0\x06\x10\x02"s);
}

TEST(Wire, FieldsInAnyOrderAndRepeatedScalarsKeepTheLast) {
  // The payload, field 2, comes first, then `from` twice: 5, then 9, which wins.
  auto decoded = decode<v1::VoteRequest>("\x12\x02hi\x08\x05\x08\x09"s);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->from(), 9U);
  EXPECT_EQ(decoded->payload(), "hi");
}

TEST(Wire, UnknownFieldsOfEveryWireTypeAreSkipped) {
  const std::string valid = "\x08\x05"s;
  // Each unknown key below is 99 * 8 plus the wire type: 98 06 is 0x18 + 6 * 128 = 792, type 0. A
  // skip that stopped short or ran over would make the decode fail or misread the rest.
  const std::string unknown[] = {
      "\x98\x06\x01"s,                       // 99, varint
      "\x99\x06"s + std::string(8, '\x01'),  // 99, 64-bit
      "\x9a\x06\x02xy"s,                     // 99, length-delimited
      "\x9b\x06\x08\x01\x9c\x06"s,           // 99, group with a varint inside
      "\x9d\x06"s + std::string(4, '\x01'),  // 99, 32-bit
  };
  for (const auto& u : unknown) {
    auto decoded = decode<v1::VoteRequest>(valid + u);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->from(), 5U);
  }
}

TEST(Wire, ForwardedIdentityPresence) {
  auto absent = decode<v1::ProposeActionsRequest>("\x0a\x01x"s);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_forwarded());
  // Field 2 of length 0: a forwarded identity that is there but empty, unlike the input above,
  // which never names it.
  auto empty = decode<v1::ProposeActionsRequest>("\x12\x00"s);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_forwarded());
  EXPECT_EQ(empty->forwarded().cn(), "");
  EXPECT_EQ(empty->forwarded().ou(), "");
  EXPECT_EQ(empty->forwarded().org(), "");
}

// Protobuf's oneof rules settle this, as the wire check looks at each field by itself: the same
// member again merges, another member takes over.
TEST(Wire, AssignmentMemberMergesOrReplaces) {
  // Task{id "a"} then Task{state 64}: merged into one task.
  auto merged = decode<v1::Assignment>(
      "\x0a\x03\x0a\x01"
      "a\x0a\x02\x18\x40"s);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->has_task());
  EXPECT_EQ(merged->task().id(), "a");
  EXPECT_EQ(merged->task().state(), 64);
  // Task then Secret: the secret replaces the task.
  auto replaced = decode<v1::Assignment>(
      "\x0a\x03\x0a\x01"
      "a\x12\x03\x0a\x01s"s);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->has_secret());
  EXPECT_FALSE(replaced->has_task());
  // Field 5 and above are skipped; no member set stays "no member".
  auto none = decode<v1::Assignment>("\x2a\x00"s);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->item_case(), v1::Assignment::ITEM_NOT_SET);
}

// The wire check requires an enum to be a varint and does not look at its value; the parser keeps
// numbers the enum does not declare.
TEST(Wire, IllegalEnumNumbersAreKept) {
  auto decoded = decode<v1::AssignmentsMessage>("\x08\x07"s);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(static_cast<int>(decoded->type()), 7);
}

TEST(Wire, RefusedStatusUpdatesRoundTrip) {
  v1::UpdateTaskStatusResponse response;
  auto* refusal = response.add_refused();
  refusal->set_task_id("bad");
  refusal->set_reason("why");
  auto decoded = decode<v1::UpdateTaskStatusResponse>(encode_message(response));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->refused_size(), 1);
  EXPECT_EQ(decoded->refused(0).task_id(), "bad");
  // An empty reply, as a manager that refuses nothing sends it, has no refusals.
  EXPECT_EQ(decode<v1::UpdateTaskStatusResponse>("")->refused_size(), 0);
}

struct Malformed {
  // Labels the row in failure output, since one test runs them all.
  const char* name;
  const google::protobuf::Descriptor* descriptor;
  std::string bytes;
  std::string expected;  // a part of the description
};

TEST(Wire, DecodeFailuresNameTheMessageAndField) {
  // The key over 32 bits decodes to (0x10 << 28) + 8 = 2^32 + 8; cut to 32 bits it would pass for
  // field 1 as a varint.
  const Malformed cases[] = {
      {"raft_id length-delimited", v1::LeaveRaftRequest::descriptor(), "\x0a\x01\x07"s,
       "LeaveRaftRequest.raft_id: invalid wire type: length-delimited (expected varint)"},
      {"availability length-delimited", v1::IssueNodeCertificateRequest::descriptor(),
       "\x1a\x01\x01"s, "IssueNodeCertificateRequest.availability: invalid wire type"},
      {"type length-delimited", v1::AssignmentsMessage::descriptor(), "\x0a\x00"s,
       "AssignmentsMessage.type: invalid wire type"},
      {"payload as varint", v1::Task::descriptor(), "\x28\x01"s,
       "Task.payload: invalid wire type: varint (expected length-delimited)"},
      {"nested action", v1::AssignmentsMessage::descriptor(), "\x22\x02\x12\x00"s,
       "AssignmentsMessage.changes: AssignmentChange.action: invalid wire type"},
      {"removed_members as 64-bit", v1::JoinRaftResponse::descriptor(),
       "\x19"s + std::string(8, '\0'), "JoinRaftResponse.removed_members: invalid wire type"},
      {"field number 0", v1::VoteRequest::descriptor(), "\x00\x01"s,
       "VoteRequest: invalid field number: 0"},
      {"wire type 6", v1::VoteRequest::descriptor(), "\x0e\x01"s,
       "VoteRequest: invalid wire type value: 6"},
      {"wire type 7 on an unknown field", v1::VoteRequest::descriptor(), "\x9f\x06"s,
       "VoteRequest: invalid wire type value: 7"},
      {"key over 32 bits", v1::VoteRequest::descriptor(), "\x88\x80\x80\x80\x10\x01"s,
       "VoteRequest: invalid key value"},
      {"truncated varint", v1::VoteRequest::descriptor(), "\x08\x80"s,
       "VoteRequest.from: truncated varint"},
      {"length beyond the end", v1::VoteRequest::descriptor(),
       "\x12\x05"
       "ab"s,
       "VoteRequest.payload: length beyond the end of the message"},
      {"invalid UTF-8", v1::JoinRaftRequest::descriptor(), "\x0a\x01\xff"s,
       "JoinRaftRequest.node_id: invalid string value"},
      {"truncated packed", v1::JoinRaftResponse::descriptor(), "\x1a\x01\x80"s,
       "JoinRaftResponse.removed_members: packed: truncated varint"},
      {"unterminated unknown group", v1::VoteRequest::descriptor(), "\x9b\x06\x08\x01"s,
       "VoteRequest: unterminated group"},
  };
  for (const auto& c : cases) {
    auto error = check_wire(*c.descriptor, c.bytes);
    ASSERT_TRUE(error) << c.name;
    EXPECT_NE(error->find(c.expected), std::string::npos) << c.name << ": " << *error;
    // rfind from position 0 can match only at the start, so this pins the prefix, while find above
    // accepts its text anywhere.
    EXPECT_EQ(error->rfind("failed to decode Protobuf message: ", 0), 0U) << *error;
  }
}

TEST(Wire, DecodeFailureIsInternal) {
  // Goes through decode, so the code and the text must survive the handover from decode_message.
  auto decoded = decode<v1::LeaveRaftRequest>("\x0a\x01\x07"s);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().code, StatusCode::kInternal);
  EXPECT_NE(decoded.error().message.find("LeaveRaftRequest.raft_id"), std::string::npos);
}

}  // namespace
}  // namespace vorn::proto
