/*
 * Feeds hand-built protobuf messages to decode_message and compares exact error texts or the
 * decoded changes. The helpers take type and action as plain integers, so that illegal values can
 * be set as well: type 1 decodes as complete and 2 as incremental, action 1 as an update and 2 as
 * a removal.
 */
#include "vorn-dispatcher/messages.hpp"

#include <gtest/gtest.h>

#include "vorn-core/testing/fixtures.hpp"

namespace vorn::dispatcher {
namespace {

using core::testing::id_of;

pb::AssignmentsMessage message_of(int type) {
  pb::AssignmentsMessage message;
  message.set_type(static_cast<pb::AssignmentsMessage::Type>(type));
  message.set_results_in("s1");
  return message;
}

pb::AssignmentChange* add_change(pb::AssignmentsMessage& message, int action) {
  // The message owns the new change; the returned pointer is for filling it in and must not
  // outlive the message.
  auto* change = message.add_changes();
  change->set_action(static_cast<pb::AssignmentChange::Action>(action));
  return change;
}

std::string decode_error(const pb::AssignmentsMessage& message) {
  const auto decoded = decode_message(message);
  // An empty string means the decode succeeded, so an expected error text also fails to match when
  // nothing was refused.
  return decoded ? std::string() : decoded.error().message();
}

TEST(DecodeMessage, RefusesIllegalEnumerationsAndEmptyChanges) {
  EXPECT_EQ(
      decode_error(message_of(0)),
      "AssignmentsMessage.Type: value 0 is not a legal AssignmentsMessage.Type on this build");

  auto bad_action = message_of(2);
  // The id is valid, which leaves the action as the only fault.
  add_change(bad_action, 3)->mutable_assignment()->mutable_task()->set_id(id_of('t').str());
  EXPECT_EQ(
      decode_error(bad_action),
      "AssignmentChange.Action: value 3 is not a legal AssignmentChange.Action on this build");

  auto empty = message_of(2);
  // Sets the assignment without an item; the next case has no assignment at all. They are refused
  // at different points with the same text.
  add_change(empty, 1)->mutable_assignment();
  EXPECT_EQ(decode_error(empty), "AssignmentChange: assignment is missing");
  auto absent = message_of(2);
  add_change(absent, 2);
  EXPECT_EQ(decode_error(absent), "AssignmentChange: assignment is missing");
}

TEST(DecodeMessage, RemovalsReadOnlyTheIdAndABadIdFailsTheWholeMessage) {
  auto message = message_of(2);
  add_change(message, 2)->mutable_assignment()->mutable_network()->set_id(id_of('k').str());
  auto decoded = decode_message(message);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->incremental);
  ASSERT_EQ(decoded->changes.size(), 1U);
  EXPECT_FALSE(decoded->changes[0].item);
  EXPECT_EQ(decoded->changes[0].kind, AssignmentKind::Network);
  EXPECT_EQ(decoded->changes[0].id, id_of('k'));

  // The valid removal is still in front, yet the result is just the error.
  add_change(message, 2)->mutable_assignment()->mutable_task()->set_id("abc");
  EXPECT_EQ(decode_error(message),
            "Task: id \"abc\" is not a valid object id: invalid object id \"abc\": must be exactly "
            "25 base36 characters [0-9a-z]");
}

TEST(DecodeMessage, AnUpdateTakesItsIdFromThePayload) {
  auto message = message_of(1);
  auto envelope = encode_task(core::testing::sample_task()).value();
  // The envelope now disagrees with its payload, and the payload's id wins; a removal would have
  // read the envelope's.
  envelope.set_id(id_of('x').str());
  *add_change(message, 1)->mutable_assignment()->mutable_task() = envelope;
  *add_change(message, 1)->mutable_assignment()->mutable_secret() =
      encode_secret(core::testing::sample_secret()).value();
  const auto decoded = decode_message(message);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->incremental);
  ASSERT_EQ(decoded->changes.size(), 2U);
  EXPECT_EQ(decoded->changes[0].id, core::testing::sample_task().id);
  EXPECT_EQ(decoded->changes[0].kind, AssignmentKind::Task);
  EXPECT_EQ(decoded->changes[1].kind, AssignmentKind::Secret);
  EXPECT_EQ(*std::get<std::shared_ptr<const core::Secret>>(*decoded->changes[1].item),
            core::testing::sample_secret());
}

}  // namespace
}  // namespace vorn::dispatcher
