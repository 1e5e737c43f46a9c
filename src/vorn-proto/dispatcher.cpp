/*
 * Binds the Dispatcher operations to their RPC names for the server and starts the same RPCs for
 * the client. Each name stands once in the method table and once in a client call, and the two
 * spellings must agree for a call to reach its handler. Unary calls go through the shared `unary`
 * helper, while streams pass their own channel copy and path to call_server_streaming.
 */
#include "vorn-proto/dispatcher.hpp"

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-proto/grpc_log.hpp"
#include "vorn-proto/server_adapters.hpp"

namespace vorn::proto::v1 {
void refuse_status_update(UpdateTaskStatusResponse& response, const std::string& task_id,
                          const std::string& reason) {
  VORN_WARN(kDispatcherLogTarget)
      .field("task_id", task_id)
      .field("error", reason)
      .message("refusing a task status update the manager cannot read; the agent drops it");
  // The new entry belongs to `response`. Each call appends one, so refusing the same task twice
  // lists it twice.
  auto* refusal = response.add_refused();
  refusal->set_task_id(task_id);
  refusal->set_reason(reason);
}

std::vector<detail::Method> DispatcherServer::methods() const {
  return {
      detail::server_streaming_method("Session", implementation_, &Dispatcher::session),
      detail::unary_method("Heartbeat", implementation_, &Dispatcher::heartbeat),
      detail::unary_method("UpdateTaskStatus", implementation_, &Dispatcher::update_task_status),
      detail::server_streaming_method("Assignments", implementation_, &Dispatcher::assignments),
  };
}

// As a coroutine this runs nothing until it is awaited, so the client and `request` must still
// exist then.
boost::asio::awaitable<Result<ClientStream<SessionMessage>>> DispatcherClient::session(
    const SessionRequest& request, CallOptions options) {
  auto channel = channel_;
  auto method_path = path("Session");
  co_return co_await call_server_streaming<SessionMessage>(
      std::move(channel), std::move(method_path), request, limits_, std::move(options));
}

boost::asio::awaitable<Result<OpenedSession>> DispatcherClient::open_session(
    const SessionRequest& request, std::chrono::milliseconds rpc_timeout) {
  CallOptions options = CallOptions::with_timer(rpc_timeout);
  auto stream = co_await session(request, std::move(options));
  if (!stream) co_return tl::unexpected(std::move(stream.error()));
  // The result is an optional around a Result: no value is a clean end, an error is a failed
  // stream, anything else a message. The checks below keep this order because each dereferences
  // what the one before proved present.
  auto first = co_await stream->next();
  if (!first) co_return OpenedSession{std::move(*stream), std::nullopt};
  if (!*first) co_return tl::unexpected(std::move(first->error()));
  if ((*first)->session_id().empty()) {
    // The caller gets only the error and no stream to end, so the open call is cancelled here.
    stream->cancel();
    co_return failure(StatusCode::kInternal, "the manager issued an empty session id");
  }
  co_return OpenedSession{std::move(*stream), std::move(**first)};
}

boost::asio::awaitable<Result<Response<HeartbeatResponse>>> DispatcherClient::heartbeat(
    const HeartbeatRequest& request, CallOptions options) {
  return unary<HeartbeatResponse>("Heartbeat", request, std::move(options));
}

boost::asio::awaitable<Result<Response<UpdateTaskStatusResponse>>>
DispatcherClient::update_task_status(const UpdateTaskStatusRequest& request, CallOptions options) {
  return unary<UpdateTaskStatusResponse>("UpdateTaskStatus", request, std::move(options));
}

boost::asio::awaitable<Result<ClientStream<AssignmentsMessage>>> DispatcherClient::assignments(
    const AssignmentsRequest& request, CallOptions options) {
  auto channel = channel_;
  auto method_path = path("Assignments");
  // A node's snapshot may pass the 4 MiB of every other message.
  ClientLimits limits = limits_;
  // Raised on a copy, so `limits_` stays as it is for other calls. A decoding limit already above
  // kMaxAssignmentsMessageSize is kept.
  limits.max_decoding = std::max(limits.decoding(), kMaxAssignmentsMessageSize);
  co_return co_await call_server_streaming<AssignmentsMessage>(
      std::move(channel), std::move(method_path), request, limits, std::move(options));
}

}  // namespace vorn::proto::v1
