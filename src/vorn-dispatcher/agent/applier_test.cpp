/*
 * Drives AssignmentApplier through snapshots and increments against a RecordingSink and compares
 * the resulting transcript with golden files. The transcript holds the sink's calls, the
 * dispatcher's log lines and a heading and outcome for each step, so the order of calls is checked
 * as strictly as their content. The applier lives as long as the test's fixture, so a later step
 * starts from what the earlier ones recorded. The last test puts protobuf decoding and the
 * sequence check in front of the applier, in the order a session uses them.
 */
#include "vorn-dispatcher/agent/applier.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>

#include "vorn-base/log/log_filter.hpp"
#include "vorn-base/log/log_sink.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-core/testing/fixtures.hpp"
#include "vorn-dispatcher/sequence.hpp"
#include "vorn-dispatcher/testing/golden.hpp"
#include "vorn-dispatcher/testing/network_fixtures.hpp"
#include "vorn-dispatcher/testing/recording_sink.hpp"

namespace vorn::dispatcher {
namespace {

using core::DesiredState;
using core::testing::id_of;
using testing::RecordingSink;

// Writes the dispatcher's log events into the sink's transcript, between its calls.
class TranscriptLog final : public logging::Sink {
 public:
  explicit TranscriptLog(RecordingSink& sink) : sink_(sink) {}
  void write(const logging::Record& record) noexcept override {
    // Records of other targets are dropped, so logging elsewhere cannot change a golden file.
    // kAgentTarget begins with this prefix and passes.
    if (!record.target.starts_with("vorn_dispatcher::")) return;
    std::string line =
        fmt::format("  log {} {}", logging::level_name(record.level), record.message);
    // Fields are written in the record's order, so reordering them in a log statement changes the
    // golden files.
    for (const auto& field : record.fields)
      line += fmt::format(" {}={}", field.name, field.value.plain());
    sink_.note(std::move(line));
  }

 private:
  // Borrowed, not owned: the sink must outlive this log.
  RecordingSink& sink_;
};

// Ids of 25 equal characters shown as <c>.
std::string shorten_ids(const std::string& text) {
  // One captured character and 24 repeats of it make the 25, so an id of 25 times a becomes <a>. A
  // generated id of mixed characters stays as it is.
  static const std::regex id("([0-9a-z])\\1{24}");
  return std::regex_replace(text, id, "<$1>");
}

// Tasks built here differ only in id and desired state. A test that needs another difference
// changes the returned copy.
core::Task task_of(char id, DesiredState desired = DesiredState::Running) {
  core::Task task = core::testing::sample_task();
  task.id = id_of(id);
  task.desired_state = desired;
  return task;
}

NetworkAssignment network_of(char id, std::vector<NetworkEndpoint> endpoints = {}) {
  NetworkAssignment network = testing::assignment_with(endpoints);
  network.network.id = id_of(id);
  return network;
}

core::Secret secret_of(char id) {
  core::Secret secret = core::testing::sample_secret();
  secret.id = id_of(id);
  return secret;
}

core::Config config_of(char id) {
  core::Config config = core::testing::sample_config();
  config.id = id_of(id);
  return config;
}

class ApplierTest : public ::testing::Test {
 protected:
  ApplierTest()
      : log_(std::make_shared<TranscriptLog>(sink_)),
        scope_(logging::Filter::parse("trace").value(), log_) {}

  // Runs one snapshot to its end before returning, so consecutive calls never overlap and each
  // sees the state the last one left.
  void snapshot(std::vector<AssignmentChange> changes) {
    step("apply_snapshot", applier_.apply_snapshot(sink_, std::move(changes)));
  }
  void diff(std::vector<AssignmentChange> changes) {
    step("apply_diff", applier_.apply_diff(sink_, std::move(changes)));
  }
  // A failed application does not fail the test here. Its error text goes into the transcript, and
  // the golden file decides whether it was expected.
  void step(std::string_view name, Awaitable<ApplyResult> work) {
    sink_.note(fmt::format("> {}", name));
    const ApplyResult result = vorn::testing::run_until_done(io_, std::move(work));
    sink_.note(result ? std::string("< ok") : fmt::format("< error: {}", result.error().message()));
  }
  void expect_transcript(const std::string& name) {
    testing::expect_golden(VORN_DISPATCHER_TESTDATA, name, shorten_ids(sink_.transcript()));
  }

  // The order of these members matters: log_ is built from sink_, and scope_ from log_.
  // Destruction runs backwards, so scope_ goes first and the sink that log_ refers to outlives
  // both.
  boost::asio::io_context io_;
  RecordingSink sink_;
  AssignmentApplier applier_;
  std::shared_ptr<TranscriptLog> log_;
  logging::ScopedDispatch scope_;
};

TEST_F(ApplierTest, SnapshotCallsTheSinkInItsOrderAndRebuildsOnlyOnce) {
  // The sink reports b as already driven, with a matching fingerprint, but the snapshot does not
  // name b, so b is released and not kept.
  sink_.init_answer = {{id_of('b'), TaskFingerprint::of(task_of('b'))}};
  snapshot({AssignmentChange::update(task_of('c')), AssignmentChange::update(network_of('k')),
            AssignmentChange::update(secret_of('s')), AssignmentChange::update(config_of('g')),
            AssignmentChange::update(task_of('a')), AssignmentChange::update(network_of('m')),
            AssignmentChange::remove(AssignmentKind::Task, id_of('x'))});
  // Names k and a unchanged, adds d and leaves out c and m. The tasks left are a and d, hence the
  // size of 2 below.
  snapshot({AssignmentChange::update(network_of('k')), AssignmentChange::update(task_of('a')),
            AssignmentChange::update(task_of('d'))});
  EXPECT_TRUE(applier_.initialized());
  EXPECT_EQ(applier_.tasks().size(), 2U);
  expect_transcript("snapshot_order");
}

TEST_F(ApplierTest, EmptySnapshotReleasesWhatTheWorkerReportsOrTheApplierRecorded) {
  snapshot({AssignmentChange::update(task_of('a')), AssignmentChange::update(network_of('k'))});
  sink_.driving = {id_of('w')};  // the worker lost a, and drives w, which nobody applied
  sink_.fail_call("init");       // never called again: the applier is initialized
  // The release covers both sources: a is known only from the applier's record, w only from the
  // sink's report.
  snapshot({});
  EXPECT_TRUE(applier_.tasks().empty());
  EXPECT_TRUE(applier_.networks().empty());
  expect_transcript("snapshot_empty");
}

TEST_F(ApplierTest, FailedRebuildAppliesAndReleasesNothingAndTheNextSnapshotRebuilds) {
  sink_.driving = {id_of('z')};
  sink_.fail_call("init");
  snapshot({AssignmentChange::update(task_of('a'))});
  EXPECT_FALSE(applier_.initialized());
  // The same snapshot again: initialized() stayed false after the failure, so init is called a
  // second time, and now succeeds.
  snapshot({AssignmentChange::update(task_of('a'))});
  EXPECT_TRUE(applier_.initialized());
  expect_transcript("snapshot_failed_init");
}

TEST_F(ApplierTest, DiffRunsItsEightWalksInOrder) {
  snapshot({AssignmentChange::update(task_of('a')), AssignmentChange::update(task_of('b')),
            AssignmentChange::update(network_of('k')), AssignmentChange::update(network_of('m'))});
  // Drops the setup snapshot from the transcript, so the golden file holds the increment alone.
  sink_.clear();
  // The changes are deliberately out of order, since the applier must sort them by action and
  // kind. Task a is both removed and updated: the removal runs first and clears its fingerprint,
  // so the update is handed over and not skipped as unchanged. Network q was never applied, so its
  // removal has nothing to tear down. The last change is an update that carries an id and a kind
  // but no assignment.
  diff({AssignmentChange::update(task_of('c')),
        AssignmentChange::remove(AssignmentKind::Secret, id_of('s')),
        AssignmentChange::update(network_of('n')),
        AssignmentChange::remove(AssignmentKind::Config, id_of('g')),
        AssignmentChange::update(config_of('h')),
        AssignmentChange::remove(AssignmentKind::Network, id_of('m')),
        AssignmentChange::update(secret_of('t')),
        AssignmentChange::remove(AssignmentKind::Task, id_of('a')),
        AssignmentChange::update(task_of('a')),
        AssignmentChange::remove(AssignmentKind::Network, id_of('q')),
        AssignmentChange{std::nullopt, id_of('e'), AssignmentKind::Config, ChangeAction::Update}});
  expect_transcript("diff_walks");
}

TEST_F(ApplierTest, FailureOfTheSecondOfThreeTaskUpdatesIsTheAnswerAndTheOthersStayApplied) {
  snapshot({AssignmentChange::update(network_of('m'))});
  sink_.clear();
  // Tasks start in the order a, b, c, so the second call is the one for b. It gets no fingerprint,
  // while c, in the same batch, is still applied and recorded.
  sink_.fail_call("apply_task", 2);
  diff({AssignmentChange::remove(AssignmentKind::Network, id_of('m')),
        AssignmentChange::update(task_of('a')), AssignmentChange::update(task_of('b')),
        AssignmentChange::update(task_of('c'))});
  EXPECT_EQ(applier_.tasks().size(), 2U);
  EXPECT_TRUE(applier_.tasks().contains(id_of('a')));
  EXPECT_TRUE(applier_.tasks().contains(id_of('c')));
  expect_transcript("diff_task_failure");
}

// Tasks are handed over kTasksAtOnce at a time: a node given a service of many replicas, or told
// to release them, does not wait for each task's record or teardown before the next one's.
TEST_F(ApplierTest, TasksAreHandedOverSeveralAtATime) {
  // 3 * 16 = 48 tasks, more than one batch, so the limit is really reached.
  constexpr std::size_t kTasks = 3 * kTasksAtOnce;
  std::vector<AssignmentChange> updates;
  std::vector<AssignmentChange> removals;
  for (std::size_t i = 0; i < kTasks; ++i) {
    core::Task task = task_of('a');
    task.id = core::Id::generate();
    // The id is read here because the next line moves the task away.
    removals.push_back(AssignmentChange::remove(AssignmentKind::Task, task.id));
    updates.push_back(AssignmentChange::update(std::move(task)));
  }
  sink_.tasks_take_a_turn = true;
  // Passes a copy, as the same updates are applied once more below.
  snapshot(updates);
  // Equality checks both sides: a lower peak would mean tasks wait for each other needlessly, a
  // higher one that the limit is not kept.
  EXPECT_EQ(sink_.most_tasks_at_once, kTasksAtOnce);
  EXPECT_EQ(applier_.tasks().size(), kTasks);
  // Without this reset the check after the removals would pass on the peak left by the updates.
  sink_.most_tasks_at_once = 0;
  diff(std::move(removals));
  EXPECT_EQ(sink_.most_tasks_at_once, kTasksAtOnce);
  EXPECT_TRUE(applier_.tasks().empty());
  EXPECT_TRUE(sink_.driving.empty());
  // A snapshot without them releases what is left the same way.
  sink_.most_tasks_at_once = 0;
  snapshot(std::move(updates));
  snapshot({});
  EXPECT_EQ(sink_.most_tasks_at_once, kTasksAtOnce);
  EXPECT_TRUE(applier_.tasks().empty());
}

TEST_F(ApplierTest, OnlyTheFingerprintDecidesWhetherATaskIsAppliedAgain) {
  snapshot({AssignmentChange::update(task_of('a'))});
  sink_.clear();
  // Each variant below starts from the one before it, so every increment differs from the last
  // applied task in one respect: status and annotations, then memory, then desired state, then
  // stop signal.
  core::Task status_only = task_of('a');
  status_only.status.state = core::TaskState::Running;
  status_only.status.message = "started";
  status_only.annotations.name = "renamed";
  core::Task memory = task_of('a');
  // Dereferences limits, so the sample task must come with them set.
  memory.spec.resources.limits->memory_bytes += 1;
  core::Task shutdown = memory;
  shutdown.desired_state = DesiredState::Shutdown;
  // A kill in the middle of a stop's grace changes the stop signal alone.
  core::Task killed = shutdown;
  killed.spec.container.stop_signal = "SIGKILL";
  diff({AssignmentChange::update(status_only)});
  diff({AssignmentChange::update(memory)});
  diff({AssignmentChange::update(shutdown)});
  diff({AssignmentChange::update(killed)});
  diff({AssignmentChange::remove(AssignmentKind::Task, id_of('a'))});
  // The removal before this dropped the record of a, so the task counts as new.
  diff({AssignmentChange::update(shutdown)});
  expect_transcript("task_fingerprint");
}

TEST_F(ApplierTest, NetworksAreProgrammedOnceAndTornDownOnlyWhenProgrammed) {
  const auto endpoint = testing::endpoint_of('a', 'n', 5);
  auto moved = endpoint;
  moved.vtep = core::Ipv4Addr{{192, 0, 2, 77}};
  // Keeps the moved endpoint and raises only the version, so the transcript shows how a version
  // change by itself is treated.
  auto new_version = network_of('k', {moved});
  new_version.network.meta.version.value += 1;
  diff({AssignmentChange::update(network_of('k', {endpoint}))});
  diff({AssignmentChange::update(network_of('k', {endpoint}))});
  diff({AssignmentChange::update(network_of('k', {moved}))});
  diff({AssignmentChange::update(new_version)});
  diff({AssignmentChange::remove(AssignmentKind::Network, id_of('q'))});
  // Armed only after the removal of q, so it hits the removal of k. The record must survive the
  // failure, or a later removal would find no network to tear down.
  sink_.fail_call("remove_network");
  diff({AssignmentChange::remove(AssignmentKind::Network, id_of('k'))});
  EXPECT_TRUE(applier_.networks().contains(id_of('k'))) << "kept, as a task whose removal failed";
  expect_transcript("network_application");
}

// The session's order for every message: decode, then the chain check, then the application.
void receive(RecordingSink& sink, boost::asio::io_context& io, AssignmentApplier& applier,
             SequenceTracker& tracker, const pb::AssignmentsMessage& message) {
  sink.note(fmt::format("> message type={} applies_to={} results_in={}",
                        static_cast<int>(message.type()), message.applies_to(),
                        message.results_in()));
  auto decoded = decode_message(message);
  if (!decoded) return sink.note(fmt::format("< codec error: {}", decoded.error().message()));
  // A refused message returns before the applier is touched. An accepted one moves the tracker on
  // before its changes are applied, so a failed application does not take the tracker back.
  auto accepted = tracker.accept(decoded->incremental, message.applies_to(), message.results_in());
  if (!accepted) return sink.note(fmt::format("< sequence error: {}", accepted.error().message()));
  const ApplyResult result = vorn::testing::run_until_done(
      io, decoded->incremental ? applier.apply_diff(sink, std::move(decoded->changes))
                               : applier.apply_snapshot(sink, std::move(decoded->changes)));
  sink.note(result ? std::string("< ok") : fmt::format("< error: {}", result.error().message()));
}

pb::AssignmentsMessage wire_message(pb::AssignmentsMessage::Type type, std::string applies_to,
                                    std::string results_in) {
  pb::AssignmentsMessage message;
  message.set_type(type);
  message.set_applies_to(std::move(applies_to));
  message.set_results_in(std::move(results_in));
  return message;
}

TEST_F(ApplierTest, EncodedMessagesThroughDecodeAcceptAndApply) {
  // The chain runs from nothing to p-1, then to p-2. The third message also claims to apply to
  // p-1, which is no longer held, so it is refused and task b is not removed.
  auto snapshot_message = wire_message(pb::AssignmentsMessage::COMPLETE, "", "p-1");
  auto add = [](pb::AssignmentsMessage& m, int action) {
    auto* change = m.add_changes();
    change->set_action(static_cast<pb::AssignmentChange::Action>(action));
    return change->mutable_assignment();
  };
  *add(snapshot_message, 1)->mutable_secret() = encode_secret(secret_of('s')).value();
  *add(snapshot_message, 1)->mutable_network() =
      encode_network(network_of('k', {testing::endpoint_of('a', 'n', 5)})).value();
  *add(snapshot_message, 1)->mutable_task() = encode_task(task_of('a')).value();
  auto increment = wire_message(pb::AssignmentsMessage::INCREMENTAL, "p-1", "p-2");
  // Action 2 is a removal and needs only the task's id; action 1 is an update and carries the
  // whole encoded object.
  add(increment, 2)->mutable_task()->set_id(id_of('a').str());
  *add(increment, 1)->mutable_task() = encode_task(task_of('b')).value();
  auto broken = wire_message(pb::AssignmentsMessage::INCREMENTAL, "p-1", "p-3");
  add(broken, 2)->mutable_task()->set_id(id_of('b').str());

  SequenceTracker tracker;
  for (const auto* message : {&snapshot_message, &increment, &broken}) {
    // The recorded bytes, as they crossed the wire.
    pb::AssignmentsMessage received;
    ASSERT_TRUE(received.ParseFromString(message->SerializeAsString()));
    receive(sink_, io_, applier_, tracker, received);
  }
  // The refused message must not move the tracker to p-3.
  EXPECT_EQ(tracker.held(), "p-2");
  expect_transcript("pipeline");
}

}  // namespace
}  // namespace vorn::dispatcher
