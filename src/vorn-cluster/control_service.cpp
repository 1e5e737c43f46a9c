#include "vorn-cluster/control_service.hpp"

#include <fmt/format.h>

#include "vorn-ca/tls.hpp"
#include "vorn-cluster/authorizer.hpp"
#include "vorn-cluster/forward.hpp"

// g++ 12 misreads Asio's coroutine frame allocator (its own operator new and sized delete) as a
// mismatched pair; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::cluster {

namespace asio = boost::asio;
using proto::Status;
using proto::StatusCode;

namespace {

// The refusal of a caller that is not a manager, or nothing.
std::optional<Status> refuse_non_manager(const proto::Extensions& extensions,
                                         std::string_view method) {
  const ca::PeerIdentity* caller = caller_identity(extensions);
  if (caller == nullptr) {
    return Status(
        StatusCode::kInternal,
        "no peer identity on this request: the service was registered without the "
        "authorization interceptor (see vorn_cluster::server::ServerBuilder::add_service)");
  }
  if (caller->role == core::NodeRole::Manager) return std::nullopt;
  return Status(StatusCode::kPermissionDenied,
                fmt::format("node {} presented OU={} but Control.{} requires {}: a worker forwards "
                            "nothing and joins no quorum",
                            caller->node_id.str(), ca::role_word(caller->role), method,
                            ca::kManagerRoleWord));
}

Status not_served_yet(std::string_view method) {
  return Status(StatusCode::kUnimplemented,
                fmt::format("Control.{} is not served by this build of the manager", method));
}

}  // namespace

asio::awaitable<proto::Reply<proto::v1::JoinRaftResponse>> ControlService::join_raft(
    proto::Request<proto::v1::JoinRaftRequest> request) {
  if (auto refusal = refuse_non_manager(request.extensions, "JoinRaft")) {
    co_return tl::make_unexpected(std::move(*refusal));
  }
  co_return tl::make_unexpected(not_served_yet("JoinRaft"));
}

asio::awaitable<proto::Reply<proto::v1::LeaveRaftResponse>> ControlService::leave_raft(
    proto::Request<proto::v1::LeaveRaftRequest> request) {
  if (auto refusal = refuse_non_manager(request.extensions, "LeaveRaft")) {
    co_return tl::make_unexpected(std::move(*refusal));
  }
  co_return tl::make_unexpected(not_served_yet("LeaveRaft"));
}

asio::awaitable<proto::Reply<proto::v1::ProposeActionsResponse>> ControlService::propose_actions(
    proto::Request<proto::v1::ProposeActionsRequest> request) {
  if (auto refusal = refuse_non_manager(request.extensions, "ProposeActions")) {
    co_return tl::make_unexpected(std::move(*refusal));
  }
  co_return co_await serve_propose_actions(slot_, std::move(request));
}

asio::awaitable<proto::Reply<proto::v1::ClusterInfoResponse>> ControlService::cluster_info(
    proto::Request<proto::v1::ClusterInfoRequest>) {
  co_return tl::make_unexpected(not_served_yet("ClusterInfo"));
}

}  // namespace vorn::cluster
