// One agent session: the registration with the dispatcher, the re-report of every persisted
// status, then four activities side by side on the same channel (heartbeats, the watch of the
// session stream and of the node description, the assignment stream, the status flusher),
// raced with the agent's cancellation. The first activity to fail ends the session with its
// error; cancellation ends it with success.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "vorn-dispatcher/agent/agent.hpp"
#include "vorn-dispatcher/messages.hpp"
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
boost::asio::awaitable<std::optional<SessionError>> follow_assignments(
    const AgentCore& agent, AssignmentSink& sink,
    proto::ClientStream<pb::AssignmentsMessage>& stream, AssignmentApplier& applier,
    const CancellationToken& over);

// Opens the assignment stream and follows it, opening it again after every break of the chain.
boost::asio::awaitable<SessionError> assignment_activity(
    const AgentCore& agent, AssignmentSink& sink, proto::v1::DispatcherClient client,
    std::string session_id, AssignmentApplier& applier, CancellationToken over);

}  // namespace vorn::dispatcher
