// The agent's own rules: the choice of a manager, the back-off bounds, what a session message
// publishes, and the loop around the attempts (no manager, redirect, cancellation).
#include "vorn-dispatcher/agent/agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-dispatcher/testing/agent_fixtures.hpp"
#include "vorn-dispatcher/testing/recording_sink.hpp"
#include "vorn-dispatcher/testing/scripted_manager.hpp"

namespace vorn::dispatcher {
namespace {

namespace asio = boost::asio;
using cluster::testutil::id_n;
using logging::EventMatch;
using logging::Level;
using testing::wait_until;

ManagerPeer peer(std::uint64_t n, std::int64_t weight) {
  return ManagerPeer{id_n(n), "10.0.0." + std::to_string(n) + ":2377", weight};
}

TEST(ChooseEndpoint, TheLocalSocketWinsAndWeightsDecideTheManager) {
  // The weights add up to 4, so the first peer owns draws below 1/4 and the second the rest:
  // 0.2499 * 4 = 0.9996 is still under the first weight of 1, while 0.25 * 4 = 1 has used it up
  // and goes to the second.
  const std::vector<ManagerPeer> weighted{peer(1, 1), peer(2, 3)};
  struct Case {
    std::optional<std::string> socket;
    std::vector<ManagerPeer> managers;
    double x;
    std::optional<Endpoint> chosen;
  };
  // The first row gives managers as well as a socket, with a draw of 0.1 that would otherwise pick
  // peer 1, so it shows that the socket takes precedence. The rows with zero or negative weights
  // show that such peers are never chosen and do not count in the sum, and that having no positive
  // weight gives the same answer as an empty list.
  const Case cases[] = {
      {"/state/dispatcher.sock", weighted, 0.1, Endpoint::local("/state/dispatcher.sock")},
      {std::nullopt, weighted, 0.0, Endpoint::manager(peer(1, 1))},
      {std::nullopt, weighted, 0.2499, Endpoint::manager(peer(1, 1))},
      {std::nullopt, weighted, 0.25, Endpoint::manager(peer(2, 3))},
      {std::nullopt, weighted, 0.99, Endpoint::manager(peer(2, 3))},
      // Clamped to 1: the last peer with a positive weight.
      {std::nullopt, {peer(1, 1), peer(2, 3), peer(3, 0)}, 1.0, Endpoint::manager(peer(2, 3))},
      {std::nullopt, {peer(1, 1), peer(2, 3), peer(3, -2)}, 7.5, Endpoint::manager(peer(2, 3))},
      {std::nullopt, {peer(1, 0), peer(2, 2)}, std::nan(""), Endpoint::manager(peer(2, 2))},
      {std::nullopt, {peer(1, 0), peer(2, -1)}, 0.5, std::nullopt},
      {std::nullopt, {}, 0.5, std::nullopt},
  };
  for (const Case& c : cases) {
    // The draw is printed because a failed comparison inside the loop does not say which row it
    // came from.
    EXPECT_EQ(choose_endpoint(c.socket, c.managers, c.x), c.chosen) << c.x;
  }
}

TEST(ChooseEndpoint, EndpointsShowWhereTheyGo) {
  EXPECT_EQ(Endpoint::local("/s/dispatcher.sock").display(), "local socket /s/dispatcher.sock");
  EXPECT_EQ(Endpoint::manager(peer(1, 1)).display(),
            "manager 0000000000000000000000001 at 10.0.0.1:2377");
  // A redirect brings only an address, so this text has no node id. The redirect test below finds
  // its connection attempt by this same wording.
  EXPECT_EQ(Endpoint::leader("10.0.0.9:2377").display(),
            "the leader this cluster redirected us to, at 10.0.0.9:2377");
}

TEST(Backoff, BoundsGrowToEightSecondsAndARegistrationStartsAgain) {
  using std::chrono::milliseconds;
  // Each bound is twice the one before plus 100 ms: 100, 300, 700 and so on up to 6300. The next
  // would be 12700 ms and is cut to 8000, where it stays.
  const milliseconds expected[] = {milliseconds(100),  milliseconds(300),  milliseconds(700),
                                   milliseconds(1500), milliseconds(3100), milliseconds(6300),
                                   milliseconds(8000), milliseconds(8000)};
  Backoff backoff;
  // The delay is the drawn fraction of the bound, so 0.999 of 100 ms is 99.9 ms, which lies
  // between 99% of the bound and the bound itself. Fixing the draw makes the random part testable.
  const FractionSource almost_one = [] { return 0.999; };
  for (const milliseconds bound : expected) {
    const Clock::duration delay = backoff.fail(almost_one);
    // After a failure `bound` holds the value this delay was drawn from, not the one for the next
    // failure.
    EXPECT_EQ(backoff.bound, bound);
    EXPECT_LT(delay, bound);
    EXPECT_GT(delay, bound * 99 / 100);
  }
  // Doubling the largest duration would overflow a signed count, so the step has to reach the
  // ceiling without computing that value.
  EXPECT_EQ(Backoff::next_bound(Clock::duration::max()), Backoff::kCeiling);
  // Without the reset the next delay would be 0.999 of 8 s; a result under 100 ms shows that
  // growth starts over at the first bound.
  backoff.reset();
  EXPECT_LT(backoff.fail(almost_one), milliseconds(100));
  // The lower end of the range is included: a draw of 0 means no wait at all, although the bound
  // has grown to 300 ms by this second failure.
  EXPECT_EQ(backoff.fail([] { return 0.0; }), Clock::duration{0});
}

// Holds the agent's core without channels or a running loop, so the tests call absorb() directly
// and read the outcome at once on the same thread. The configured manager gives the list a
// starting entry, which makes an emptied list a visible change. Each test gets a fresh core.
struct AbsorbFixture : ::testing::Test {
  AgentCore agent{testing::agent_config({peer(1, 10)}), std::make_shared<testing::MemoryRecords>(),
                  SessionReporter::create(), std::make_shared<testing::SettableDescriber>(),
                  AgentTiming{}};
};

TEST_F(AbsorbFixture, UnparseableManagerIdsAreSkippedAndEmptyTheList) {
  logging::ScopedCapture capture;
  // Neither "bad" nor the empty string parses as an id, so nothing usable is left. The message did
  // carry entries, though, and therefore still replaces the configured manager.
  pb::SessionMessage message = testing::session_message(
      "s-1", {testing::weighted_peer("bad", "a:1", 10), testing::weighted_peer("", "b:1", 10)});
  agent.absorb("s-1", message);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "ignoring a manager with an unparseable node id"}),
            2U);
  // The field counts the managers kept, 0, not the 2 that were sent.
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "manager list updated",
                           .fields = {{"managers", "0"}}}),
            1U);
  EXPECT_TRUE(agent.state().managers.empty());
  // Bad manager entries do not stop the rest of the message from being taken in: the session id is
  // published all the same.
  EXPECT_EQ(agent.state().session_id, "s-1");

  // An empty list in a later message leaves the list as it is.
  agent.absorb("s-1", testing::session_message(
                          "s-1", {testing::weighted_peer(id_n(4).str(), "10.0.0.4:2377", 10)}));
  // This message has no manager entries at all, unlike the first one, whose entries were all
  // unusable. Only the latter empties the list; here peer 4 must survive.
  agent.absorb("s-1", testing::session_message("s-1"));
  EXPECT_EQ(agent.state().managers, std::vector<ManagerPeer>{peer(4, 10)});
}

TEST_F(AbsorbFixture, TheSameBundleIsStoredWithoutInfoAndStillWakesTheReceivers) {
  logging::ScopedCapture capture;
  pb::SessionMessage message = testing::session_message("s-1");
  message.set_root_ca_bundle("root-pem");
  // Subscribing before the first absorb() means that a change seen below comes from these
  // messages.
  AgentStateReceiver receiver = agent.subscribe();
  agent.absorb("s-1", message);
  agent.absorb("s-1", message);
  // "root-pem" is 8 bytes long. The count is 1 after two identical messages, so the second was
  // compared with the stored bundle and not announced.
  EXPECT_EQ(
      capture.count(
          {.level = Level::info, .message = "root ca bundle updated", .fields = {{"bytes", "8"}}}),
      1U);
  EXPECT_TRUE(receiver.has_changed());
  // Marks everything so far as seen, so the next has_changed() can only be true because of the
  // third, identical message. The state is also kept here for the checks at the end.
  const auto before = receiver.borrow_and_update();
  agent.absorb("s-1", message);
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(capture.count({.message = "root ca bundle updated"}), 1U);
  ASSERT_TRUE(before.root_ca_bundle);
  EXPECT_EQ(std::string(before.root_ca_bundle->begin(), before.root_ca_bundle->end()), "root-pem");
}

TEST_F(AbsorbFixture, AnUndecodableNodeIsLoggedAndLeavesTheNodeUnchanged) {
  logging::ScopedCapture capture;
  pb::SessionMessage message = testing::session_message("s-1");
  // The payload is set but cannot be decoded, which is a different case from a message with no
  // node. The failure must end in a log line, not in an exception out of absorb().
  message.mutable_node()->set_payload("not cbor");
  agent.absorb("s-1", message);
  EXPECT_EQ(capture.count(
                {.level = Level::error, .message = "the manager sent an undecodable node object"}),
            1U);
  // No node had been stored before, so unchanged means still absent; a half-decoded or default
  // node must not appear.
  EXPECT_FALSE(agent.state().node);
}

// The agent's loop on a scripted manager, on a strand of the loopback's run time.
struct AgentLoop {
  // Before the loopback: its server calls into the manager until the loopback is gone.
  testing::ScriptedManager manager;
  proto::testing::Loopback loopback;
  // Time moves only when a test advances this clock, so delays and timeouts do not depend on how
  // fast the machine is.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  // Optional because the channel it wraps is taken from the loopback only once that has started,
  // in the constructor body.
  std::optional<testing::RecordingChannels> channels;
  CancellationToken token;
  // Empty until start(). A test that calls get() on the future leaves it invalid, which the
  // destructor has to allow for.
  std::optional<std::future<void>> running;
  std::optional<AgentStateReceiver> state;
  std::shared_ptr<SessionReporter> reporter = SessionReporter::create();
  std::shared_ptr<testing::MemoryRecords> records = std::make_shared<testing::MemoryRecords>();

  AgentLoop() {
    // The manager is registered before the loopback starts, and the channel is taken after the
    // start; keep this order.
    manager.serve_on(loopback);
    loopback.start();
    channels.emplace(loopback.channel());
  }
  ~AgentLoop() {
    // The future from use_future does not block when it is destroyed, so the wait has to be
    // explicit: the coroutine still uses the loopback and other members. Cancelling and releasing
    // the manager come first so that the loop can end. wait() is used, not get(), because get()
    // would rethrow an exception inside a destructor, and valid() is checked because waiting on a
    // future already consumed is undefined.
    token.cancel();
    manager.release();
    if (running && running->valid()) running->wait();
  }
  // Call it once for each AgentLoop, since it overwrites `running` and `state`. The fixed draw of
  // 0.5 makes each back-off delay exactly half its bound: 50, 150, 350 ms and so on.
  void start(AgentConfig config) {
    Agent<testing::RecordingChannels> agent(std::move(config), sink, *channels, records, reporter,
                                            std::make_shared<testing::SettableDescriber>(),
                                            AgentTiming{clock, [] { return 0.5; }});
    // The receiver must be taken now, because the agent is moved into its own coroutine on the
    // next statement and cannot be reached afterwards.
    state.emplace(agent.subscribe());
    running = asio::co_spawn(asio::make_strand(loopback.executor()),
                             Agent<testing::RecordingChannels>::run(std::move(agent), token),
                             asio::use_future);
  }
  // Moves the clock until `done`, so that back-off delays pass.
  void advance_until(const std::function<bool()>& done) {
    // The condition is tested before the clock moves, so time stands still once it holds. Each
    // failed poll adds 50 ms, which is just enough for the first delay of half of 100 ms; a minute
    // takes 1200 polls.
    wait_until([&] {
      if (done()) return true;
      clock->advance(std::chrono::milliseconds(50));
      return false;
    });
  }
};

TEST(AgentLoopTest, WithoutManagersEveryAttemptFailsAndLeavesNoSessionPublished) {
  // Declared before the loop and so destroyed after it: the loop's destructor waits for the agent,
  // which may log until then. The other loop tests keep the same order.
  logging::ScopedCapture capture;
  AgentLoop loop;
  loop.start(testing::agent_config());
  const EventMatch no_manager{
      .level = Level::warn,
      .message = "agent session ended",
      .fields = {{"error",
                  "no manager to connect to: the manager list is empty and this node has no "
                  "local manager socket"}}};
  // The third failure can only come after two back-off delays, which guarantees the two delay
  // events read below.
  loop.advance_until([&] { return capture.count(no_manager) >= 3; });
  // The state was published although no session ever ran, and what was published has no session
  // id.
  EXPECT_TRUE(loop.state->has_changed());
  EXPECT_FALSE(loop.state->borrow().session_id);
  EXPECT_TRUE(loop.channels->dialled().empty());
  const auto delays = capture.matching({.message = "backing off before re-registering"});
  ASSERT_GE(delays.size(), 2U);
  EXPECT_EQ(delays[0].field_text("delay_ms"), "50");   // half of 100 ms
  EXPECT_EQ(delays[1].field_text("delay_ms"), "150");  // half of 300 ms
}

TEST(AgentLoopTest, ARedirectSendsOneAttemptToTheLeaderThenBackToTheList) {
  logging::ScopedCapture capture;
  AgentLoop loop;
  {
    // The scripted manager's fields are shared with its server calls, so they are changed under
    // its mutex even before the agent starts.
    const std::lock_guard lock(loop.manager.mutex);
    // One entry answers one attempt, in order: the list's peer redirects, then the leader it named
    // fails for an ordinary reason.
    loop.manager.session_failures = {
        proto::leader_redirect_status("10.0.0.9:4242", "this manager does not lead"),
        proto::Status(proto::StatusCode::kUnavailable, "still electing")};
    loop.manager.session_answer = testing::ScriptedManager::SessionAnswer::Fails;
  }
  loop.start(testing::agent_config({peer(1, 10)}));
  loop.advance_until([&] { return loop.channels->dialled().size() >= 3; });
  // One copy is taken because the loop goes on dialling while the checks run. Only the first three
  // entries are fixed.
  const auto dialled = loop.channels->dialled();
  EXPECT_EQ(dialled[0], "mtls 10.0.0.1:2377");
  // This address is not in the configured list, so it can only have come from the redirect.
  EXPECT_EQ(dialled[1], "mtls 10.0.0.9:4242");
  EXPECT_EQ(dialled[2], "mtls 10.0.0.1:2377");
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "a follower redirected us to the leader; dialing it next",
                           .fields = {{"leader_addr", "10.0.0.9:4242"}}}),
            1U);
  EXPECT_EQ(
      capture.count(
          {.message = "connecting to a manager",
           .fields = {{"endpoint", "the leader this cluster redirected us to, at 10.0.0.9:4242"}}}),
      1U);
}

// A report the manager never answered ends the session at the rpc timeout; its statuses wait in
// the queue and reach the manager in the next session, under that session's id.
TEST(AgentLoopTest, AReportThatTimedOutIsSentAgainAfterReRegistering) {
  logging::ScopedCapture capture;
  AgentLoop loop;
  {
    const std::lock_guard lock(loop.manager.mutex);
    loop.manager.report_silent = true;
  }
  core::TaskStatus running;
  running.state = core::TaskState::Running;
  // Both statuses are queued before the agent starts, so that they travel together in the first
  // report.
  loop.reporter->enqueue(id_n(1), running);
  loop.reporter->enqueue(id_n(2), running);
  loop.start(testing::agent_config({peer(1, 10)}));
  loop.advance_until([&] {
    // read() looks at the manager's reports while its server may be adding to them. The test must
    // see the first report arrive before it turns silence off, or that report could be answered
    // and nothing would time out.
    return loop.manager.read<std::size_t>(
               [](const testing::ScriptedManager& m) { return m.reports.size(); }) == 1;
  });
  {
    // Only the report already out stays unanswered.
    const std::lock_guard lock(loop.manager.mutex);
    loop.manager.report_silent = false;
  }
  // The clock has to pass both the rpc timeout of the first report and the back-off after the
  // ended session before a second one can arrive.
  loop.advance_until([&] {
    return loop.manager.read<std::size_t>(
               [](const testing::ScriptedManager& m) { return m.reports.size(); }) == 2;
  });
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "agent session ended",
                           .fields = {{"error",
                                       "dispatcher rpc UpdateTaskStatus failed: "
                                       "DEADLINE_EXCEEDED: timed out"}}}),
            1U);
  const auto reports = loop.manager.read<std::vector<pb::UpdateTaskStatusRequest>>(
      [](const testing::ScriptedManager& m) { return m.reports; });
  // Sorted because the order of updates within a report is not part of what is checked, only that
  // both tasks are in it.
  const auto tasks_of = [](const pb::UpdateTaskStatusRequest& report) {
    std::vector<std::string> ids;
    for (const auto& update : report.updates()) ids.push_back(update.task_id());
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<std::string> both{id_n(1).str(), id_n(2).str()};
  EXPECT_EQ(reports[0].session_id(), "session-1");
  EXPECT_EQ(tasks_of(reports[0]), both);
  EXPECT_EQ(reports[1].session_id(), "session-2");
  EXPECT_EQ(tasks_of(reports[1]), both);
  EXPECT_EQ(loop.manager.sessions(), 2U);
  // Neither status is left waiting, so putting the failed batch back did not queue a status twice.
  EXPECT_EQ(loop.reporter->size(), 0U);
}

// A node whose sessions end as soon as they are registered (its task db unreadable, the manager
// dropping the session at once) backs off as after a failed registration: a few registrations
// a minute, not one after every 100 ms, and each attempt's failure logged once.
TEST(AgentLoopTest, SessionsThatEndAtOnceKeepBackingOff) {
  logging::ScopedCapture capture;
  AgentLoop loop;
  // Two faults are combined: the records cannot be read, and the manager ends each session after
  // its first message. Registration itself succeeds, so the test catches a back-off that resets on
  // registration alone.
  loop.records->unreadable = true;
  {
    const std::lock_guard lock(loop.manager.mutex);
    loop.manager.session_answer = testing::ScriptedManager::SessionAnswer::EndsAfterFirst;
  }
  loop.start(testing::agent_config({peer(1, 10)}));
  const auto minute = loop.clock->now() + std::chrono::seconds(60);
  loop.advance_until([&] { return loop.clock->now() >= minute; });
  // The loop runs on: every figure comes from one copy of what was logged up to here.
  const std::vector<logging::CapturedEvent> events = capture.events();
  const std::size_t registrations =
      logging::count(events, {.message = "registered with a manager"});
  // Delays of half the bound (the fixed draw): 50, 150, 350, 750, 1550, 3150 ms, then 4 s.
  EXPECT_GE(registrations, 10U);
  // The first six delays add up to 6 s, which allows 7 registrations; one every 4 s in the
  // remaining 54 s adds 13, so about 20 are expected. The clock's 50 ms steps can run ahead of the
  // agent and lower the number, hence the wide lower limit. Restarting at 50 ms each time would
  // give over a thousand.
  EXPECT_LE(registrations, 22U);
  const std::size_t ended =
      logging::count(events, {.level = Level::warn, .message = "agent session ended"});
  // The last registered session may not have logged its end when the events were copied, so the
  // counts may differ by one, but no end is logged twice.
  EXPECT_GE(ended + 1, registrations);
  EXPECT_LE(ended, registrations);
  // The records are unreadable throughout, yet the error appears once for the whole run and not
  // once per registration.
  EXPECT_EQ(
      logging::count(events, {.level = Level::error,
                              .message = "cannot read the local task db; statuses will not be "
                                         "re-reported"}),
      1U);
  std::size_t loud = 0;  // warnings and errors of every kind
  std::string loud_texts;
  for (const auto& event : events) {
    // Levels compare by severity, so this skips everything quieter than a warning.
    if (event.level < Level::warn) continue;
    ++loud;
    loud_texts += event.target + ": " + event.message + "\n";
  }
  // The allowance is one warning per ended session plus the single task db error. The texts are
  // printed on failure to show which extra event broke it.
  EXPECT_LE(loud, ended + 1) << loud_texts;
  const auto delays = logging::matching(events, {.message = "backing off before re-registering"});
  ASSERT_GE(delays.size(), 7U);
  EXPECT_EQ(delays[0].field_text("delay_ms"), "50");
  // Index 6 is the first delay at the ceiling: half of 8000 ms. Indexes 0 to 5 belong to the
  // bounds from 100 to 6300 ms.
  EXPECT_EQ(delays[6].field_text("delay_ms"), "4000");
}

TEST(AgentLoopTest, CancellationEndsTheSessionCleanlyAndStopsWithoutBackingOff) {
  logging::ScopedCapture capture;
  AgentLoop loop;
  loop.start(testing::agent_config({}, "/state/dispatcher.sock"));
  // Plain wait_until leaves the clock alone: the first attempt is expected to succeed, so no delay
  // has to pass.
  wait_until([&] { return loop.state->borrow().session_id.has_value(); });
  EXPECT_EQ(loop.channels->dialled(), std::vector<std::string>{"local /state/dispatcher.sock"});
  loop.token.cancel();
  // Returns once the coroutine has finished, and rethrows if it failed, so the events and the
  // state read below are final.
  loop.running->get();
  const auto events = capture.matching({.target = std::string(kAgentTarget)});
  std::vector<std::string> tail;
  for (const auto& e : events) {
    // Trace events are dropped so that the last two messages can be checked by position.
    if (e.level >= Level::debug) tail.push_back(e.message);
  }
  ASSERT_GE(tail.size(), 2U);
  EXPECT_EQ(tail[tail.size() - 2], "agent session ended cleanly");
  EXPECT_EQ(tail.back(), "agent session loop stopped");
  EXPECT_EQ(capture.count({.message = "backing off before re-registering"}), 0U);
  EXPECT_FALSE(loop.state->borrow().session_id);
  // The sending side went away with the agent, so receivers can tell a stopped agent from one that
  // is between sessions.
  EXPECT_TRUE(loop.state->is_closed());
  for (const auto& e : events) {
    // This has to be an ASSERT: front() on an empty list is undefined.
    ASSERT_FALSE(e.spans.empty()) << e.message;
    EXPECT_EQ(e.spans.front(), "agent.session");
  }
}

TEST(RemovalAnswer, OnlyTheManagersExactRemovalAnswersCount) {
  using proto::StatusCode;
  // Built by the same class that words the refusal, so the test follows that wording instead of
  // repeating it.
  const std::string blacklisted = ca::AuthzError::blacklisted("node-1").message();
  const auto rpc = [](StatusCode code, std::string text) {
    return SessionError::rpc(kSessionMethod, proto::Status(code, std::move(text)));
  };
  // Two pairs count as removal: kNotFound with the fixed text, and kPermissionDenied with the
  // refusal that names this very node.
  EXPECT_TRUE(removal_answer(rpc(StatusCode::kNotFound, "this node was removed from the cluster"),
                             "node-1"));
  EXPECT_TRUE(removal_answer(rpc(StatusCode::kPermissionDenied, blacklisted), "node-1"));
  // The same texts under another code, another node's refusal, a near text, other refusals.
  EXPECT_FALSE(removal_answer(
      rpc(StatusCode::kUnavailable, "this node was removed from the cluster"), "node-1"));
  EXPECT_FALSE(removal_answer(rpc(StatusCode::kNotFound, blacklisted), "node-1"));
  EXPECT_FALSE(removal_answer(rpc(StatusCode::kPermissionDenied, blacklisted), "node-2"));
  // An agent that has no node id yet must not match a refusal meant for some node.
  EXPECT_FALSE(removal_answer(rpc(StatusCode::kPermissionDenied, blacklisted), ""));
  // The text is compared as a whole; a matching beginning is not enough.
  EXPECT_FALSE(removal_answer(
      rpc(StatusCode::kNotFound, "this node was removed from the cluster; or was it"), "node-1"));
  EXPECT_FALSE(
      removal_answer(rpc(StatusCode::kPermissionDenied,
                         ca::AuthzError::wrong_cluster("node-1", "other", "ours").message()),
                     "node-1"));
  EXPECT_FALSE(removal_answer(
      rpc(StatusCode::kNotFound,
          "node node-1 is not registered with this manager: open a Session before calling any "
          "other dispatcher rpc"),
      "node-1"));
  EXPECT_FALSE(removal_answer(rpc(StatusCode::kDeadlineExceeded, "timed out"), "node-1"));
  // Failures that carry no manager's answer.
  EXPECT_FALSE(removal_answer(SessionError::connect("manager x", blacklisted), "node-1"));
  EXPECT_FALSE(removal_answer(SessionError::stream_ended("session"), "node-1"));
  EXPECT_FALSE(removal_answer(SessionError::no_manager(), "node-1"));
}

// A refusal of this node's blacklisted certificate is published and ends the retries; the
// transient failure before it does not.
TEST(AgentLoopTest, ARemovedNodeIsPublishedAndNeverDialsAgain) {
  logging::ScopedCapture capture;
  AgentLoop loop;
  const std::string blacklisted = ca::AuthzError::blacklisted("node-1").message();
  {
    const std::lock_guard lock(loop.manager.mutex);
    // The first failure must be retried and the second must not, so exactly two dials show both
    // behaviours.
    loop.manager.session_failures = {
        proto::Status(proto::StatusCode::kUnavailable, "still electing"),
        proto::Status(proto::StatusCode::kPermissionDenied, blacklisted)};
  }
  loop.start(testing::agent_config({peer(1, 10)}));
  loop.advance_until([&] { return loop.state->borrow().removed.has_value(); });
  EXPECT_EQ(*loop.state->borrow().removed, blacklisted);
  EXPECT_EQ(loop.channels->dialled().size(), 2U);
  // Delays never exceed 8 s, so a loop that still retried would dial several more times within
  // this minute.
  const auto minute = loop.clock->now() + std::chrono::seconds(60);
  loop.advance_until([&] { return loop.clock->now() >= minute; });
  EXPECT_EQ(loop.channels->dialled().size(), 2U);
  // sessions() counts the Session calls that were refused, too.
  EXPECT_EQ(loop.manager.sessions(), 2U);
  loop.token.cancel();
  loop.running->get();
  EXPECT_EQ(capture.count({.message = "agent session loop stopped"}), 1U);
}

// The leader's end of an open session stream for a node object that is gone is the same answer.
TEST(AgentLoopTest, ASessionStreamEndedForARemovedNodeEndsTheRetries) {
  AgentLoop loop;
  loop.start(testing::agent_config({peer(1, 10)}));
  // The session must be open first, since the answer is to arrive on its stream and not as a reply
  // to a new registration.
  wait_until([&] { return loop.state->borrow().session_id.has_value(); });
  // An ASSERT, because without an ended stream the wait for `removed` below could not finish.
  ASSERT_TRUE(loop.manager.fail_session(
      proto::Status(proto::StatusCode::kNotFound, "this node was removed from the cluster")));
  loop.advance_until([&] { return loop.state->borrow().removed.has_value(); });
  const auto minute = loop.clock->now() + std::chrono::seconds(60);
  loop.advance_until([&] { return loop.clock->now() >= minute; });
  // Still the one session from the start: nothing was registered again during the minute.
  EXPECT_EQ(loop.manager.sessions(), 1U);
  // The session id is withdrawn although `removed` stays published.
  EXPECT_FALSE(loop.state->borrow().session_id);
}

}  // namespace
}  // namespace vorn::dispatcher
