/*
 * Drives a scheduler loop over an in-memory store and a manual clock, and checks what it writes,
 * what it logs and when it runs next. Tests write records to the store, the loop takes them in
 * through a watch feed into its mirror of tasks and nodes, and a pass turns waiting tasks into
 * store proposals. Some tests start the loop and move the clock, which covers debouncing, lag and
 * shutdown. Others call feed() and pass() themselves, so that the mirror can be left behind the
 * store on purpose. Since nothing waits for real time, delays and next-pass times are compared
 * exactly.
 */
#include "vorn-sched/scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-sched/testing/builders.hpp"

namespace vorn::sched {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cluster::testutil::create;
using cluster::testutil::update;
using logging::Level;
using testing::NodeShape;
using testing::numbered_id;
using testing::TaskShape;
using S = core::TaskState;
using D = core::DesiredState;

// CPU room is counted in billionths, so a 2-CPU reservation is 2'000'000'000 and a node with 4
// free CPUs reports 4'000'000'000 in nano_cpus.
constexpr std::int64_t kCpu = 1'000'000'000;

// The letter keeps node, task and service ids apart even for equal numbers. Several expectations
// rely on ids sorting by number, since they compare against lists written in that order.
core::Id node_n(std::uint64_t n) { return numbered_id('n', n); }
core::Id task_n(std::uint64_t n) { return numbered_id('t', n); }
core::Id service_n(std::uint64_t n) { return numbered_id('s', n); }

core::Node node_record(std::uint64_t n, const NodeShape& shape = {}) {
  return *testing::make_node(node_n(n), shape);
}

// The second resource stays fixed at 8 << 30, so CPU alone decides whether a task fits in the
// tests that use this shape.
NodeShape cpus(std::int64_t count) { return NodeShape{.resources = {count * kCpu, 8LL << 30}}; }

// Leaving the node out gives a task that still has to be placed. Pending together with a node
// gives a preassigned task, and Running or Assigned with a node gives one that already occupies
// it.
core::Task task_record(std::uint64_t n, const TaskShape& shape = {}, S state = S::Pending,
                       std::optional<std::uint64_t> node = std::nullopt) {
  core::Task task = testing::task_record(task_n(n), shape);
  // Set after the builder has run, so the state and node asked for here win over what it filled
  // in.
  task.status.state = state;
  if (node) task.node_id = node_n(*node);
  return task;
}

// A task of service `service` at revision `version`, reserving `cpu` whole CPUs.
TaskShape of_service(std::uint64_t service, std::uint64_t version = 1, std::int64_t cpu = 0) {
  TaskShape shape{.service_id = service_n(service), .spec_version = version};
  // With cpu at 0 the builder's own reservations stay in place, so tests that don't care about
  // room can leave the argument out.
  if (cpu > 0) shape.reservations = core::Resources{cpu * kCpu, 0};
  return shape;
}

// The store gives a created service the revision of the transaction's index.
core::Service service_record(std::uint64_t n) {
  core::Service service;
  service.id = service_n(n);
  service.spec.annotations.name = "svc" + std::to_string(n);
  return service;
}

// One thread, a manual clock, an in-memory store whose writes apply at once and a capture of
// every event. The loop either runs as its task does (start) or is driven step by step: feed()
// hands it what the feed holds and pass() runs one pass.
class Bench {
 public:
  // The member order matters, because members are built in declaration order: the loop takes the
  // store and the clock, so both have to exist before it. loop_feed is opened here too, before a
  // test writes anything, so step-by-step tests miss no event from their setup.
  explicit Bench(std::size_t feed_capacity = cluster::kEventFeedCapacity,
                 std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>())
      : clock(std::move(manual)),
        memory(feed_capacity),
        loop(memory.store, SchedulerConfig{}, clock),
        loop_feed(memory.store.watch()) {}
  // Cancelling and then settling lets a started loop run to its end while the store, clock and
  // loop it uses are still alive. Dropping the settle would leave its coroutine suspended in the
  // io_context during member destruction.
  ~Bench() {
    token.cancel();
    settle();
  }

  // Runs handlers until a whole poll finds none ready, since one handler may post the next. The
  // restart is needed each time round: an io_context that ran out of work is stopped, and poll()
  // on a stopped context returns 0 without running anything. The manual clock does not move here.
  void settle() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  // The clock jumps in one step and handlers run only afterwards, so they see the final time.
  // Tests that care about a boundary split the jump, as in 49 ms and then 1 ms.
  void advance(Clock::duration d) {
    clock->advance(d);
    settle();
  }
  void start() {
    running = vorn::spawn(io.get_executor(), loop.run(token));
    settle();
  }
  // Call this only when the loop was not started. A feed that lost events yields an item without a
  // value, which fails the assertion; ASSERT_TRUE then returns from feed() alone and the test body
  // carries on.
  void feed() {
    while (auto item = loop_feed.try_recv()) {
      ASSERT_TRUE(item->has_value()) << "the step-by-step loop fell behind its feed";
      loop.observe(**item);
    }
  }
  // Runs a pass directly, whatever tick_at() says, so no debounce applies. It has to finish
  // without the clock moving, hence the check that the coroutine is done after one settle.
  void pass() {
    auto done = vorn::spawn(io.get_executor(), loop.tick());
    settle();
    ASSERT_TRUE(done.is_finished()) << "the pass waits for something";
  }

  // Writes as another writer does; a running loop sees the transaction at once.
  std::uint64_t write(std::vector<core::StoreAction> actions) {
    // These writes do not show up in proposals(), which is why tests can expect 0 there after
    // their setup. Tests that want the loop to fall behind call memory.write() instead, as that
    // skips the settle below.
    const std::uint64_t version = memory.write(std::move(actions));
    settle();
    return version;
  }
  // Returns a copy taken from a fresh view. An unknown id gives a default task, so a wrong
  // expectation fails instead of dereferencing null. Tests change such a copy and write it back,
  // and must read again after each update because the stored version has moved on.
  core::Task stored(const core::Id& id) const {
    const cluster::StoreView view = memory.store.view();
    auto task = view.task(id);
    return task ? *task : core::Task{};
  }
  // Proposals the scheduler made (applied or not).
  std::size_t proposals() const { return memory.consensus->writes(); }
  std::size_t count(const logging::EventMatch& match) const { return capture.count(match); }

  asio::io_context io;
  logging::ScopedCapture capture;
  std::shared_ptr<ManualClock> clock;
  cluster::testutil::MemoryStore memory;
  CancellationToken token;
  SchedulerLoop loop;
  // A watcher of its own, read by feed() alone. When the loop was started nobody drains it, and it
  // may overflow without any effect on the test.
  cluster::StoreWatcher loop_feed;
  // Holds the handle of the started loop for the life of the bench.
  JoinHandle<void> running;
};

// Fields left out are not compared: a match on the message alone also counts events that carry
// task ids or error texts.
logging::EventMatch sched_event(Level level, std::string message,
                                std::vector<std::pair<std::string, std::string>> fields = {}) {
  return {.level = level,
          .target = std::string(kSchedulerTarget),
          .message = std::move(message),
          .fields = std::move(fields)};
}

// Every entry of the mirror by id, for comparing two mirrors.
std::string mirror_summary(const SchedulerLoop& loop) {
  std::string out;
  auto ids = [&](const char* name, const TaskMap& map) {
    out += name;
    for (const auto& [id, task] : map)
      out += " " + id.str() + "@" + std::to_string(task->meta.version.value);
    out += "\n";
  };
  ids("tracked", loop.tracked());
  ids("queued", loop.queued());
  ids("preassigned", loop.preassigned());
  out += "preassigned_ids";
  for (const auto& id : loop.preassigned_ids()) out += " " + id.str();
  out += "\n";
  for (const auto& [id, info] : loop.nodes()) {
    out += "node " + id.str() + "@" + std::to_string(info.node().meta.version.value) + " cpu " +
           std::to_string(info.available().nano_cpus) + " active " +
           std::to_string(info.active_tasks()) + ":";
    for (const auto& [task_id, task] : info.tasks()) out += " " + task_id.str();
    out += "\n";
  }
  return out;
}

// ---- debounce ----------------------------------------------------------------------------------

TEST(SchedulerDebounce, OneTransactionCreatingAPendingTaskIsPlaced50msAfterItsApplied) {
  // The node is written before the start, so it reaches the loop through its initial sync and the
  // debounce is measured from the task's transaction alone.
  Bench bench;
  bench.write({create(node_record(1))});
  bench.start();
  bench.write({create(task_record(1))});
  bench.advance(49ms);
  EXPECT_EQ(bench.proposals(), 0U);
  bench.advance(1ms);
  EXPECT_EQ(bench.proposals(), 1U);
  EXPECT_EQ(bench.stored(task_n(1)).status.state, S::Assigned);
}

// The services give the scheduler nothing to place, yet their transactions still push the pass
// back by 50 ms. Only the limit of one second from the first transaction ends the wait: 99 steps
// of 10 ms reach 990 ms with no proposal, and 10 ms more reach the limit.
TEST(SchedulerDebounce, TransactionsEvery10msDelayThePassToOneSecondAfterTheFirst) {
  Bench bench;
  bench.write({create(node_record(1))});
  bench.start();
  bench.write({create(task_record(1))});
  for (std::uint64_t step = 1; step < 100; ++step) {
    bench.advance(10ms);
    bench.write({create(service_record(step))});
  }
  EXPECT_EQ(bench.proposals(), 0U) << "990 ms after the first transaction";
  bench.advance(10ms);
  EXPECT_EQ(bench.proposals(), 1U);
  EXPECT_EQ(bench.stored(task_n(1)).status.state, S::Assigned);
}

TEST(SchedulerDebounce, AppliedNeverArmsTheTimerWhileNothingWaits) {
  Bench bench;
  bench.write({create(node_record(1))});
  bench.start();
  for (std::uint64_t n = 1; n <= 5; ++n) bench.write({create(service_record(n))});
  // A task placed already waits for nothing either.
  bench.write({create(task_record(1, {}, S::Running, 1))});
  bench.settle();
  // Neither five services nor a running task put anything in the queue, so no pass is due. The
  // pending task written next sets the time to exactly 50 ms from now.
  EXPECT_FALSE(bench.loop.tick_at());
  bench.write({create(task_record(2))});
  bench.settle();
  EXPECT_EQ(bench.loop.tick_at(), bench.clock->now() + 50ms);
}

// ---- mirror ------------------------------------------------------------------------------------

TEST(SchedulerMirror, FailuresCountAgainstTheNodeAndWarnOnceAtFive) {
  Bench bench;
  bench.write({create(node_record(1))});
  for (std::uint64_t n = 1; n <= 6; ++n) {
    bench.write({create(task_record(n, of_service(1), S::Running, 1))});
  }
  // Seen pending with its node before it ran: its failure is not the node's.
  bench.write({create(task_record(7, of_service(1), S::Pending, 1))});
  bench.feed();
  const logging::EventMatch warn =
      sched_event(Level::warn, "underweighting node: repeated failures of this service revision",
                  {{"node_id", node_n(1).str()}, {"failures", "5"}});
  const logging::EventMatch recorded =
      sched_event(Level::debug, "recorded a task failure against the node");

  core::Task preassigned = bench.stored(task_n(7));
  preassigned.status.state = S::Running;
  bench.write({update(preassigned)});
  // Read again because the update to Running changed the stored version, and the next update
  // starts from this copy.
  preassigned = bench.stored(task_n(7));
  preassigned.status.state = S::Failed;
  bench.write({update(preassigned)});
  bench.feed();
  EXPECT_EQ(bench.count(recorded), 0U);

  for (std::uint64_t n = 1; n <= 6; ++n) {
    core::Task failed = bench.stored(task_n(n));
    // Odd tasks are rejected and even ones fail, which shows that both states count. Task 6 is
    // therefore the one logged as "failed" with a count of 6.
    failed.status.state = n % 2 == 0 ? S::Failed : S::Rejected;
    bench.write({update(failed)});
    bench.feed();
    // The count goes 0, 0, 0, 0, 1, 1 over the six failures: the fifth triggers the warning and
    // the sixth adds no second one.
    EXPECT_EQ(bench.count(warn), n >= 5 ? 1U : 0U) << "after failure " << n;
    EXPECT_FALSE(bench.loop.tracked().contains(task_n(n)));
  }
  EXPECT_EQ(bench.count(recorded), 6U);
  EXPECT_EQ(bench.count(
                {.message = "recorded a task failure against the node",
                 .fields = {{"task_id", task_n(6).str()}, {"state", "failed"}, {"failures", "6"}}}),
            1U);
  // Failures are looked up by service revision and by time. The manual clock has not moved in this
  // test, so the six recorded ones are all recent.
  EXPECT_EQ(bench.loop.nodes().at(node_n(1)).recent_failures(
                ServiceRevision::of(bench.stored(task_n(1))),
                Timestamp::from_system_clock(bench.clock->wall_now())),
            6U);
}

// Task 1 is already failed when the loop first sees it, so there is no earlier running state to
// compare with and no failure to charge. Task 2 was tracked, but Shutdown is an ordinary end: it
// leaves the node without counting against it.
TEST(SchedulerMirror, TerminalUpdatesOfUntrackedTasksAreIgnoredAndShutdownOnlyForgets) {
  Bench bench;
  bench.write({create(node_record(1))});
  bench.write({create(task_record(1, of_service(1), S::Failed, 1))});  // never tracked
  bench.write({create(task_record(2, of_service(1), S::Running, 1))});
  bench.feed();
  core::Task done = bench.stored(task_n(2));
  done.status.state = S::Shutdown;
  bench.write({update(done)});
  bench.feed();
  EXPECT_TRUE(bench.loop.tracked().empty());
  EXPECT_TRUE(bench.loop.nodes().at(node_n(1)).tasks().empty());
  EXPECT_EQ(bench.count({.message = "recorded a task failure against the node"}), 0U);
}

// Events can name a node before the node itself is known. The mirror keeps such tasks tracked and
// attaches them when the node appears: of four tasks, 1 and 2 belong to node 9, 3 is not confirmed
// yet and 4 names node 8.
TEST(SchedulerMirror, ANodeCreatedAfterItsTasksRecordsThem) {
  Bench bench;
  bench.write({create(task_record(1, of_service(1), S::Assigned, 9))});
  bench.write({create(task_record(2, of_service(1), S::Running, 9))});
  bench.write({create(task_record(3, of_service(1), S::Pending, 9))});  // preassigned: not yet
  bench.write({create(task_record(4, of_service(1), S::Running, 8))});
  bench.feed();
  EXPECT_TRUE(bench.loop.nodes().empty());
  bench.write({create(node_record(9))});
  bench.feed();
  const auto& tasks = bench.loop.nodes().at(node_n(9)).tasks();
  std::vector<core::Id> ids;
  for (const auto& [id, task] : tasks) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<core::Id>{task_n(1), task_n(2)}));
  EXPECT_TRUE(bench.loop.preassigned().contains(task_n(3)));
}

TEST(SchedulerMirror, LostEventsResyncToWhatAFreshStartSeesKeepingFailureRecords) {
  // The feed holds four events, so a single small transaction fits while a burst written without
  // settling does not.
  Bench bench(4);
  bench.write({create(node_record(1))});
  for (std::uint64_t n = 1; n <= 3; ++n) {
    bench.write({create(task_record(n, of_service(1), S::Running, 1))});
  }
  bench.start();
  core::Task failed = bench.stored(task_n(1));
  failed.status.state = S::Failed;
  bench.write({update(failed)});
  bench.settle();
  // This record exists only in the mirror and cannot be rebuilt from the store, so a resync has to
  // carry it over.
  ASSERT_EQ(bench.loop.nodes().at(node_n(1)).failures().size(), 1U);

  // Five transactions (ten events) while the loop does not run: six are lost.
  bench.memory.write({create(task_record(4, of_service(1, 1, 1000)))});  // fits nowhere
  bench.memory.write({create(task_record(5, of_service(1), S::Running, 1))});
  bench.memory.write({core::StoreAction::remove(core::ObjectKind::Task, task_n(2))});
  // Preassigned to node 2, which is not in the store, so the task is still waiting after the
  // resync.
  bench.memory.write({create(task_record(6, of_service(1), S::Pending, 2))});
  core::Node relabelled = node_record(1);
  // The update needs the stored metadata. A record straight from the builder would not carry the
  // version the store holds for this node.
  relabelled.meta = bench.memory.store.view().node(node_n(1))->meta;
  relabelled.spec.labels["zone"] = "b";
  bench.memory.write({update(relabelled)});
  bench.settle();

  EXPECT_EQ(bench.count(sched_event(Level::warn, "watch feed lagged; re-syncing the mirror",
                                    {{"missed", "6"}})),
            1U);
  // Built over the same store and never started: one resync() gives it the mirror that a scheduler
  // starting now would have, which is the yardstick for the lagged loop.
  SchedulerLoop fresh(bench.memory.store, SchedulerConfig{}, bench.clock);
  fresh.resync();
  EXPECT_EQ(mirror_summary(bench.loop), mirror_summary(fresh));
  EXPECT_EQ(bench.loop.nodes().at(node_n(1)).failures().size(), 1U);
  EXPECT_TRUE(fresh.nodes().at(node_n(1)).failures().empty());
  EXPECT_TRUE(bench.loop.tick_at()) << "work is waiting: a pass follows the resync";
}

// A pass does not read the feed while it writes, so its own events can overflow it. Five
// assignments, each a transaction of two events, make 10 against a capacity of 4. That ends in a
// single resync after the pass, not one per lost event.
TEST(SchedulerMirror, APassThatWritesMoreThanTheFeedHoldsEndsInOneResync) {
  Bench bench(4);
  bench.write({create(node_record(1, cpus(64)))});
  bench.start();
  std::vector<core::StoreAction> tasks;
  for (std::uint64_t n = 1; n <= 5; ++n) tasks.push_back(create(task_record(n)));
  bench.memory.write(std::move(tasks));  // six events: the loop lags once here
  bench.settle();
  bench.advance(50ms);
  EXPECT_EQ(bench.proposals(), 5U);
  EXPECT_EQ(bench.count({.message = "watch feed lagged; re-syncing the mirror"}), 2U);
  // One sync at the start, one after the six-event transaction and one after the pass.
  EXPECT_EQ(bench.count({.message = "scheduler mirror synced"}), 3U);
  SchedulerLoop fresh(bench.memory.store, SchedulerConfig{}, bench.clock);
  fresh.resync();
  EXPECT_EQ(mirror_summary(bench.loop), mirror_summary(fresh));
  // The resync already sees the five tasks as assigned, so nothing is queued and no further pass
  // is armed.
  EXPECT_FALSE(bench.loop.tick_at());
}

// ---- pass --------------------------------------------------------------------------------------

TEST(SchedulerPass, GroupsGoInServiceOrderTasksInIdOrderAndSinglesLast) {
  Bench bench;
  bench.write({create(node_record(1, cpus(64)))});
  std::vector<core::StoreAction> tasks;
  // The lower task ids go to service 2 on purpose. Ordering by task id alone would place 1 and 2
  // first, whereas the expected order is 4, 5, 6 and then 1, 2.
  for (std::uint64_t n : {4, 5, 6}) tasks.push_back(create(task_record(n, of_service(1))));
  for (std::uint64_t n : {1, 2}) tasks.push_back(create(task_record(n, of_service(2))));
  // Same service, no revision: placed alone, after the groups.
  tasks.push_back(create(task_record(3, {.service_id = service_n(1)})));
  bench.write(std::move(tasks));
  bench.feed();
  bench.pass();
  std::vector<std::string> order;
  for (const auto& e :
       bench.capture.matching(sched_event(Level::info, "scheduler assigned task to node"))) {
    order.push_back(*e.field_text("task_id"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{task_n(4).str(), task_n(5).str(), task_n(6).str(),
                                             task_n(1).str(), task_n(2).str(), task_n(3).str()}));
  EXPECT_EQ(bench.count({.message = "scheduler assigned task to node",
                         .fields = {{"task_id", task_n(4).str()},
                                    {"service_id", service_n(1).str()},
                                    {"node_id", node_n(1).str()},
                                    {"from", "pending"},
                                    {"to", "assigned"}}}),
            1U);
  const core::Task placed = bench.stored(task_n(4));
  EXPECT_EQ(placed.node_id, node_n(1));
  EXPECT_EQ(placed.status.state, S::Assigned);
  EXPECT_EQ(placed.status.message, "scheduler assigned task to node");
  EXPECT_EQ(placed.status.timestamp, Timestamp::from_system_clock(bench.clock->wall_now()));
  // Both times come from the injected clock and are equal, so one write stamps the status and the
  // record alike.
  EXPECT_EQ(placed.meta.updated_at, placed.status.timestamp);
}

TEST(SchedulerPass, TasksThatFitNowhereCarryTheReasonOnceAndAreRetried) {
  Bench bench;
  for (std::uint64_t n = 1; n <= 4; ++n) bench.write({create(node_record(n, cpus(2)))});
  // The service has to exist: a task that fits nowhere and whose service is gone is dropped
  // without a reason being written.
  bench.write({create(service_record(1))});
  bench.start();
  // Opened after the nodes and the service were written, so the first transaction it reports is
  // the one that creates the tasks.
  cluster::StoreWatcher audit = bench.memory.store.watch();
  std::vector<core::StoreAction> tasks;
  for (std::uint64_t n = 1; n <= 10; ++n)
    tasks.push_back(create(task_record(n, of_service(1, 1, 1))));
  bench.write(std::move(tasks));
  bench.advance(50ms);
  // Four nodes with 2 CPUs each take eight of the ten 1-CPU tasks. That makes 8 assignments plus 2
  // writes that store the reason.
  EXPECT_EQ(bench.proposals(), 10U);

  std::map<core::Id, int> per_node;
  std::vector<core::Id> unplaced;
  for (std::uint64_t n = 1; n <= 10; ++n) {
    const core::Task task = bench.stored(task_n(n));
    if (task.status.state == S::Assigned) {
      ++per_node[*task.node_id];
    } else {
      EXPECT_EQ(task.status.state, S::Pending);
      EXPECT_EQ(task.status.err, "no suitable node (insufficient resources on 4 nodes)");
      unplaced.push_back(task.id);
    }
  }
  EXPECT_EQ(per_node, (std::map<core::Id, int>{
                          {node_n(1), 2}, {node_n(2), 2}, {node_n(3), 2}, {node_n(4), 2}}));
  // Tasks are decided in id order, so the last two are the ones left without room.
  EXPECT_EQ(unplaced, (std::vector<core::Id>{task_n(9), task_n(10)}));
  EXPECT_EQ(bench.count(sched_event(Level::info, "task unschedulable",
                                    {{"what", "no suitable node available for task"}})),
            2U);

  // Every pass retries them; the reason is written only once.
  for (int pass = 0; pass < 20; ++pass) {
    // A waiting task arms the next pass 50 ms ahead although no transaction arrived. The twenty
    // passes add no proposal, because the reason they find equals the one already stored.
    ASSERT_EQ(bench.loop.tick_at(), bench.clock->now() + 50ms) << "pass " << pass;
    bench.advance(50ms);
  }
  EXPECT_EQ(bench.proposals(), 10U);
  EXPECT_EQ(bench.loop.queued().size(), 2U);

  // The first transaction seen here is the test's own; every later one is one task update.
  std::vector<std::size_t> sizes;
  std::size_t actions = 0;
  while (auto item = audit.try_recv()) {
    ASSERT_TRUE(item->has_value());
    if (std::holds_alternative<core::StoreEvent::Applied>((**item)->value)) {
      // An Applied event closes a transaction, so the count so far is stored and reset to 0 in one
      // step.
      sizes.push_back(std::exchange(actions, 0));
    } else {
      ++actions;
    }
  }
  // One transaction with the ten creations, then ten with one action each: the scheduler does not
  // batch several tasks into one write.
  ASSERT_EQ(sizes.size(), 11U);
  EXPECT_EQ(sizes.front(), 10U);
  EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + 1, sizes.end()),
            std::vector<std::size_t>(10, 1));
}

TEST(SchedulerPass, PendingTasksDesiredStoppedAreLeftToTheReaperUnlessOutdated) {
  Bench bench;
  bench.write({create(node_record(1))});
  // The revision of the service is the index of this transaction, so the returned number makes one
  // task current and the number below it makes the other outdated.
  const std::uint64_t revision = bench.write({create(service_record(1))});
  TaskShape current = of_service(1, revision);
  current.desired = D::Shutdown;
  TaskShape outdated = of_service(1, revision - 1);
  outdated.desired = D::Remove;
  bench.write({create(task_record(1, current)), create(task_record(2, outdated))});
  bench.feed();
  bench.pass();

  // The single write is the shutdown of task 2. Task 1 stays pending in the store and is merely
  // forgotten by the loop, so neither is tracked afterwards.
  EXPECT_EQ(bench.proposals(), 1U);
  EXPECT_EQ(bench.count(sched_event(
                Level::debug,
                "task is desired stopped before it was ever placed; leaving it to the reaper",
                {{"task_id", task_n(1).str()}, {"desired", "shutdown"}})),
            1U);
  EXPECT_EQ(bench.stored(task_n(1)).status.state, S::Pending);
  const core::Task shut = bench.stored(task_n(2));
  EXPECT_EQ(shut.status.state, S::Shutdown);
  EXPECT_EQ(shut.status.message, "scheduler shut down a task of an outdated service revision");
  EXPECT_FALSE(shut.node_id);
  EXPECT_EQ(bench.count(sched_event(
                Level::info, "task belongs to an outdated service revision and is desired shutdown",
                {{"task_id", task_n(2).str()}, {"from", "pending"}, {"to", "shutdown"}})),
            1U);
  EXPECT_TRUE(bench.loop.tracked().empty());
}

TEST(SchedulerPass, AnUnfitTaskWhoseServiceIsGoneIsForgottenWithoutAWrite) {
  Bench bench;
  bench.write({create(node_record(1, cpus(1)))});
  // Needs 2 CPUs where the only node has 1, and names service 5, which was never created. Being
  // unfit is what leads to the look at the service here.
  bench.write({create(task_record(1, of_service(5, 1, 2)))});
  bench.feed();
  bench.pass();
  EXPECT_EQ(bench.proposals(), 0U);
  EXPECT_EQ(bench.count(sched_event(
                Level::debug, "service no longer exists; dropping the task from the scheduler",
                {{"task_id", task_n(1).str()}, {"service_id", service_n(5).str()}})),
            1U);
  EXPECT_TRUE(bench.loop.tracked().empty());
  EXPECT_FALSE(bench.loop.tick_at());
}

TEST(SchedulerPass, ARacedAssignGivesTheReservationBackAndIsDecidedAgain) {
  Bench bench;
  bench.write({create(node_record(1))});
  bench.write({create(task_record(1, of_service(1, 1, 1)))});
  bench.feed();
  // Makes the next proposal lose against a competing change, after the pass has already booked the
  // task on the node in its mirror.
  bench.memory.consensus->conflict_next(1);
  bench.pass();
  ASSERT_EQ(bench.count(sched_event(Level::debug, "decision raced another writer; re-queueing",
                                    {{"task_id", task_n(1).str()}, {"what", "assign task"}})),
            1U);
  const auto raced =
      bench.capture.matching({.message = "decision raced another writer; re-queueing"});
  EXPECT_NE(raced.front().field_text("rejection")->find("sequence conflict on task"),
            std::string::npos);
  // The booking has to be undone when the write fails. Otherwise the node would show 3 free CPUs
  // instead of 4, and room would leak with each lost race.
  EXPECT_TRUE(bench.loop.nodes().at(node_n(1)).tasks().empty());
  EXPECT_EQ(bench.loop.nodes().at(node_n(1)).available().nano_cpus, 4 * kCpu);
  EXPECT_EQ(bench.loop.queued().at(task_n(1))->meta.version, bench.stored(task_n(1)).meta.version)
      << "re-read from the store";
  EXPECT_TRUE(bench.loop.tick_at());

  bench.feed();
  bench.pass();
  EXPECT_EQ(bench.stored(task_n(1)).status.state, S::Assigned);
}

TEST(SchedulerPass, AProposalOffTheLeaderIsDeferredAndRequeued) {
  Bench bench;
  bench.write({create(node_record(1))});
  bench.write({create(task_record(1))});
  bench.feed();
  // The next proposal fails because this node does not lead; 3 is the leader id that turns up in
  // the logged error. As after a conflict, the node booking is undone and the task stays queued,
  // but this time with a warning.
  bench.memory.consensus->fail_next(raft::ForwardToLeader{3, std::nullopt});
  bench.pass();
  EXPECT_EQ(
      bench.count(sched_event(Level::warn, "scheduling deferred",
                              {{"task_id", task_n(1).str()},
                               {"what", "assign task"},
                               {"error", "not the raft leader; current leader is raft node 3"}})),
      1U);
  EXPECT_TRUE(bench.loop.queued().contains(task_n(1)));
  EXPECT_TRUE(bench.loop.nodes().at(node_n(1)).tasks().empty());
  EXPECT_EQ(bench.stored(task_n(1)).status.state, S::Pending);
}

TEST(SchedulerPass, ANodeChangedSinceTheMirrorSawItTakesNoTask) {
  Bench bench;
  bench.write({create(node_record(1))});
  bench.write({create(task_record(1))});
  bench.feed();
  core::Node drained = *bench.memory.store.view().node(node_n(1));
  drained.spec.availability = core::Availability::Drain;
  // Written without a feed(), so the mirror still holds the node as active while the store has it
  // drained. The pass has to compare the node with the store before it proposes, and it re-queues
  // the task instead of writing.
  bench.write({update(drained)});
  bench.pass();
  EXPECT_EQ(bench.proposals(), 0U);
  EXPECT_EQ(bench.count(sched_event(Level::debug, "node changed mid-batch; re-queueing",
                                    {{"task_id", task_n(1).str()}, {"node_id", node_n(1).str()}})),
            1U);
  EXPECT_TRUE(bench.loop.queued().contains(task_n(1)));
  EXPECT_TRUE(bench.loop.nodes().at(node_n(1)).tasks().empty());

  // Once the mirror has seen the drain, the node is filtered out as unsuitable and the task gets
  // its reason written.
  bench.feed();
  bench.pass();
  EXPECT_EQ(bench.stored(task_n(1)).status.err,
            "no suitable node (1 node not available for new tasks)");
}

// ---- preassigned tasks -------------------------------------------------------------------------

struct PreassignedCase {
  const char* name;
  std::optional<core::Availability> node;  // none: the node is not in the store
  // Writes expected from the pass: a confirmation or a reason costs one, a missing node costs
  // none.
  std::size_t proposals;
  S state;
  std::optional<std::string> err;
  bool still_preassigned;
  // Delay until the next pass, compared only when the task is still waiting.
  Clock::duration next_pass;
};

TEST(SchedulerPreassigned, ConfirmedOnItsNodeOrToldWhyNeverMoved) {
  // A drained node is tried again after 50 ms, while a node that is absent from the store is
  // looked for again only after 1 s.
  const PreassignedCase cases[] = {
      {"room", core::Availability::Active, 1, S::Assigned, std::nullopt, false, {}},
      {"drain", core::Availability::Drain, 1, S::Pending, "1 node not available for new tasks",
       true, 50ms},
      {"node removed", std::nullopt, 0, S::Pending, std::nullopt, true, 1s},
  };
  for (const PreassignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each row, so proposals and log counts start from zero.
    Bench bench;
    bench.write({create(node_record(2))});  // another node with room, never used
    if (c.node) bench.write({create(node_record(1, {.availability = *c.node}))});
    bench.write({create(task_record(1, of_service(1), S::Pending, 1))});
    bench.feed();
    bench.pass();
    EXPECT_EQ(bench.proposals(), c.proposals);
    const core::Task task = bench.stored(task_n(1));
    EXPECT_EQ(task.status.state, c.state);
    EXPECT_EQ(task.status.err, c.err);
    // Holds in each row: a refusal keeps the task on the node it was given, even though node 2 has
    // room.
    EXPECT_EQ(task.node_id, node_n(1));
    EXPECT_EQ(bench.loop.preassigned().contains(task_n(1)), c.still_preassigned);
    if (c.still_preassigned) {
      EXPECT_EQ(bench.loop.tick_at(), bench.clock->now() + c.next_pass);
    }
    EXPECT_TRUE(bench.loop.nodes().at(node_n(2)).tasks().empty());
  }
}

TEST(SchedulerPreassigned, AConfirmationWritesTheWholeStatusAndLogs) {
  Bench bench;
  bench.write({create(node_record(1))});
  core::Task task = task_record(1, of_service(1), S::Pending, 1);
  // An old reason is planted to show that the confirmation clears it. Changing just the state
  // would leave an assigned task with an error text.
  task.status.err = "an older reason";
  task.status.message = "allocated";
  bench.write({create(task)});
  bench.start();
  bench.advance(50ms);
  const core::Task confirmed = bench.stored(task_n(1));
  EXPECT_EQ(confirmed.status.state, S::Assigned);
  EXPECT_EQ(confirmed.status.message, "scheduler confirmed task can run on preassigned node");
  EXPECT_FALSE(confirmed.status.err);
  EXPECT_EQ(
      bench.count(sched_event(Level::info, "scheduler confirmed task can run on preassigned node",
                              {{"task_id", task_n(1).str()},
                               {"node_id", node_n(1).str()},
                               {"from", "pending"},
                               {"to", "assigned"}})),
      1U);
  // A failure after being seen pending with its node is never the node's.
  core::Task failed = confirmed;
  failed.status.state = S::Failed;
  bench.write({update(failed)});
  bench.settle();
  EXPECT_EQ(bench.count({.message = "recorded a task failure against the node"}), 0U);
}

// Both tasks want 2 CPUs on a node that has 2. The first confirmation takes its room in the mirror
// at once, so the second is refused in the same pass with 0 CPUs left.
TEST(SchedulerPreassigned, TwoForANodeWithRoomForOneConfirmTheFirstOnly) {
  Bench bench;
  bench.write({create(node_record(1, cpus(2)))});
  bench.write({create(task_record(1, of_service(1, 1, 2), S::Pending, 1)),
               create(task_record(2, of_service(1, 1, 2), S::Pending, 1))});
  bench.feed();
  bench.pass();
  EXPECT_EQ(bench.stored(task_n(1)).status.state, S::Assigned);
  const core::Task refused = bench.stored(task_n(2));
  EXPECT_EQ(refused.status.state, S::Pending);
  EXPECT_EQ(refused.status.err, "insufficient resources on 1 node");
  EXPECT_EQ(bench.count(sched_event(
                Level::info, "task unschedulable",
                {{"task_id", task_n(2).str()}, {"what", "preassigned node refused the task"}})),
            1U);
}

TEST(SchedulerPreassigned, DesiredStoppedBeforeConfirmationIsAbandoned) {
  Bench bench;
  bench.write({create(node_record(1))});
  const std::uint64_t revision = bench.write({create(service_record(1))});
  bench.write({create(task_record(1, of_service(1, revision), S::Pending, 1))});
  bench.feed();
  core::Task task = bench.stored(task_n(1));
  // The task is already in the preassigned set when it is told to stop. Its revision is the
  // current one, so it is not shut down as outdated but dropped without a write.
  task.desired_state = D::Shutdown;
  bench.write({update(task)});
  bench.feed();
  bench.pass();
  EXPECT_EQ(bench.proposals(), 0U);
  EXPECT_EQ(bench.count({.message =
                             "task is desired stopped before it was ever placed; leaving it to the "
                             "reaper"}),
            1U);
  EXPECT_TRUE(bench.loop.tracked().empty());
}

// ---- start and stop ----------------------------------------------------------------------------

TEST(SchedulerLifecycle, CancelledWhileWaitingItStopsAtOnceAndJoinLogsOnce) {
  Bench bench;
  auto scheduler =
      Scheduler::spawn(bench.io.get_executor(), bench.memory.store, bench.token, bench.clock);
  bench.settle();
  EXPECT_EQ(bench.count({.level = Level::info,
                         .target = "vorn_sched",
                         .message = "starting scheduler",
                         .fields = {{"debounce_ms", "50"}, {"max_debounce_ms", "1000"}}}),
            1U);
  bench.token.cancel();
  bench.settle();
  // The clock did not move between the cancel and this check, so the loop's wait is cut short by
  // the token and not by a timer.
  EXPECT_EQ(bench.count(sched_event(Level::debug, "scheduler stopped")), 1U);
  auto joined = vorn::spawn(bench.io.get_executor(), Scheduler::join(scheduler));
  bench.settle();
  ASSERT_TRUE(joined.is_finished());
  // Two events share this text: the loop logs it at debug under its own target, and join logs it
  // at info under "vorn_sched".
  EXPECT_EQ(
      bench.count({.level = Level::info, .target = "vorn_sched", .message = "scheduler stopped"}),
      1U);
  EXPECT_EQ(bench.count({.level = Level::warn}), 0U);
  for (const auto& e : bench.capture.matching({.target = std::string(kSchedulerTarget)})) {
    // Events of the loop run inside the "scheduler" span, while those of spawn and join are logged
    // outside it.
    EXPECT_EQ(e.spans, std::vector<std::string>{"scheduler"}) << e.message;
  }
  for (const auto& e : bench.capture.matching({.target = "vorn_sched"})) {
    EXPECT_TRUE(e.spans.empty()) << e.message;
  }
}

TEST(SchedulerLifecycle, CancelledDuringAPassItStopsAfterThePass) {
  Bench bench;
  bench.write({create(node_record(1))});
  bench.write({create(task_record(1))});
  auto scheduler =
      Scheduler::spawn(bench.io.get_executor(), bench.memory.store, bench.token, bench.clock);
  bench.settle();
  // Held writes do not complete, which freezes the pass in the middle of its first proposal.
  bench.memory.consensus->hold();
  bench.advance(50ms);
  ASSERT_EQ(bench.memory.consensus->held_writes(), 1U);
  bench.token.cancel();
  bench.settle();
  // The cancel must not cut off a proposal under way. The loop ends only after the write is
  // released, and by then the task is stored as assigned.
  EXPECT_EQ(bench.count(sched_event(Level::debug, "scheduler stopped")), 0U);
  bench.memory.consensus->release();
  bench.settle();
  EXPECT_EQ(bench.count(sched_event(Level::debug, "scheduler stopped")), 1U);
  EXPECT_EQ(bench.stored(task_n(1)).status.state, S::Assigned);
  EXPECT_TRUE(scheduler.handle().is_finished());
}

TEST(SchedulerLifecycle, ALoopThatThrewIsReportedByJoin) {
  // A wall clock before 1970: the first write cannot be encoded and the loop ends with it.
  Bench bench(cluster::kEventFeedCapacity,
              std::make_shared<ManualClock>(Clock::time_point(),
                                            std::chrono::system_clock::time_point(-10s)));
  bench.write({create(node_record(1))});
  bench.write({create(task_record(1))});
  auto scheduler =
      Scheduler::spawn(bench.io.get_executor(), bench.memory.store, bench.token, bench.clock);
  bench.settle();
  bench.advance(50ms);
  ASSERT_TRUE(scheduler.handle().is_finished());
  auto joined = vorn::spawn(bench.io.get_executor(), Scheduler::join(scheduler));
  bench.settle();
  const auto events = bench.capture.matching({.target = "vorn_sched"});
  // Asserted before the indexing below. The three events are the start, the failure and the stop,
  // so join still reports the stop after an unclean end.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[1].message, "scheduler did not stop cleanly");
  EXPECT_NE(events[1].field_text("error")->find("task threw"), std::string::npos);
  EXPECT_EQ(events[2].message, "scheduler stopped");
}

TEST(SchedulerLifecycle, TheLeaderComponentAnswersTheLoopsHandle) {
  Bench bench;
  bench.write({create(node_record(1))});
  bench.write({create(task_record(1))});
  const SchedulerComponent component(bench.io.get_executor(), bench.clock);
  // Called through the base reference, so the test exercises the interface and not just the
  // concrete class.
  const cluster::LeaderComponent& seam = component;
  JoinHandle<void> handle = seam.start(bench.memory.store, bench.token);
  bench.settle();
  bench.advance(50ms);
  EXPECT_EQ(bench.stored(task_n(1)).status.state, S::Assigned);
  bench.token.cancel();
  bench.settle();
  EXPECT_TRUE(handle.is_finished());
  // Whoever joins the handle says how it ended; the component does not.
  EXPECT_EQ(bench.count({.target = "vorn_sched", .message = "scheduler stopped"}), 0U);
}

}  // namespace
}  // namespace vorn::sched
