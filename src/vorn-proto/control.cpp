#include "vorn-proto/control.hpp"

#include <fmt/format.h>

#include "vorn-proto/server_adapters.hpp"

namespace vorn::proto::v1 {
namespace {

std::string path(std::string_view method) {
  return fmt::format("/{}/{}", ControlServer::kServiceName, method);
}

}  // namespace

std::vector<detail::Method> ControlServer::methods() const {
  return {
      detail::unary_method("JoinRaft", implementation_, &Control::join_raft),
      detail::unary_method("LeaveRaft", implementation_, &Control::leave_raft),
      detail::unary_method("ProposeActions", implementation_, &Control::propose_actions),
      detail::unary_method("ClusterInfo", implementation_, &Control::cluster_info),
  };
}

boost::asio::awaitable<Result<Response<JoinRaftResponse>>> ControlClient::join_raft(
    const JoinRaftRequest& request, CallOptions options) {
  co_return co_await call_unary<JoinRaftResponse>(channel_, path("JoinRaft"), request, limits_,
                                                  std::move(options));
}

boost::asio::awaitable<Result<Response<LeaveRaftResponse>>> ControlClient::leave_raft(
    const LeaveRaftRequest& request, CallOptions options) {
  co_return co_await call_unary<LeaveRaftResponse>(channel_, path("LeaveRaft"), request, limits_,
                                                   std::move(options));
}

boost::asio::awaitable<Result<Response<ProposeActionsResponse>>> ControlClient::propose_actions(
    const ProposeActionsRequest& request, CallOptions options) {
  co_return co_await call_unary<ProposeActionsResponse>(channel_, path("ProposeActions"), request,
                                                        limits_, std::move(options));
}

boost::asio::awaitable<Result<Response<ClusterInfoResponse>>> ControlClient::cluster_info(
    const ClusterInfoRequest& request, CallOptions options) {
  co_return co_await call_unary<ClusterInfoResponse>(channel_, path("ClusterInfo"), request,
                                                     limits_, std::move(options));
}

}  // namespace vorn::proto::v1
