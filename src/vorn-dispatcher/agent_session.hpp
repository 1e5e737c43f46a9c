// One agent session: the registration with the dispatcher, the re-report of every persisted
// status, then four activities side by side on the same channel (heartbeats, the watch of the
// session stream and of the node description, the assignment stream, the status flusher),
// raced with the agent's cancellation. The first activity to fail ends the session with its
// error; cancellation ends it with success.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <variant>

#include "vorn-base/async/race.hpp"
#include "vorn-dispatcher/agent.hpp"
#include "vorn-dispatcher/messages.hpp"
#include "vorn-dispatcher/sequence.hpp"
#include "vorn-proto/dispatcher.hpp"

namespace vorn::dispatcher {

// A session the manager accepted: its client, its stream (the first message read), its id and
// the description it was registered with.
struct RegisteredSession {
  proto::v1::DispatcherClient client;
  proto::ClientStream<pb::SessionMessage> stream;
  std::string session_id;
  core::NodeDescription description;
};

// Registers, publishes the first message and re-reports the task records.
boost::asio::awaitable<tl::expected<RegisteredSession, SessionError>> register_session(
    const AgentCore& agent, std::shared_ptr<grpc::Channel> channel);

using FirstEnd = std::shared_ptr<std::optional<SessionError>>;

// The activities; each only ever ends with the error that ends the session. `over` is
// cancelled as soon as the session ends: an activity looks at it after every wait, since a
// cancellation that reaches it while it is being resumed from a finished wait would otherwise
// go unnoticed and leave it waiting on its next call, and the session's end waiting for it.
// The heartbeats reset the back-off once the session has been up for one heartbeat period.
boost::asio::awaitable<SessionError> heartbeat_activity(const AgentCore& agent,
                                                        proto::v1::DispatcherClient client,
                                                        std::string session_id, Backoff& backoff,
                                                        CancellationToken over);
boost::asio::awaitable<SessionError> session_watch_activity(
    const AgentCore& agent, proto::ClientStream<pb::SessionMessage> stream, std::string session_id,
    core::NodeDescription registered, CancellationToken over, FirstEnd first);
boost::asio::awaitable<SessionError> status_activity(const AgentCore& agent,
                                                     proto::v1::DispatcherClient client,
                                                     std::string session_id,
                                                     CancellationToken over);

// What an activity answers when it noticed the session's end (the race has a winner already,
// so this is never what the session reports).
SessionError session_over();

// Runs `activity`, then marks the session over; the first activity to end keeps its error in
// `first` (the others then end with session_over()).
boost::asio::awaitable<SessionError> ending_session(CancellationToken over, FirstEnd first,
                                                    boost::asio::awaitable<SessionError> activity);

// One opened assignment stream: applies its messages until it fails or breaks the chain.
// Nothing: the chain broke (one WARN) and the stream must be opened again.
template <AssignmentSink S>
boost::asio::awaitable<std::optional<SessionError>> follow_assignments(
    const AgentCore& agent, S& sink, proto::ClientStream<pb::AssignmentsMessage>& stream,
    AssignmentApplier& applier, const CancellationToken& over) {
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

template <AssignmentSink S>
boost::asio::awaitable<SessionError> assignment_activity(const AgentCore& agent, S& sink,
                                                         proto::v1::DispatcherClient client,
                                                         std::string session_id,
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

template <AssignmentSink S>
boost::asio::awaitable<SessionResult> run_session(const AgentCore& agent, S& sink,
                                                  std::shared_ptr<grpc::Channel> channel,
                                                  Backoff& backoff, const CancellationToken& token,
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
