// Invariants stop the engine at the step that breaks them, with Fatal{BrokenInvariant}, and every
// later call is refused the same way.
#include <gtest/gtest.h>

#include <string>

#include "vorn-raft/engine.hpp"
#include "vorn-raft/testing/engine_fixtures.hpp"

namespace vorn::raft::engine {
namespace {

using T = fixtures::StringTypes;
using fixtures::config;
using Eng = Engine<T>;
using Cmds = std::vector<Command<T>>;

// A sole voter that initialised itself (the membership entry at index 0 is durable).
Eng sole_voter() {
  // An empty InitialState makes this a node with nothing in storage, so the membership entry can
  // only come from the Initialize step below.
  Eng e(1, config(), InitialState<T>{}, 1, Time(0));
  e.step(Initialize{1, {{1, raft::Node{"a:1"}}}}, Time(0));
  auto cmds = e.take_commands();
  // Completes sequence number 1, the first storage operation. Taking the commands afterwards
  // empties the queue, so whatever a test takes next was caused by its own steps.
  e.step(StorageDone{1}, Time(0));
  (void)e.take_commands();
  return e;
}

// The first Stop decides: one with another reason gives false even if more commands follow, and so
// does a batch without a Stop.
bool stopped_on_broken_invariant(const Cmds& cmds) {
  for (const auto& c : cmds) {
    if (const auto* s = std::get_if<Stop>(&c))
      return std::holds_alternative<BrokenInvariant>(s->reason.v);
  }
  return false;
}

TEST(EngineInvariantTest, CommitPastTheLogStopsTheEngineAtOnce) {
  Eng e = sole_voter();
  ASSERT_FALSE(e.stopped());
  // The log begins with the membership entry at index 0 and does not reach index 5, so this commit
  // breaks the rule without any further step.
  e.plant_commit_for_test(LogId{LeaderId{1, 1}, 5});
  EXPECT_TRUE(e.stopped());
  ASSERT_TRUE(e.broken_invariant().has_value());
  EXPECT_NE(e.broken_invariant()->find("commit <= last log"), std::string::npos)
      << *e.broken_invariant();
  const Cmds cmds = e.take_commands();
  EXPECT_TRUE(stopped_on_broken_invariant(cmds));
  // The storage command the broken state would have led to is never issued.
  for (const auto& c : cmds) EXPECT_FALSE(std::holds_alternative<SaveCommitted>(c));
  // Every later call gets the same refusal.
  e.step(ClientWrite<T>{2, "x"}, Time(1));
  e.step(VoteIn{3, VoteRequest{}}, Time(1));
  const Cmds later = e.take_commands();
  // Exactly two commands, in call order: one answer per call and no second Stop, since the first
  // was taken with the batch above.
  ASSERT_EQ(later.size(), 2u);
  const auto& w = std::get<RespondClientWrite<T>>(later[0]);
  ASSERT_FALSE(w.result.has_value());
  EXPECT_EQ(w.result.error(), ClientWriteError{Fatal{BrokenInvariant{}}});
  const auto& v = std::get<RespondVote>(later[1]);
  ASSERT_FALSE(v.result.has_value());
  EXPECT_EQ(v.result.error(), RaftError<>{Fatal{BrokenInvariant{}}});
}

TEST(EngineInvariantTest, BrokenInvariantsAreNamed) {
  struct Case {
    const char* name;
    std::function<void(Eng&)> fault;
    const char* invariant;
  };
  // Each fault relies on sole_voter having completed operation 1: reporting 1 again is a
  // duplicate, and 9 was never issued.
  const Case cases[] = {
      {"time moving backwards",
       [](Eng& e) {
         e.step(Tick{}, Time(100));
         // One millisecond back is enough. Equal times are accepted, as sole_voter steps twice at
         // Time(0).
         e.step(Tick{}, Time(99));
       },
       "time never moves backwards"},
      {"a completion for a storage command never issued",
       [](Eng& e) { e.step(StorageDone{9}, Time(1)); }, "storage completions come in order"},
      {"a completion reported twice", [](Eng& e) { e.step(StorageDone{1}, Time(1)); },
       "storage completions come in order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per case, because a stopped one stays stopped and would hide whether the next
    // fault is detected.
    Eng e = sole_voter();
    c.fault(e);
    EXPECT_TRUE(e.stopped());
    ASSERT_TRUE(e.broken_invariant().has_value());
    EXPECT_NE(e.broken_invariant()->find(c.invariant), std::string::npos) << *e.broken_invariant();
    EXPECT_TRUE(stopped_on_broken_invariant(e.take_commands()));
  }
}

TEST(EngineInvariantTest, AStorageLayoutWithAGapStopsTheEngineAtStart) {
  InitialState<T> s;
  s.last_purged = LogId{LeaderId{1, 1}, 4};
  // With the log purged up to index 4 the first entry must be 5; starting at 7 leaves 5 and 6
  // missing.
  s.entries.push_back(Entry<T>{LogId{LeaderId{1, 1}, 7}, std::string("x")});
  Eng e(1, config(), std::move(s), 1, Time(0));
  EXPECT_TRUE(e.stopped());
  ASSERT_TRUE(e.broken_invariant().has_value());
  EXPECT_NE(e.broken_invariant()->find("log entries are contiguous"), std::string::npos);
}

}  // namespace
}  // namespace vorn::raft::engine
