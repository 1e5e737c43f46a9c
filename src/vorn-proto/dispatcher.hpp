// The service vorn.internal.v1.Dispatcher: the session every node's agent holds with the
// leader's dispatcher (registration, heartbeats, task status reports, assignment streams).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn-proto/client.hpp"
#include "vorn-proto/proto/dispatcher.pb.h"
#include "vorn-proto/server.hpp"

namespace vorn::proto::v1 {

using ::vorn::internal::v1::Assignment;
using ::vorn::internal::v1::AssignmentChange;
using ::vorn::internal::v1::AssignmentsMessage;
using ::vorn::internal::v1::AssignmentsRequest;
using ::vorn::internal::v1::Config;
using ::vorn::internal::v1::HeartbeatRequest;
using ::vorn::internal::v1::HeartbeatResponse;
using ::vorn::internal::v1::NetworkAssignment;
using ::vorn::internal::v1::Node;
using ::vorn::internal::v1::Secret;
using ::vorn::internal::v1::SessionMessage;
using ::vorn::internal::v1::SessionRequest;
using ::vorn::internal::v1::Task;
using ::vorn::internal::v1::TaskStatusRefusal;
using ::vorn::internal::v1::TaskStatusUpdate;
using ::vorn::internal::v1::UpdateTaskStatusRequest;
using ::vorn::internal::v1::UpdateTaskStatusResponse;
using ::vorn::internal::v1::WeightedPeer;

// The agent's RPC timeout as the daemon builds it: it bounds opening Session and every
// Heartbeat and UpdateTaskStatus call, as a local timer.
inline constexpr std::chrono::seconds kDispatcherRpcTimeout{5};

// The operations of the Dispatcher service (implemented by the manager's dispatcher and by the
// deferred stand-in that the cluster listener serves until the dispatcher exists). The streams
// both implementations answer are the receiving ends of 16-item queues (make_reply_queue).
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual boost::asio::awaitable<StreamReply<SessionMessage>> session(
      Request<SessionRequest> request) = 0;
  virtual boost::asio::awaitable<Reply<HeartbeatResponse>> heartbeat(
      Request<HeartbeatRequest> request) = 0;
  // Applies the readable updates and lists the refused ones in the reply; a call fails as a
  // whole only for reasons that concern the whole call (an unknown session, not the leader).
  virtual boost::asio::awaitable<Reply<UpdateTaskStatusResponse>> update_task_status(
      Request<UpdateTaskStatusRequest> request) = 0;
  virtual boost::asio::awaitable<StreamReply<AssignmentsMessage>> assignments(
      Request<AssignmentsRequest> request) = 0;
};

// Refuses one update of an UpdateTaskStatus call: lists it in `response` (the agent drops it
// instead of reporting it again) and logs it at WARN with the task id and the reason. The other
// updates of the call are applied as usual.
void refuse_status_update(UpdateTaskStatusResponse& response, const std::string& task_id,
                          const std::string& reason);

class DispatcherServer final : public GeneratedServer<DispatcherServer, Dispatcher> {
 public:
  static constexpr std::string_view kServiceName = "vorn.internal.v1.Dispatcher";
  using GeneratedServer::GeneratedServer;
  std::string_view service_name() const override { return kServiceName; }
  std::vector<detail::Method> methods() const override;
};

// A Session stream whose first message has been read.
struct OpenedSession {
  ClientStream<SessionMessage> stream;
  // The first message; absent when the stream ended cleanly before sending one.
  std::optional<SessionMessage> first;
};

// The agent's client of the Dispatcher service; both limits at 4 MiB, no compression. One is
// built per connection attempt; copies share the channel.
class DispatcherClient : public ServiceClient<DispatcherClient> {
 public:
  explicit DispatcherClient(std::shared_ptr<grpc::Channel> channel)
      : ServiceClient(std::move(channel), DispatcherServer::kServiceName,
                      ClientLimits::both_4mib()) {}

  // Opens the Session stream; the timer runs until the reply headers arrive, and its expiry
  // ends the call with DEADLINE_EXCEEDED "timed out".
  boost::asio::awaitable<Result<ClientStream<SessionMessage>>> session(
      const SessionRequest& request,
      CallOptions options = CallOptions::with_timer(kDispatcherRpcTimeout));
  // Opens Session under `rpc_timeout` and reads its first message with no deadline. A first
  // message with an empty session id fails with INTERNAL "the manager issued an empty session
  // id"; a status item fails with that status.
  boost::asio::awaitable<Result<OpenedSession>> open_session(
      const SessionRequest& request, std::chrono::milliseconds rpc_timeout = kDispatcherRpcTimeout);
  boost::asio::awaitable<Result<Response<HeartbeatResponse>>> heartbeat(
      const HeartbeatRequest& request,
      CallOptions options = CallOptions::with_timer(kDispatcherRpcTimeout));
  boost::asio::awaitable<Result<Response<UpdateTaskStatusResponse>>> update_task_status(
      const UpdateTaskStatusRequest& request,
      CallOptions options = CallOptions::with_timer(kDispatcherRpcTimeout));
  // Opens the Assignments stream, with no deadline.
  boost::asio::awaitable<Result<ClientStream<AssignmentsMessage>>> assignments(
      const AssignmentsRequest& request, CallOptions options = {});
};

}  // namespace vorn::proto::v1
