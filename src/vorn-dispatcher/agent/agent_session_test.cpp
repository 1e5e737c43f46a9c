// One agent session against a scripted manager on loopback gRPC, with a manual clock: how the
// registration fails, what ends a running session, the assignment stream's re-opening and the
// status reports.
#include "vorn-dispatcher/agent/agent_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-dispatcher/testing/agent_fixtures.hpp"
#include "vorn-dispatcher/testing/recording_sink.hpp"
#include "vorn-dispatcher/testing/scripted_manager.hpp"

namespace vorn::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cluster::testutil::id_n;
using logging::Level;
using testing::ScriptedManager;
using testing::wait_until;

struct SessionBench {
  // Every event of the session; the bench waits on the heartbeat answers it logs.
  logging::ScopedCapture capture;
  // Before the loopback: its server calls into the manager until the loopback is gone.
  ScriptedManager manager;
  proto::testing::Loopback loopback;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<testing::SettableDescriber> describer =
      std::make_shared<testing::SettableDescriber>();
  std::shared_ptr<testing::MemoryRecords> records = std::make_shared<testing::MemoryRecords>();
  std::shared_ptr<SessionReporter> reporter = SessionReporter::create();
  AgentCore agent;
  testing::RecordingSink sink;
  Backoff backoff{std::chrono::milliseconds(300)};
  AssignmentApplier applier;
  CancellationToken token;

  explicit SessionBench(std::chrono::milliseconds rpc_timeout = 5s)
      : agent(config_with(rpc_timeout), records, reporter, describer,
              AgentTiming{clock, [] { return 0.5; }}) {
    manager.serve_on(loopback);
    loopback.start();
  }
  ~SessionBench() {
    token.cancel();
    manager.release();
  }
  static AgentConfig config_with(std::chrono::milliseconds rpc_timeout) {
    AgentConfig config = testing::agent_config();
    config.rpc_timeout = rpc_timeout;
    return config;
  }

  // Runs one session on a strand of the loopback's run time.
  std::future<SessionResult> start() {
    return asio::co_spawn(asio::make_strand(loopback.executor()),
                          run_session(agent, sink, loopback.channel(), backoff, token, applier),
                          asio::use_future);
  }
  template <class T>
  T with_manager(const std::function<T(ScriptedManager&)>& look) {
    const std::lock_guard lock(manager.mutex);
    return look(manager);
  }
  void script(const std::function<void(ScriptedManager&)>& change) {
    const std::lock_guard lock(manager.mutex);
    change(manager);
  }
  std::size_t heartbeats() {
    return with_manager<std::size_t>([](ScriptedManager& m) { return m.heartbeats; });
  }
  std::size_t reports() {
    return with_manager<std::size_t>([](ScriptedManager& m) { return m.reports.size(); });
  }
  std::size_t heartbeats_accepted() { return capture.count({.message = "heartbeat accepted"}); }
  // Waits until the session is registered and its first heartbeat was answered (an answer
  // still on its way would meet a clock moved past its deadline).
  void wait_registered(const std::string& session_id = "session-1") {
    const std::size_t before = heartbeats_accepted();
    wait_until(
        [&] { return agent.state().session_id == session_id && heartbeats_accepted() > before; });
  }
  // Moves the clock in small steps until `done` (a wait armed a little late still ends).
  void advance_until(const std::function<bool()>& done) {
    wait_until([&] {
      if (done()) return true;
      clock->advance(100ms);
      return false;
    });
  }
  static std::string text_of(std::future<SessionResult>& ended) {
    SessionResult result = ended.get();
    return result ? std::string("success") : result.error().message();
  }
};

core::TaskStatus agent_status_of(core::TaskState state, std::size_t error_bytes = 0) {
  core::TaskStatus status;
  status.state = state;
  if (error_bytes > 0) status.err = std::string(error_bytes, 'e');
  return status;
}

TEST(AgentSession, RegistrationFailuresAndTheirTexts) {
  struct Case {
    ScriptedManager::SessionAnswer answer;
    std::string text;
  };
  const Case cases[] = {
      {ScriptedManager::SessionAnswer::EmptyId,
       "dispatcher rpc Session failed: INTERNAL: the manager issued an empty session id"},
      {ScriptedManager::SessionAnswer::EndsAfterFirst, "the session stream ended; re-registering"},
      {ScriptedManager::SessionAnswer::Fails,
       "dispatcher rpc Session failed: UNAVAILABLE: scripted session failure"},
  };
  for (const Case& c : cases) {
    SessionBench bench;
    bench.script([&](ScriptedManager& m) { m.session_answer = c.answer; });
    auto ended = bench.start();
    EXPECT_EQ(SessionBench::text_of(ended), c.text);
    if (c.answer != ScriptedManager::SessionAnswer::EndsAfterFirst) {
      // Never registered: the back-off keeps growing.
      EXPECT_EQ(bench.backoff.bound, std::chrono::milliseconds(300));
      EXPECT_FALSE(bench.agent.state().session_id);
    }
  }
}

// A manager that keeps the connection open and leaves a call unanswered (the registration, its
// first message, a heartbeat, a report) ends the session once the rpc timeout has passed on the
// agent's clock: the daemon's 5 s, and a timeout far longer than the test's own wait, which only
// the agent's clock can end in time. The clock moves only once the call's deadline is armed.
TEST(AgentSession, AnUnansweredCallEndsTheSessionAtTheRpcTimeoutOnTheAgentsClock) {
  enum class Silent { SessionCall, FirstMessage, Heartbeat, Report };
  struct Case {
    Silent silent;
    std::string text;
  };
  const Case cases[] = {
      {Silent::SessionCall, "dispatcher rpc Session failed: DEADLINE_EXCEEDED: timed out"},
      {Silent::FirstMessage, "dispatcher rpc Session failed: DEADLINE_EXCEEDED: timed out"},
      {Silent::Heartbeat, "dispatcher rpc Heartbeat failed: DEADLINE_EXCEEDED: timed out"},
      {Silent::Report, "dispatcher rpc UpdateTaskStatus failed: DEADLINE_EXCEEDED: timed out"},
  };
  const std::chrono::milliseconds timeouts[] = {AgentConfig{}.rpc_timeout,
                                                std::chrono::milliseconds(10min)};
  ASSERT_EQ(timeouts[0], 5s);
  for (const std::chrono::milliseconds timeout : timeouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text + " after " + std::to_string(timeout.count()) + " ms");
      SessionBench bench(timeout);
      bench.script([&](ScriptedManager& m) {
        if (c.silent == Silent::SessionCall)
          m.session_answer = ScriptedManager::SessionAnswer::NoAnswer;
        if (c.silent == Silent::FirstMessage)
          m.session_answer = ScriptedManager::SessionAnswer::Silent;
        m.heartbeat_silent = c.silent == Silent::Heartbeat;
        m.report_silent = c.silent == Silent::Report;
      });
      auto ended = bench.start();
      // The sleeps parked once the silent call's deadline is armed: the deadline alone before the
      // registration; after it also the description check, and, while statuses are queued, the
      // status flusher's wait or (while a report is out) the answered heartbeat's period. With
      // nothing queued the flusher waits on no timer.
      std::size_t parked = 3;
      switch (c.silent) {
        case Silent::SessionCall:
        case Silent::FirstMessage:
          wait_until([&] { return bench.manager.sessions() == 1; });
          parked = 1;
          break;
        case Silent::Heartbeat:
          wait_until([&] { return bench.heartbeats() == 1; });
          parked = 2;
          break;
        case Silent::Report:
          // The statuses go at the flusher's next wake, once everything else is parked.
          bench.wait_registered();
          bench.reporter->enqueue(id_n(1), agent_status_of(core::TaskState::Running));
          bench.reporter->enqueue(id_n(2), agent_status_of(core::TaskState::Running));
          wait_until([&] { return bench.clock->pending_sleeps() == parked; });
          bench.clock->advance(bench.agent.config().report_delay);
          wait_until([&] { return bench.reports() == 1; });
          break;
      }
      wait_until([&] { return bench.clock->pending_sleeps() == parked; });
      bench.clock->advance(timeout - 1ms);
      EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout);
      bench.clock->advance(1ms);
      wait_until([&] { return ended.wait_for(1ms) == std::future_status::ready; });
      EXPECT_EQ(SessionBench::text_of(ended), c.text);
      // A report that timed out goes back into the queue for the next session.
      EXPECT_EQ(bench.reporter->size(), c.silent == Silent::Report ? 2U : 0U);
    }
  }
}

TEST(AgentSession, ARegistrationPublishesReReportsTheTaskDbAndAHeartbeatPeriodResetsTheBackoff) {
  SessionBench bench;
  logging::ScopedCapture& capture = bench.capture;
  core::TaskStatus running;
  running.state = core::TaskState::Running;
  bench.records->records = {{id_n(1), running}, {id_n(2), running}};
  auto ended = bench.start();
  bench.wait_registered();
  // Registered is not yet up: a session that ends at once still backs off further.
  EXPECT_EQ(bench.backoff.bound, std::chrono::milliseconds(300));
  EXPECT_EQ(bench.agent.state().session_id, "session-1");
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "registered with a manager",
                           .fields = {{"session_id", "session-1"}, {"data_addr", "<none>"}}}),
            1U);
  EXPECT_EQ(capture.count({.message = "re-reporting every persisted task status to the new manager",
                           .fields = {{"tasks", "2"}}}),
            1U);
  bench.advance_until([&] { return bench.reports() == 1; });
  EXPECT_EQ(
      bench.manager.read<int>([](const ScriptedManager& m) { return m.reports[0].updates_size(); }),
      2);
  bench.advance_until([&] { return bench.backoff.bound == Clock::duration{0}; });
  EXPECT_GE(bench.clock->now().time_since_epoch(), std::chrono::seconds(5));
  bench.token.cancel();
  EXPECT_EQ(SessionBench::text_of(ended), "success");
}

TEST(AgentSession, AnUnreadableTaskDbIsLoggedAndTheSessionGoesOn) {
  SessionBench bench;
  logging::ScopedCapture& capture = bench.capture;
  bench.records->unreadable = true;
  auto ended = bench.start();
  bench.wait_registered();
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message = "cannot read the local task db; statuses will not be "
                                      "re-reported"}),
            1U);
  bench.token.cancel();
  EXPECT_EQ(SessionBench::text_of(ended), "success");
}

TEST(AgentSession, AMessageOfAnotherSessionSupersedesItAndIsNotPublished) {
  SessionBench bench;
  auto ended = bench.start();
  bench.wait_registered();
  ASSERT_TRUE(bench.manager.push_session(testing::session_message(
      "session-9", {testing::weighted_peer(id_n(7).str(), "10.0.0.7:2377", 10)})));
  EXPECT_EQ(SessionBench::text_of(ended),
            "session superseded: the manager issued session session-9 while this agent held "
            "session-1");
  EXPECT_TRUE(bench.agent.state().managers.empty());
}

TEST(AgentSession, AChangedDataAddressEndsTheSessionAtTheNextCheckAndIsRegisteredNext) {
  SessionBench bench;
  auto ended = bench.start();
  bench.wait_registered();
  bench.describer->set_data_addr("10.1.2.3");
  bench.clock->advance(19s);
  EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout);
  bench.clock->advance(1s);
  EXPECT_EQ(SessionBench::text_of(ended),
            "the node description changed; re-registering so the manager sees it");

  auto again = bench.start();
  bench.wait_registered("session-2");
  EXPECT_EQ(bench.manager.read<std::optional<std::string>>(
                [](const ScriptedManager& m) { return m.descriptions.back()->data_addr; }),
            "10.1.2.3");
  bench.token.cancel();
  EXPECT_EQ(SessionBench::text_of(again), "success");
}

pb::AssignmentsMessage assignments_message(pb::AssignmentsMessage::Type type,
                                           std::string applies_to, std::string results_in) {
  pb::AssignmentsMessage message;
  message.set_type(type);
  message.set_applies_to(std::move(applies_to));
  message.set_results_in(std::move(results_in));
  return message;
}

TEST(AgentSession, ASequenceGapReopensTheAssignmentStreamAndTheSessionGoesOn) {
  SessionBench bench;
  logging::ScopedCapture& capture = bench.capture;
  auto ended = bench.start();
  bench.wait_registered();
  wait_until([&] { return bench.manager.open_assignment_streams() == 1; });
  ASSERT_TRUE(bench.manager.push_assignments(
      assignments_message(pb::AssignmentsMessage::COMPLETE, "", "s-1")));
  ASSERT_TRUE(bench.manager.push_assignments(
      assignments_message(pb::AssignmentsMessage::INCREMENTAL, "s-7", "s-8")));
  wait_until([&] { return bench.manager.open_assignment_streams() == 2; });
  EXPECT_EQ(capture.count({.level = Level::warn, .message = "re-opening the assignment stream"}),
            1U);
  EXPECT_EQ(bench.manager.read<std::vector<std::string>>(
                [](const ScriptedManager& m) { return m.assignment_calls; }),
            (std::vector<std::string>{"session-1", "session-1"}));
  // The new stream starts afresh: its snapshot is accepted.
  ASSERT_TRUE(bench.manager.push_assignments(
      assignments_message(pb::AssignmentsMessage::COMPLETE, "", "s-9")));
  wait_until([&] {
    return capture.count({.message = "applying assignments", .fields = {{"results_in", "s-9"}}}) ==
           1;
  });
  bench.clock->advance(5s);
  wait_until([&] { return bench.heartbeats() == 2; });
  EXPECT_EQ(ended.wait_for(0ms), std::future_status::timeout);
  bench.token.cancel();
  EXPECT_EQ(SessionBench::text_of(ended), "success");
}

// A snapshot past the 4 MiB of every other message (twenty secrets of 500 KB) reaches the sink:
// the Assignments stream has its own limit at both ends.
TEST(AgentSession, ASnapshotOfTwentyLargeSecretsArrivesWhole) {
  SessionBench bench;
  auto ended = bench.start();
  bench.wait_registered();
  wait_until([&] { return bench.manager.open_assignment_streams() == 1; });
  pb::AssignmentsMessage snapshot =
      assignments_message(pb::AssignmentsMessage::COMPLETE, "", "s-1");
  for (std::uint64_t n = 1; n <= 20; ++n) {
    core::Secret secret;
    secret.id = id_n(100 + n);
    secret.spec.annotations.name = "big-" + std::to_string(n);
    secret.spec.data.assign(500'000, static_cast<std::uint8_t>('a' + n));
    auto envelope = encode_secret(secret);
    ASSERT_TRUE(envelope);
    auto* change = snapshot.add_changes();
    change->set_action(pb::AssignmentChange::UPDATE);
    *change->mutable_assignment()->mutable_secret() = std::move(*envelope);
  }
  ASSERT_GT(snapshot.ByteSizeLong(), proto::kMaxMessageSize);
  ASSERT_TRUE(bench.manager.push_assignments(std::move(snapshot)));
  wait_until([&] {
    return bench.capture.count({.message = "applying assignments",
                                .fields = {{"results_in", "s-1"}, {"changes", "20"}}}) == 1;
  });
  EXPECT_EQ(ended.wait_for(0ms), std::future_status::timeout);
  bench.token.cancel();
  EXPECT_EQ(SessionBench::text_of(ended), "success");
}

TEST(AgentSession, AFullBatchIsFollowedAtOnceByTheNext) {
  SessionBench bench;
  for (std::uint64_t n = 1; n <= 25'000; ++n) {
    bench.reporter->enqueue(id_n(n), agent_status_of(core::TaskState::Running));
  }
  auto ended = bench.start();
  wait_until([&] { return bench.reports() == 3; });
  EXPECT_EQ(bench.manager.read<std::vector<int>>([](const ScriptedManager& m) {
    std::vector<int> sizes;
    for (const auto& r : m.reports) sizes.push_back(r.updates_size());
    return sizes;
  }),
            (std::vector<int>{10'000, 10'000, 5'000}));
  EXPECT_EQ(bench.reporter->size(), 0U);
  bench.token.cancel();
  EXPECT_EQ(SessionBench::text_of(ended), "success");
}

TEST(AgentSession, LargeStatusesAreCutIntoReportsUnderTheMessageLimit) {
  SessionBench bench;
  for (std::uint64_t n = 1; n <= 10'000; ++n) {
    bench.reporter->enqueue(id_n(n), agent_status_of(core::TaskState::Failed, 1024));
  }
  auto ended = bench.start();
  wait_until([&] {
    return bench.manager.read<int>([](const ScriptedManager& m) {
      int total = 0;
      for (const auto& r : m.reports) total += r.updates_size();
      return total;
    }) == 10'000;
  });
  const auto bytes = bench.manager.read<std::vector<std::size_t>>(
      [](const ScriptedManager& m) { return m.report_bytes; });
  EXPECT_GE(bytes.size(), 3U);
  for (const std::size_t b : bytes) EXPECT_LE(b, proto::kMaxMessageSize);
  EXPECT_EQ(bench.reporter->size(), 0U);
  bench.token.cancel();
  EXPECT_EQ(SessionBench::text_of(ended), "success");
}

TEST(AgentSession, RefusedAndUnknownStatusesAreDroppedAndNotSentAgain) {
  SessionBench bench;
  logging::ScopedCapture& capture = bench.capture;
  bench.script([](ScriptedManager& m) {
    m.on_report = [](const pb::UpdateTaskStatusRequest& request)
        -> proto::Reply<pb::UpdateTaskStatusResponse> {
      if (request.updates_size() == 1) {
        return proto::failure(proto::StatusCode::kNotFound, "no such tasks");
      }
      pb::UpdateTaskStatusResponse response;
      auto* refused = response.add_refused();
      refused->set_task_id(request.updates(0).task_id());
      refused->set_reason("assigned to another node");
      return proto::Response<pb::UpdateTaskStatusResponse>{std::move(response), {}};
    };
  });
  bench.reporter->enqueue(id_n(1), agent_status_of(core::TaskState::Running));
  bench.reporter->enqueue(id_n(2), agent_status_of(core::TaskState::Running));
  auto ended = bench.start();
  bench.wait_registered();
  bench.advance_until([&] { return bench.reports() == 1; });
  wait_until([&] {
    return capture.count({.level = Level::warn,
                          .message = "the manager refused a task status; it is not sent again",
                          .fields = {{"task_id", id_n(1).str()}}}) == 1;
  });
  EXPECT_EQ(bench.reporter->size(), 0U);

  bench.reporter->enqueue(id_n(3), agent_status_of(core::TaskState::Running));
  bench.advance_until(
      [&] { return capture.count({.message = "the manager does not know these tasks"}) == 1; });
  EXPECT_EQ(bench.reporter->size(), 0U);

  bench.token.cancel();
  EXPECT_EQ(SessionBench::text_of(ended), "success");
}

TEST(AgentSession, AnIdleFlusherArmsNoTimerAndReportsAStatusAtTheEndOfItsDelay) {
  SessionBench bench;
  auto ended = bench.start();
  bench.wait_registered();
  // Parked: the description check and the heartbeat period; the flusher waits on no timer.
  wait_until([&] { return bench.clock->pending_sleeps() >= 2; });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(bench.clock->pending_sleeps(), 2U) << "the idle flusher holds a timer";
  bench.clock->advance(250ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bench.clock->pending_sleeps(), 2U) << "an idle flusher is not woken by the clock";

  // Queued 250 ms into the wait: it goes when the third delay would have ended, 50 ms later.
  bench.reporter->enqueue(id_n(1), agent_status_of(core::TaskState::Running));
  wait_until([&] { return bench.clock->pending_sleeps() == 3; });
  bench.clock->advance(49ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bench.reports(), 0U) << "not before the delay ends";
  bench.clock->advance(1ms);
  wait_until([&] { return bench.reports() == 1; });
  EXPECT_EQ(bench.reporter->size(), 0U);
  // Idle again: no timer once the report was answered.
  wait_until([&] { return bench.clock->pending_sleeps() == 2; });

  // A full queue still goes at once, whether the flusher sleeps or not.
  for (std::uint64_t n = 1; n <= SessionReporter::kFlushThreshold; ++n) {
    bench.reporter->enqueue(id_n(100 + n), agent_status_of(core::TaskState::Running));
  }
  wait_until([&] { return bench.reports() == 2; });
  bench.token.cancel();
  EXPECT_EQ(SessionBench::text_of(ended), "success");
}

}  // namespace
}  // namespace vorn::dispatcher
