/*
 * Feeds messages to a SequenceTracker and compares the exact refusal texts and the token held
 * afterwards. The texts are compared whole, so a change of wording in the refusals or their
 * constants must be made here as well.
 */
#include "vorn-dispatcher/sequence.hpp"

#include <gtest/gtest.h>

namespace vorn::dispatcher {
namespace {

// An empty string stands for an accepted message, so one comparison covers both outcomes.
std::string refusal(SequenceTracker& tracker, bool incremental, std::string_view applies_to,
                    std::string_view results_in) {
  const auto accepted = tracker.accept(incremental, applies_to, results_in);
  return accepted ? std::string() : accepted.error().message();
}

TEST(SequenceTracker, RefusalsCarryTheirTextsWithQuotedTokens) {
  struct Case {
    std::string name;
    bool incremental;
    std::string applies_to;
    std::string results_in;
    std::string text;
  };
  // The first case breaks two rules at once and pins that the results_in check comes first; the
  // third has a quote inside the token, which must come out escaped.
  const std::vector<Case> cases = {
      {"empty results_in wins over the type", false, "s1", "",
       "malformed assignment message: results_in is empty; the receiver would have no state to "
       "chain from"},
      {"snapshot with applies_to", false, "s1", "s2",
       "malformed assignment message: a complete snapshot must have an empty applies_to: it "
       "replaces the receiver's state rather than building on it"},
      {"increment first", true, "s\"0", "s1",
       "the assignment stream opened with an incremental message (applies_to \"s\\\"0\"); the "
       "first message must be a complete snapshot"},
  };
  for (const auto& c : cases) {
    SequenceTracker tracker;
    EXPECT_EQ(refusal(tracker, c.incremental, c.applies_to, c.results_in), c.text) << c.name;
    EXPECT_FALSE(tracker.held()) << c.name;
  }
}

TEST(SequenceTracker, AGapKeepsTheHeldToken) {
  SequenceTracker tracker;
  EXPECT_EQ(refusal(tracker, false, "", "s1"), "");
  EXPECT_EQ(refusal(tracker, true, "s1", "s2"), "");
  // The tracker moved on to s2 with the line before, so a second diff against s1 no longer fits.
  EXPECT_EQ(refusal(tracker, true, "s1", "s3"),
            "assignment sequence gap: the manager sent a diff against \"s1\" but this agent holds "
            "\"s2\"; dropping the stream and re-syncing from a fresh snapshot");
  EXPECT_EQ(tracker.held(), "s2");
  EXPECT_EQ(refusal(tracker, true, "s2", "s2"), "") << "an increment may result in its own token";
  EXPECT_EQ(refusal(tracker, false, "", "s7"), "") << "a snapshot replaces any state";
  EXPECT_EQ(tracker.held(), "s7");
}

TEST(SequenceTracker, AFreshTrackerAcceptsASnapshotAfterRefusingAnIncrement) {
  SequenceTracker tracker;
  EXPECT_NE(refusal(tracker, true, "s1", "s2"), "");
  // The refused increment left nothing held, and a snapshot needs no earlier state, so no reset is
  // required in between.
  EXPECT_EQ(refusal(tracker, false, "", "s1"), "");
  tracker.reset();
  EXPECT_FALSE(tracker.held());
}

}  // namespace
}  // namespace vorn::dispatcher
