// The service vorn.internal.v1.Control: joining and leaving the consensus group, forwarded
// writes and the cluster view.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "vorn-proto/client.hpp"
#include "vorn-proto/proto/control.pb.h"
#include "vorn-proto/server.hpp"

namespace vorn::proto::v1 {

using ::vorn::internal::v1::ClusterInfoRequest;
using ::vorn::internal::v1::ClusterInfoResponse;
using ::vorn::internal::v1::ForwardedIdentity;
using ::vorn::internal::v1::JoinRaftRequest;
using ::vorn::internal::v1::JoinRaftResponse;
using ::vorn::internal::v1::LeaveRaftRequest;
using ::vorn::internal::v1::LeaveRaftResponse;
using ::vorn::internal::v1::Meta;
using ::vorn::internal::v1::Object;
using ::vorn::internal::v1::ProposeActionsRequest;
using ::vorn::internal::v1::ProposeActionsResponse;
using ::vorn::internal::v1::RaftMember;
using ::vorn::internal::v1::Version;

// JoinRaft runs under a local 60-second timer; no retry when it fires.
inline constexpr std::chrono::seconds kJoinRaftTimer{60};
// LeaveRaft and ProposeActions send their deadline as the request's gRPC timeout.
inline constexpr std::chrono::seconds kLeaveRaftTimeout{40};
inline constexpr std::chrono::seconds kProposeActionsTimeout{30};

// The operations of the Control service (implemented by the cluster's ControlService).
class Control {
 public:
  virtual ~Control() = default;
  virtual boost::asio::awaitable<Reply<JoinRaftResponse>> join_raft(
      Request<JoinRaftRequest> request) = 0;
  virtual boost::asio::awaitable<Reply<LeaveRaftResponse>> leave_raft(
      Request<LeaveRaftRequest> request) = 0;
  virtual boost::asio::awaitable<Reply<ProposeActionsResponse>> propose_actions(
      Request<ProposeActionsRequest> request) = 0;
  virtual boost::asio::awaitable<Reply<ClusterInfoResponse>> cluster_info(
      Request<ClusterInfoRequest> request) = 0;
};

class ControlServer final : public GeneratedServer<ControlServer, Control> {
 public:
  static constexpr std::string_view kServiceName = "vorn.internal.v1.Control";
  using GeneratedServer::GeneratedServer;
  std::string_view service_name() const override { return kServiceName; }
  std::vector<detail::Method> methods() const override;
};

// The client of the Control service; both limits at 4 MiB. Each call's default options are the
// deadline its caller uses.
class ControlClient : public ServiceClient<ControlClient> {
 public:
  explicit ControlClient(std::shared_ptr<grpc::Channel> channel)
      : ServiceClient(std::move(channel), ControlServer::kServiceName, ClientLimits::both_4mib()) {}

  boost::asio::awaitable<Result<Response<JoinRaftResponse>>> join_raft(
      const JoinRaftRequest& request,
      CallOptions options = CallOptions::with_timer(kJoinRaftTimer));
  boost::asio::awaitable<Result<Response<LeaveRaftResponse>>> leave_raft(
      const LeaveRaftRequest& request,
      CallOptions options = CallOptions::with_timeout(kLeaveRaftTimeout));
  boost::asio::awaitable<Result<Response<ProposeActionsResponse>>> propose_actions(
      const ProposeActionsRequest& request,
      CallOptions options = CallOptions::with_timeout(kProposeActionsTimeout));
  boost::asio::awaitable<Result<Response<ClusterInfoResponse>>> cluster_info(
      const ClusterInfoRequest& request, CallOptions options = {});
};

}  // namespace vorn::proto::v1
