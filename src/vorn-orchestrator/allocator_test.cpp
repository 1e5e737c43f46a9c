/*
 * Runs the allocator on a controlled clock and an in-memory store, and checks when it plans, what
 * it logs and what it stores. The fixture spawns the loop around the real plan, counts the plan's
 * calls and lets a test edit a plan before it is proposed. Objects written before the start reach
 * the first pass through the store view; later writes arrive as watch events. A test acts, lets
 * the loop settle, then reads the counter, the captured log or the store. Both intervals tick at
 * once at start, so what fails in the first pass is retried immediately, and the expected counts
 * include that second pass.
 */
#include "vorn-orchestrator/allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn-orchestrator/alloc_test_fixtures.hpp"
#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using namespace std::chrono_literals;
using cluster::testutil::create;
using cluster::testutil::update;
using testutil::id_n;

// The real plan, counted, with an optional edit of its result.
struct CountedPlan {
  // Shared with the function handed to the allocator, so the test reads the same counter that the
  // moved-away copy increments.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::function<void(allocator::Plan&, const allocator::PlanInputs&)> edit;

  // Copies `edit` into the returned function: an edit assigned after this call has no effect, so
  // tests set it before start().
  PlanFunction function() const {
    // PlanFunction passes an rvalue, but a const reference is taken here so that nothing is moved
    // out of the inputs before `edit` looks at them.
    return [calls = calls, edit = edit](const allocator::PlanInputs& inputs,
                                        const std::map<std::string, std::uint64_t>& deferred,
                                        const allocator::PlanContext& context) {
      ++*calls;
      allocator::Plan plan = allocator::plan(inputs, deferred, context);
      if (edit) edit(plan, inputs);
      return plan;
    };
  }
};

// The stored task n with its slot moved: an update as another writer makes it.
core::StoreAction touched_task(testutil::LoopHarness& bench, std::uint64_t n) {
  // Starts from the task as stored now, so changes made to it earlier in the test are kept. Which
  // field moves does not matter to the allocator: a task update of any sort marks it dirty.
  core::Task task = *bench.memory.store.view().task(id_n(n));
  task.slot += 1;
  return update(task);
}

// Already running, so the plan has nothing to write for it. A pass that wrote the task would get
// its own event back and run again, which would upset the pass counts.
core::Task running_task(std::uint64_t n) {
  core::Task task = *allocator::testutil::new_task(n);
  task.status.state = core::TaskState::Running;
  return task;
}

// A network that can never be numbered: its requested subnet is too small.
core::Network unnumberable(std::uint64_t n, std::string name) {
  core::Network network = *allocator::testutil::overlay_network(n, std::move(name));
  network.spec.ipam = core::IpamConfig{};
  network.spec.ipam->subnet = "10.0.0.0/31";
  return network;
}

// The loop with a 30 s reconcile and a 300 s retry interval. A test writes its initial objects and
// sets `counted.edit` first, then calls start().
class AllocatorLoop : public ::testing::Test {
 protected:
  explicit AllocatorLoop(std::size_t capacity = cluster::kEventFeedCapacity) : bench(capacity) {}
  void start() {
    // The ingress network id source is fixed, so a run does not depend on generated ids.
    loop = bench.spawn(Allocator::run(Allocator(bench.memory.store, bench.clock, 30s, 300s,
                                                counted.function(), [] { return id_n(900); }),
                                      bench.token));
    bench.settle();
  }
  // Passes since the last call.
  int passes() { return std::exchange(*counted.calls, 0); }
  // Counts one per failed object and pass, not one per pass: two objects failing in two passes
  // give 4.
  std::size_t failure_warnings() const {
    return bench.count({.level = logging::Level::warn,
                        .message = "allocation failed; deferred until the next deallocation or "
                                   "retry window"});
  }
  // `deferred` is the text of the logged count, so "1" matches a retry tick that found exactly one
  // deferred object.
  std::size_t retries(std::string deferred) const {
    return bench.count({.level = logging::Level::debug,
                        .message = "retrying deferred allocations",
                        .fields = {{"deferred", std::move(deferred)}}});
  }
  void TearDown() override {
    bench.stop();
    // Makes every test of the fixture also check that the loop ends when the harness stops.
    EXPECT_TRUE(loop.is_finished());
  }

  // Declared before `loop`, so it is destroyed after the handle of the coroutine spawned on it.
  testutil::LoopHarness bench;
  CountedPlan counted;
  JoinHandle<void> loop;
};

TEST_F(AllocatorLoop, WhatTriggersAPass) {
  // `passes` is what the case adds by itself, as reading the counter resets it.
  struct Case {
    std::string name;
    std::function<void(testutil::LoopHarness&)> act;
    int passes;
  };
  const std::vector<Case> cases = {
      {"one transaction updating three tasks",
       [](auto& b) {
         // The feed carries three Updated events and one Applied. Each update sets the dirty flag,
         // but the pass waits for Applied, so there is one pass and not three.
         b.write({touched_task(b, 20), touched_task(b, 21), touched_task(b, 22)});
       },
       1},
      {"three transactions, each seen before the next",
       [](auto& b) {
         for (std::uint64_t n : {20, 21, 22}) {
           b.write({touched_task(b, n)});
           b.settle();
         }
       },
       3},
      {"three transactions queued behind each other",
       [](auto& b) {
         // With no settle between the writes, the loop finds all of them queued when it next runs,
         // and one pass over the latest store covers the three.
         for (std::uint64_t n : {20, 21, 22}) b.write({touched_task(b, n)});
       },
       1},
      {"nodes, secrets and configs only",
       [](auto& b) {
         // None of these kinds sets the dirty flag in observe(), so the Applied event that ends
         // the transaction returns without a pass.
         core::Secret secret;
         secret.id = id_n(60);
         secret.spec.annotations.name = "s";
         core::Node node = *b.memory.store.view().node(id_n(50));
         node.spec.name = "renamed";
         b.write({update(node), create(secret), create(cluster::testutil::make_config(61, "c"))});
       },
       0},
      {"a removed task",
       [](auto& b) { b.write({cluster::testutil::remove(core::ObjectKind::Task, 22)}); }, 1},
      {"the reconcile tick", [](auto& b) { b.advance(30s); }, 1},
  };
  for (std::uint64_t n : {20, 21, 22}) bench.write({create(running_task(n))});
  bench.write({create(cluster::testutil::make_node(50))});
  start();
  EXPECT_EQ(passes(), 1) << "the first reconcile tick at start; the retry tick finds nothing";
  // The cases share one store and one loop, so their order matters: task 22 is removed only after
  // the cases that update it.
  for (const Case& c : cases) {
    c.act(bench);
    bench.settle();
    EXPECT_EQ(passes(), c.passes) << c.name;
  }
}

TEST_F(AllocatorLoop, AnotherWriterCommitsWhileAPassPlans) {
  // A pass over a large store plans for long: meanwhile the store must stay open to writers.
  auto armed = std::make_shared<bool>(false);
  // Three outcomes: empty when no armed pass ran, false when the write did not finish in time,
  // true when it was committed while the plan was still running.
  auto committed = std::make_shared<std::optional<bool>>();
  auto writer = std::make_shared<std::thread>();
  counted.edit = [this, armed, committed, writer](allocator::Plan&, const allocator::PlanInputs&) {
    // Passes at start go through untouched. Disarming right after this check keeps a later pass
    // from assigning to a thread that is still joinable, which would terminate the process.
    if (!*armed) return;
    *armed = false;
    // Shared with the thread, because after a timeout this function returns while the thread may
    // still have to set the value.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> written = done->get_future();
    *writer = std::thread([this, done] {
      // Runs on another thread while the plan is in progress. If the pass still held its store
      // view, this write would wait for a pass that is itself waiting for the write, until the 20
      // s run out.
      bench.memory.write({touched_task(bench, 21)});
      done->set_value();
    });
    // Bounded, and joined only after the pass: a pass that holds the store fails here instead
    // of hanging the test.
    *committed = written.wait_for(20s) == std::future_status::ready;
  };
  for (std::uint64_t n : {20, 21}) bench.write({create(running_task(n))});
  start();
  // Drops the count of the passes made at start.
  passes();
  *armed = true;
  bench.write({touched_task(bench, 20)});
  bench.settle();
  // Not joinable when no armed pass ran; the assertion below then reports that case.
  if (writer->joinable()) writer->join();
  ASSERT_TRUE(committed->has_value()) << "no pass after the write";
  EXPECT_TRUE(**committed) << "the other writer waited for the pass to end";
  // The other writer's transaction is followed by a pass of its own.
  bench.settle();
  // One pass for the write to task 20 and one for the other thread's write to task 21.
  EXPECT_EQ(passes(), 2);
}

TEST_F(AllocatorLoop, ThePlansEventsAreInsideTheAllocatorsSpan) {
  bench.write({create(*allocator::testutil::overlay_network(10, "n1")),
               create(*allocator::testutil::new_task(20, {"n1"}))});
  start();
  // Shows that the allocation really took place before its log events are examined.
  ASSERT_EQ(bench.memory.store.view().task(id_n(20))->status.state, core::TaskState::Pending);
  const auto events = bench.capture.matching({.target = std::string(allocator::kPlanTarget)});
  // Without a minimum, the loop below would succeed on an empty list.
  ASSERT_GE(events.size(), 3U) << "the network numbered, the address and the task allocated";
  for (const auto& event : events) {
    EXPECT_EQ(event.spans, std::vector<std::string>{"orchestrator.allocator"}) << event.message;
  }
}

TEST_F(AllocatorLoop, AFailureIsLoggedOnceAndRetriedAfterANetworkChange) {
  bench.write({create(unnumberable(10, "tiny"))});
  start();
  // The first pass and the retry tick right after it.
  EXPECT_EQ(passes(), 2);
  // The first pass deferred the network, so the retry tick at start finds one object, clears the
  // deferral and tries again. That gives two passes and two warnings.
  EXPECT_EQ(retries("1"), 1U);
  const auto warnings = bench.capture.matching(
      {.message = "allocation failed; deferred until the next deallocation or retry window"});
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_EQ(warnings[0].target, kAllocatorTarget);
  EXPECT_EQ(warnings[0].field_text("kind"), "network");
  EXPECT_EQ(warnings[0].field_text("id"), id_n(10).str());
  EXPECT_EQ(warnings[0].field_text("name"), "tiny");
  EXPECT_EQ(warnings[0].field_text("error"),
            "network 'tiny' (" + id_n(10).str() +
                "): requested subnet 10.0.0.0/31 is too small: a /31 or /32 has no room for a "
                "gateway and a task");
  EXPECT_EQ(warnings[0].spans, std::vector<std::string>{"orchestrator.allocator"});

  // A reconcile tick does not clear deferrals: the network is still at the version it failed at,
  // so the plan skips it and pass() carries the deferral over.
  bench.advance(30s);
  EXPECT_EQ(passes(), 1);
  EXPECT_EQ(failure_warnings(), 2U) << "the full pass skips the deferred network silently";

  // The create leads to a pass that fails "tiny" a third time and numbers "other". The update of
  // "other" comes back as a network event, which lifts the deferral again and gives the fourth
  // warning.
  bench.write({create(*allocator::testutil::overlay_network(11, "other"))});
  bench.settle();
  // A network create lifts the deferral, and so does the allocator's own update of that network.
  EXPECT_EQ(failure_warnings(), 4U);
  EXPECT_EQ(bench.memory.store.view().network(id_n(11))->subnet, "10.100.0.0/24");

  bench.advance(270s);  // 300 s after the first retry tick
  EXPECT_EQ(retries("1"), 2U);
}

// A task that waits for a network the allocator cannot number says why in its error; the
// passes that follow neither write it again nor log the failure again, and a task made later
// while the network stays deferred is told the same.
TEST_F(AllocatorLoop, ATaskWaitingForAFailedNetworkSaysWhy) {
  bench.write(
      {create(unnumberable(10, "tiny")), create(*allocator::testutil::new_task(20, {"tiny"}))});
  start();
  const std::string why = "network 'tiny' (" + id_n(10).str() +
                          "): requested subnet 10.0.0.0/31 is too small: a /31 or /32 has no "
                          "room for a gateway and a task";
  const auto stored = [&](std::uint64_t n) { return *bench.memory.store.view().task(id_n(n)); };
  EXPECT_EQ(stored(20).status.err, why);
  EXPECT_EQ(stored(20).status.state, core::TaskState::New);
  // An error written again on a later pass would raise this version, even with the same text.
  const std::uint64_t version = stored(20).meta.version.value;
  const std::size_t warned = failure_warnings();
  bench.advance(30s);
  EXPECT_EQ(stored(20).meta.version.value, version);
  EXPECT_EQ(failure_warnings(), warned);
  // A task event marks the allocator dirty but leaves the deferrals in place. The network is
  // therefore not tried again, and the text for task 21 comes from the reason remembered with the
  // deferral.
  bench.write({create(*allocator::testutil::new_task(21, {"tiny"}))});
  bench.settle();
  EXPECT_EQ(stored(21).status.err, why);
  EXPECT_EQ(failure_warnings(), warned) << "a new task does not lift the network's deferral";
}

// A task the allocator cannot give an address says why; the write of its error does not count as
// a change that lifts its own deferral, so the failure is not logged once more for it.
TEST_F(AllocatorLoop, ATaskThatCannotBeAllocatedSaysWhyAndStaysDeferred) {
  core::Network full = *allocator::testutil::overlay_network(10, "full");
  // A /30 has four addresses; without the network, broadcast and gateway addresses one is left, so
  // the first task gets it and the second fails.
  full.spec.ipam = core::IpamConfig{"10.9.0.0/30", std::nullopt, std::nullopt};
  bench.write({create(full)});
  start();
  // Created after start(), when the first retry tick has passed; that tick would otherwise retry
  // task 21 and log it twice.
  bench.write({create(*allocator::testutil::new_task(20, {"full"})),
               create(*allocator::testutil::new_task(21, {"full"}))});
  bench.settle();
  const auto stored = [&](std::uint64_t n) { return *bench.memory.store.view().task(id_n(n)); };
  EXPECT_EQ(stored(20).status.state, core::TaskState::Pending);
  EXPECT_EQ(stored(21).status.state, core::TaskState::New);
  EXPECT_EQ(stored(21).status.err,
            "subnet 10.9.0.0/30 of network 'full' is full (1 usable "
            "addresses): no address left for task " +
                id_n(21).str());
  const auto task_warnings = [&] {
    return bench.count({.level = logging::Level::warn,
                        .message = "allocation failed; deferred until the next deallocation or "
                                   "retry window",
                        .fields = {{"id", id_n(21).str()}}});
  };
  // Writing the error gives task 21 a new version and triggers another pass. The deferral is
  // recorded at the committed version, so that pass skips the task.
  EXPECT_EQ(task_warnings(), 1U);
  bench.advance(30s);
  EXPECT_EQ(task_warnings(), 1U);
}

TEST_F(AllocatorLoop, TheRetryTickWithNothingDeferredDoesNothing) {
  start();
  EXPECT_EQ(passes(), 1);
  // The jump covers ten reconcile periods but yields a single reconcile pass. The retry tick is
  // due as well and leaves before logging, as nothing is deferred.
  bench.advance(300s);
  EXPECT_EQ(retries("0"), 0U);
  EXPECT_EQ(passes(), 1) << "only the reconcile tick";
}

TEST_F(AllocatorLoop, AtStartTwoDeferredAreRetriedAtOnce) {
  bench.write({create(unnumberable(10, "a")), create(unnumberable(11, "b"))});
  start();
  EXPECT_EQ(retries("2"), 1U);
  EXPECT_EQ(passes(), 2);
  // Two networks fail in each of two passes.
  EXPECT_EQ(failure_warnings(), 4U);
  // Stops one second short of the retry interval to pin its exact length; the reconcile tick on
  // the way does not count as a retry.
  bench.advance(299s);
  EXPECT_EQ(retries("2"), 1U);
  bench.advance(1s);
  EXPECT_EQ(retries("2"), 2U);
}

TEST_F(AllocatorLoop, PassesFollowWhileSomethingIsGivenBackFourAtMost) {
  // Every pass claims to have given something back, so the limit in allocate() is what ends the
  // sequence.
  counted.edit = [](allocator::Plan& plan, const allocator::PlanInputs&) { plan.again = true; };
  start();
  // The reconcile tick's allocate: four passes; the retry tick finds nothing deferred.
  EXPECT_EQ(passes(), 4);
}

class AllocatorSmallFeed : public AllocatorLoop {
 protected:
  AllocatorSmallFeed() : AllocatorLoop(4) {}
};

// Four transactions of three creates and one Applied make 16 events; the feed keeps 4, so 12 are
// missed. Node events alone cause no pass, so the one counted comes from the re-sync.
TEST_F(AllocatorSmallFeed, ALaggedFeedLogsTheLossAndMakesAFullPass) {
  start();
  passes();
  for (std::uint64_t t = 0; t < 4; ++t) {
    bench.write({create(cluster::testutil::make_node(50 + 3 * t)),
                 create(cluster::testutil::make_node(51 + 3 * t)),
                 create(cluster::testutil::make_node(52 + 3 * t))});
  }
  bench.settle();
  EXPECT_EQ(bench.count({.level = logging::Level::warn,
                         .target = std::string(kAllocatorTarget),
                         .message = "watch feed lagged; re-syncing from a full pass",
                         .fields = {{"missed", "12"}}}),
            1U);
  EXPECT_EQ(passes(), 1);
}

// Calls allocate() directly, without the loop, so no tick or event can add a pass to the count.
TEST(Allocator, RejectedProposalsEndInOneWarningAndTheFailuresStayDeferred) {
  testutil::LoopHarness bench;
  bench.write(
      {create(*allocator::testutil::new_task(20, {"web"})), create(unnumberable(10, "web"))});
  // Something to propose that the conflicting writer changes under every attempt.
  bench.write({create(running_task(21))});
  CountedPlan counted;
  counted.edit = [](allocator::Plan& plan, const allocator::PlanInputs& inputs) {
    // Asks for another pass, which must not follow: pass() returns true only if the proposal was
    // also committed.
    plan.again = true;
    const auto found = std::find_if(inputs.tasks.begin(), inputs.tasks.end(),
                                    [](const auto& t) { return t->id == id_n(21); });
    core::Task task = **found;
    task.slot += 1;
    plan.actions.push_back(update(task));
  };
  Allocator allocator(bench.memory.store, bench.clock, 30s, 300s, counted.function());
  // As many conflicts as propose makes attempts, so none of them succeeds.
  bench.memory.consensus->conflict_next(5);
  auto done = bench.spawn(allocator.allocate());
  bench.settle();
  ASSERT_TRUE(done.is_finished());
  EXPECT_EQ(*counted.calls, 5) << "five attempts of one pass, and no pass after it";
  const auto warnings = bench.capture.matching({.message = "allocation transaction not committed"});
  ASSERT_EQ(warnings.size(), 1U);
  const std::string error = warnings[0].field_text("error").value_or("");
  // A prefix match, because the conflicting task's id and the rest of the message follow.
  EXPECT_EQ(error.rfind("allocate: gave up after 5 rejected proposals (last: sequence conflict on "
                        "task ",
                        0),
            0U)
      << error;
  EXPECT_NE(error.find("); the periodic reconciliation pass will retry"), std::string::npos);
  const std::uint64_t version = bench.memory.store.view().network(id_n(10))->meta.version.value;
  // Failures are recorded even though nothing was committed, at the version they failed at. They
  // are replaced on each attempt, so five attempts leave one entry.
  EXPECT_EQ(allocator.deferred(),
            (std::map<std::string, std::uint64_t>{{id_n(10).str(), version}}));
}

TEST(Allocator, CancelledDuringAllocateItsPassFinishesThenTheLoopStops) {
  testutil::LoopHarness bench;
  bench.write({create(*allocator::testutil::overlay_network(10, "web"))});
  // Holds the commit, which suspends the loop inside allocate(), away from the select that looks
  // at the token.
  bench.memory.consensus->hold();
  auto loop = bench.spawn(
      Allocator::run(Allocator(bench.memory.store, bench.clock, 30s, 300s), bench.token));
  bench.settle();
  ASSERT_EQ(bench.memory.consensus->held_writes(), 1U) << "the first pass waits on its commit";
  bench.token.cancel();
  bench.settle();
  // Cancellation does not interrupt a pass: the loop sees the token once the commit is through and
  // control is back at the select.
  EXPECT_FALSE(loop.is_finished());
  bench.memory.consensus->release();
  bench.settle();
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(bench.memory.store.view().network(id_n(10))->subnet, "10.100.0.0/24");
  const auto events = bench.capture.matching({.target = std::string(kAllocatorTarget)});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "allocator stopped");
  EXPECT_EQ(bench.count({.message = "committed store transaction"}), 1U);
}

}  // namespace
}  // namespace vorn::orchestrator
