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
  auto channel = channel_;
  auto method_path = path("JoinRaft");
  co_return co_await call_unary<JoinRaftResponse>(std::move(channel), std::move(method_path),
                                                  request, limits_, std::move(options));
}

boost::asio::awaitable<Result<Response<LeaveRaftResponse>>> ControlClient::leave_raft(
    const LeaveRaftRequest& request, CallOptions options) {
  auto channel = channel_;
  auto method_path = path("LeaveRaft");
  co_return co_await call_unary<LeaveRaftResponse>(std::move(channel), std::move(method_path),
                                                   request, limits_, std::move(options));
}

boost::asio::awaitable<Result<Response<ProposeActionsResponse>>> ControlClient::propose_actions(
    const ProposeActionsRequest& request, CallOptions options) {
  auto channel = channel_;
  auto method_path = path("ProposeActions");
  co_return co_await call_unary<ProposeActionsResponse>(std::move(channel), std::move(method_path),
                                                        request, limits_, std::move(options));
}

boost::asio::awaitable<Result<Response<ClusterInfoResponse>>> ControlClient::cluster_info(
    const ClusterInfoRequest& request, CallOptions options) {
  auto channel = channel_;
  auto method_path = path("ClusterInfo");
  co_return co_await call_unary<ClusterInfoResponse>(std::move(channel), std::move(method_path),
                                                     request, limits_, std::move(options));
}

}  // namespace vorn::proto::v1
