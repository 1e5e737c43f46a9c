#include "vorn-dispatcher/agent/agent_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/race.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/sequence.hpp"
#include "vorn-proto/client.hpp"
#include "vorn-proto/status.hpp"

namespace vorn::dispatcher {

namespace asio = boost::asio;
using proto::StatusCode;
using proto::v1::DispatcherClient;

namespace {

proto::Status agent_timed_out() {
  return proto::Status(StatusCode::kDeadlineExceeded, std::string(proto::kTimedOut));
}

// Runs `call` under the agent's rpc timeout, measured on the agent's clock: when the timeout
// comes first the call is cancelled (the manager sees its call cancelled) and answers
// DEADLINE_EXCEEDED "timed out". A manager that accepted the connection and never answers would
// otherwise hold the session forever, the node never marked down on its side nor re-registered.
template <typename T>
asio::awaitable<proto::Result<T>> within_rpc_timeout(const AgentCore& agent,
                                                     asio::awaitable<proto::Result<T>> call) {
  auto deadline = agent.clock()->sleep(agent.config().rpc_timeout);
  auto outcome = co_await race(std::move(call), std::move(deadline));
  if (outcome.index() == 1) co_return tl::unexpected(agent_timed_out());
  co_return std::move(std::get<0>(outcome));
}

// Opens Session and reads its first message; an absent first message is the stream's end.
asio::awaitable<proto::Result<proto::v1::OpenedSession>> open_and_read_first(
    DispatcherClient client, pb::SessionRequest request) {
  auto call = client.session(request, proto::CallOptions::none());
  auto stream = co_await std::move(call);
  if (!stream) co_return tl::unexpected(std::move(stream.error()));
  auto first = co_await stream->next();
  if (!first) co_return proto::v1::OpenedSession{std::move(*stream), std::nullopt};
  if (!*first) co_return tl::unexpected(std::move(first->error()));
  co_return proto::v1::OpenedSession{std::move(*stream), std::move(**first)};
}

// The open and the first message, both within the rpc timeout.
asio::awaitable<proto::Result<proto::v1::OpenedSession>> open_agent_session(
    const AgentCore& agent, DispatcherClient client, pb::SessionRequest request) {
  auto open = open_and_read_first(std::move(client), std::move(request));
  co_return co_await within_rpc_timeout(agent, std::move(open));
}

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

asio::awaitable<void> re_report(const AgentCore& agent) {
  std::vector<StatusEntry> records;
  try {
    records = co_await agent.task_db()->list();
  } catch (const Error& e) {
    if (agent.task_db_read_failed(true)) {
      VORN_ERROR(kAgentTarget)
          .in(agent.span())
          .field("error", e.message())
          .message("cannot read the local task db; statuses will not be re-reported");
    } else {
      VORN_DEBUG(kAgentTarget)
          .in(agent.span())
          .field("error", e.message())
          .message("the local task db is still unreadable; statuses are not re-reported");
    }
    co_return;
  }
  agent.task_db_read_failed(false);
  for (auto& [task_id, status] : records) agent.reporter()->enqueue(task_id, std::move(status));
  if (!records.empty()) {
    VORN_INFO(kAgentTarget)
        .in(agent.span())
        .field("tasks", records.size())
        .message("re-reporting every persisted task status to the new manager");
  }
}

// The encoded size an update adds to its request: the field's tag, its length and its bytes.
std::size_t agent_update_field_size(std::size_t bytes) {
  std::size_t length = 1;
  for (std::size_t rest = bytes >> 7; rest != 0; rest >>= 7) ++length;
  return 1 + length + bytes;
}

// One report: the request (cut before it would pass the message limit), and the statuses it
// stands for (those that did not encode included).
struct StatusReport {
  pb::UpdateTaskStatusRequest request;
  std::vector<StatusEntry> taken;
};

StatusReport build_report(const AgentCore& agent, const std::string& session_id,
                          std::vector<StatusEntry> batch) {
  StatusReport report;
  report.request.set_session_id(session_id);
  std::size_t size = report.request.ByteSizeLong();
  std::size_t next = 0;
  for (; next < batch.size(); ++next) {
    const auto& [task_id, status] = batch[next];
    auto encoded = encode_status(task_id, status);
    if (!encoded) {
      VORN_ERROR(kAgentTarget)
          .in(agent.span())
          .field("task_id", task_id.str())
          .field("error", encoded.error().message())
          .message("cannot encode a status");
      report.taken.push_back(std::move(batch[next]));
      continue;
    }
    const std::size_t field = agent_update_field_size(encoded->ByteSizeLong());
    if (size + field > proto::kMaxMessageSize) {
      if (report.request.updates_size() > 0) break;
      // Alone it passes the limit: the manager could never take it, so it is not sent.
      VORN_ERROR(kAgentTarget)
          .in(agent.span())
          .field("task_id", task_id.str())
          .field("error", "the encoded status alone passes the 4 MiB message limit")
          .message("cannot encode a status");
      continue;
    }
    size += field;
    *report.request.add_updates() = std::move(*encoded);
    report.taken.push_back(std::move(batch[next]));
  }
  if (next < batch.size()) {
    // What did not fit stays queued and goes in the next report, at once.
    agent.reporter()->requeue(std::vector<StatusEntry>(
        std::make_move_iterator(batch.begin() + next), std::make_move_iterator(batch.end())));
  }
  return report;
}

// Sends one report; an error when it ends the session.
asio::awaitable<std::optional<SessionError>> send_report(const AgentCore& agent,
                                                         DispatcherClient& client,
                                                         StatusReport report) {
  auto call = client.update_task_status(report.request, proto::CallOptions::none());
  auto answer = co_await within_rpc_timeout(agent, std::move(call));
  if (!answer) {
    if (answer.error().code == StatusCode::kNotFound) {
      VORN_DEBUG(kAgentTarget)
          .in(agent.span())
          .field("updates", report.taken.size())
          .message("the manager does not know these tasks");
      co_return std::nullopt;
    }
    agent.reporter()->requeue(std::move(report.taken));
    co_return SessionError::rpc(kUpdateTaskStatusMethod, std::move(answer.error()));
  }
  for (const auto& refusal : answer->message.refused()) {
    VORN_WARN(kAgentTarget)
        .in(agent.span())
        .field("task_id", refusal.task_id())
        .field("reason", refusal.reason())
        .message("the manager refused a task status; it is not sent again");
  }
  VORN_DEBUG(kAgentTarget)
      .in(agent.span())
      .field("updates", report.taken.size())
      .message("task statuses delivered");
  co_return std::nullopt;
}

// The session stream: every message of this session is absorbed; another session's id ends it.
asio::awaitable<SessionError> follow_session_stream(const AgentCore& agent,
                                                    proto::ClientStream<pb::SessionMessage> stream,
                                                    std::string session_id,
                                                    CancellationToken over) {
  const CancelRegistration stop_reading = over.on_cancel([&stream] { stream.cancel(); });
  for (;;) {
    if (over.is_cancelled()) co_return session_over();
    auto item = co_await stream.next();
    if (over.is_cancelled()) co_return session_over();
    if (!item) co_return SessionError::stream_ended("session");
    if (!*item) co_return SessionError::rpc(kSessionMethod, std::move(item->error()));
    const pb::SessionMessage& message = **item;
    if (message.session_id() != session_id) {
      co_return SessionError::superseded(message.session_id(), session_id);
    }
    agent.absorb(session_id, message);
  }
}

// The description check: a periodic tick, the first at once; ticks missed while busy are
// skipped, not fired in a burst.
asio::awaitable<SessionError> watch_description(const AgentCore& agent,
                                                core::NodeDescription registered,
                                                CancellationToken over) {
  Interval ticks(agent.clock(), agent.config().describe_interval);
  for (;;) {
    co_await ticks.tick();
    if (over.is_cancelled()) co_return session_over();
    if (agent.describer().describe() != registered) co_return SessionError::description_changed();
  }
}

}  // namespace

SessionError session_over() { return SessionError::stream_ended("session"); }

asio::awaitable<SessionError> ending_session(CancellationToken over, FirstEnd first,
                                             asio::awaitable<SessionError> activity) {
  SessionError ended = co_await std::move(activity);
  // One strand runs every activity of a session, so the first to get here is the first to end.
  if (!over.is_cancelled()) {
    *first = ended;
    over.cancel();
  }
  co_return ended;
}

asio::awaitable<tl::expected<RegisteredSession, SessionError>> register_session(
    const AgentCore& agent, std::shared_ptr<grpc::Channel> channel) {
  core::NodeDescription description = agent.describer().describe();
  auto encoded = encode_description(description);
  if (!encoded) co_return tl::unexpected(SessionError::codec(encoded.error()));
  pb::SessionRequest request;
  request.set_description(std::move(*encoded));
  DispatcherClient client(std::move(channel));
  // The deadline also covers the first message: without it a manager that accepts the call
  // and never answers would hold the node unregistered, with no heartbeat to notice.
  auto open = open_agent_session(agent, client, std::move(request));
  auto opened = co_await std::move(open);
  if (!opened) co_return tl::unexpected(SessionError::rpc(kSessionMethod, opened.error()));
  if (!opened->first) co_return tl::unexpected(SessionError::stream_ended("session"));
  const pb::SessionMessage& first = *opened->first;
  if (first.session_id().empty()) {
    opened->stream.cancel();
    co_return tl::unexpected(SessionError::rpc(
        kSessionMethod,
        proto::Status(StatusCode::kInternal, "the manager issued an empty session id")));
  }
  std::string session_id = first.session_id();
  VORN_INFO(kAgentTarget)
      .in(agent.span())
      .field("session_id", session_id)
      .field("data_addr", description.data_addr.value_or("<none>"))
      .message("registered with a manager");
  agent.absorb(session_id, first);
  co_await re_report(agent);
  co_return RegisteredSession{std::move(client), std::move(opened->stream), std::move(session_id),
                              std::move(description)};
}

asio::awaitable<SessionError> heartbeat_activity(const AgentCore& agent, DispatcherClient client,
                                                 std::string session_id, Backoff& backoff,
                                                 CancellationToken over) {
  pb::HeartbeatRequest request;
  request.set_session_id(session_id);
  bool settled = false;
  for (;;) {
    auto call = client.heartbeat(request, proto::CallOptions::none());
    auto answer = co_await within_rpc_timeout(agent, std::move(call));
    if (over.is_cancelled()) co_return session_over();
    if (!answer) co_return SessionError::rpc(kHeartbeatMethod, std::move(answer.error()));
    const auto& reply = answer->message;
    auto period = duration_from_proto(reply.has_period() ? &reply.period() : nullptr);
    if (!period) co_return SessionError::codec(period.error());
    VORN_TRACE(kAgentTarget)
        .in(agent.span())
        .field("period_ms", whole_ms(*period))
        .message("heartbeat accepted");
    co_await agent.clock()->sleep(std::chrono::duration_cast<Clock::duration>(*period));
    if (over.is_cancelled()) co_return session_over();
    if (!settled) {
      // Up for a whole heartbeat period: the next failure starts its back-off afresh. A session
      // that fails sooner (a manager that drops it at once, a node that cannot apply its
      // assignment) keeps growing the back-off instead of re-registering at once, forever.
      settled = true;
      backoff.reset();
    }
  }
}

asio::awaitable<SessionError> session_watch_activity(const AgentCore& agent,
                                                     proto::ClientStream<pb::SessionMessage> stream,
                                                     std::string session_id,
                                                     core::NodeDescription registered,
                                                     CancellationToken over, FirstEnd first) {
  // Two loops rather than one select: reading the stream must never be cancelled by a tick,
  // since cancelling a read ends the call.
  auto messages = ending_session(
      over, first, follow_session_stream(agent, std::move(stream), std::move(session_id), over));
  auto checks = ending_session(over, first, watch_description(agent, std::move(registered), over));
  auto ended = co_await race(std::move(messages), std::move(checks));
  co_return std::visit([](SessionError& error) { return std::move(error); }, ended);
}

namespace {

// The wait before a report: the report delay, cut short by the flush signal. With nothing queued
// no timer runs: the wait sleeps until a status is queued, then waits out the delay it would have
// been in had it woken after every delay since it began.
asio::awaitable<void> wait_for_report(const AgentCore& agent) {
  SessionReporter& reporter = *agent.reporter();
  Notify& signal = reporter.flush_signal();
  Notify& queued = reporter.queued_signal();
  const Clock::duration delay = agent.config().report_delay;
  Clock::time_point end = agent.clock()->now() + delay;
  // A permit left by a status already taken is dropped first; a status queued after this still
  // leaves one, and one queued before is seen in the queue.
  queued.try_take();
  if (reporter.size() == 0) {
    const Clock::time_point began = end - delay;
    auto woken = signal.ready();
    auto first = queued.ready();
    co_await race(std::move(woken), std::move(first));
    if (signal.try_take()) co_return;
    end = period_end_after(began, delay, agent.clock()->now());
  }
  auto woken = signal.notified();
  auto rest = agent.clock()->sleep_until(end);
  co_await race(std::move(woken), std::move(rest));
}

}  // namespace

asio::awaitable<SessionError> status_activity(const AgentCore& agent, DispatcherClient client,
                                              std::string session_id, CancellationToken over) {
  Notify& signal = agent.reporter()->flush_signal();
  for (;;) {
    if (!signal.try_take()) co_await wait_for_report(agent);
    for (;;) {
      // A batch taken after the session ended would be lost with the activity.
      if (over.is_cancelled()) co_return session_over();
      std::vector<StatusEntry> batch = agent.reporter()->take(agent.config().report_batch);
      if (batch.empty()) break;
      const std::size_t taken = batch.size();
      StatusReport report = build_report(agent, session_id, std::move(batch));
      // A report cut short by the message limit left statuses queued: they go at once too.
      const bool more = taken >= agent.config().report_batch || report.taken.size() < taken;
      auto failed = co_await send_report(agent, client, std::move(report));
      if (failed) co_return std::move(*failed);
      if (over.is_cancelled()) co_return session_over();
      if (!more) break;
    }
  }
}

asio::awaitable<std::optional<SessionError>> follow_assignments(
    const AgentCore& agent, AssignmentSink& sink,
    proto::ClientStream<pb::AssignmentsMessage>& stream, AssignmentApplier& applier,
    const CancellationToken& over) {
  SequenceTracker tracker;
  const CancelRegistration stop_reading = over.on_cancel([&stream] { stream.cancel(); });
  for (;;) {
    if (over.is_cancelled()) co_return session_over();
    auto item = co_await stream.next();
    if (over.is_cancelled()) co_return session_over();
    if (!item) co_return SessionError::stream_ended("assignments");
    if (!*item) co_return SessionError::rpc(kAssignmentsMethod, std::move(item->error()));
    const pb::AssignmentsMessage& message = **item;
    auto decoded = decode_message(message);
    if (!decoded) co_return SessionError::codec(decoded.error());
    auto accepted =
        tracker.accept(decoded->incremental, message.applies_to(), message.results_in());
    if (!accepted) {
      VORN_WARN(kAgentTarget)
          .in(agent.span())
          .field("gap", accepted.error().message())
          .message("re-opening the assignment stream");
      co_return std::nullopt;
    }
    VORN_DEBUG(kAgentTarget)
        .in(agent.span())
        .field("kind", decoded->incremental ? "Incremental" : "Complete")
        .field("changes", decoded->changes.size())
        .field("results_in", message.results_in())
        .message("applying assignments");
    ApplyResult applied;
    if (decoded->incremental) {
      applied = co_await applier.apply_diff(sink, std::move(decoded->changes));
    } else {
      applied = co_await applier.apply_snapshot(sink, std::move(decoded->changes));
    }
    if (!applied) co_return SessionError::apply(applied.error());
  }
}

asio::awaitable<SessionError> assignment_activity(const AgentCore& agent, AssignmentSink& sink,
                                                  DispatcherClient client, std::string session_id,
                                                  AssignmentApplier& applier,
                                                  CancellationToken over) {
  pb::AssignmentsRequest request;
  request.set_session_id(session_id);
  for (;;) {
    auto call = client.assignments(request, proto::CallOptions::none());
    auto opened = co_await std::move(call);
    if (over.is_cancelled()) co_return session_over();
    if (!opened) co_return SessionError::rpc(kAssignmentsMethod, std::move(opened.error()));
    auto follow = follow_assignments(agent, sink, *opened, applier, over);
    auto ended = co_await std::move(follow);
    if (ended) co_return std::move(*ended);
    opened->cancel();
  }
}

asio::awaitable<SessionResult> run_session(const AgentCore& agent, AssignmentSink& sink,
                                           std::shared_ptr<grpc::Channel> channel, Backoff& backoff,
                                           const CancellationToken& token,
                                           AssignmentApplier& applier) {
  auto registered = co_await register_session(agent, std::move(channel));
  if (!registered) co_return tl::unexpected(std::move(registered.error()));
  RegisteredSession& session = *registered;
  const CancellationToken over = token.child();
  const FirstEnd first = std::make_shared<std::optional<SessionError>>();
  auto cancelled = token.cancelled();
  auto heartbeats = ending_session(
      over, first, heartbeat_activity(agent, session.client, session.session_id, backoff, over));
  auto watch =
      ending_session(over, first,
                     session_watch_activity(agent, std::move(session.stream), session.session_id,
                                            session.description, over, first));
  auto assignments = ending_session(
      over, first,
      assignment_activity(agent, sink, session.client, session.session_id, applier, over));
  auto statuses =
      ending_session(over, first, status_activity(agent, session.client, session.session_id, over));
  auto ended = co_await race(std::move(cancelled), std::move(heartbeats), std::move(watch),
                             std::move(assignments), std::move(statuses));
  over.cancel();
  // The agent's cancellation also ends every activity (through `over`); whichever branch won,
  // the session ended because of it.
  if (ended.index() == 0 || token.is_cancelled()) co_return SessionResult{};
  if (*first) co_return tl::unexpected(std::move(**first));
  co_return std::visit(
      [](auto& outcome) -> SessionResult {
        if constexpr (std::is_same_v<std::decay_t<decltype(outcome)>, std::monostate>) {
          return SessionResult{};
        } else {
          return tl::unexpected(std::move(outcome));
        }
      },
      ended);
}

}  // namespace vorn::dispatcher
