/*
 * Connects the Control interface to gRPC by method name: the server side lists a handler for each
 * name, and the client side passes the same name to ServiceClient::unary, which builds the path.
 * The names in both places have to match, or a call finds no handler.
 */
#include "vorn-proto/control.hpp"

#include "vorn-proto/server_adapters.hpp"

namespace vorn::proto::v1 {
std::vector<detail::Method> ControlServer::methods() const {
  return {
      detail::unary_method("JoinRaft", implementation_, &Control::join_raft),
      detail::unary_method("LeaveRaft", implementation_, &Control::leave_raft),
      detail::unary_method("ProposeActions", implementation_, &Control::propose_actions),
      detail::unary_method("ClusterInfo", implementation_, &Control::cluster_info),
  };
}

// The path becomes "/vorn.internal.v1.Control/JoinRaft". The coroutine starts only when awaited
// and holds `request` by reference, so the caller must keep it alive until then.
boost::asio::awaitable<Result<Response<JoinRaftResponse>>> ControlClient::join_raft(
    const JoinRaftRequest& request, CallOptions options) {
  return unary<JoinRaftResponse>("JoinRaft", request, std::move(options));
}

boost::asio::awaitable<Result<Response<LeaveRaftResponse>>> ControlClient::leave_raft(
    const LeaveRaftRequest& request, CallOptions options) {
  return unary<LeaveRaftResponse>("LeaveRaft", request, std::move(options));
}

boost::asio::awaitable<Result<Response<ProposeActionsResponse>>> ControlClient::propose_actions(
    const ProposeActionsRequest& request, CallOptions options) {
  return unary<ProposeActionsResponse>("ProposeActions", request, std::move(options));
}

// The default options are empty, so without options from the caller neither a deadline nor a local
// timer bounds this call.
boost::asio::awaitable<Result<Response<ClusterInfoResponse>>> ControlClient::cluster_info(
    const ClusterInfoRequest& request, CallOptions options) {
  return unary<ClusterInfoResponse>("ClusterInfo", request, std::move(options));
}

}  // namespace vorn::proto::v1
