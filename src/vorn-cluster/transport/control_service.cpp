/*
 * Serves the Control calls through which managers join or leave the raft group, forward writes and
 * read the cluster's state. Each handler first checks the identity that the authorization
 * interceptor left in the request's extensions, then takes a manager context from the slot.
 * Joining and leaving go on only where the store reports this node as leader, and the membership
 * functions do the actual change. Their MembershipError exceptions are turned into statuses here,
 * so callers get a reply.
 */
#include "vorn-cluster/transport/control_service.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/transport/authorizer.hpp"
#include "vorn-cluster/transport/forward.hpp"

namespace vorn::cluster {

namespace asio = boost::asio;
using proto::Status;
using proto::StatusCode;

namespace {

// An internal error rather than a denial, because a missing identity points to how the service was
// registered and not to the caller.
Status no_identity() {
  return Status(StatusCode::kInternal,
                "no peer identity on this request: the service was registered without the "
                "authorization interceptor (see vorn_cluster::server::ServerBuilder::add_service)");
}

// The method is the bare RPC name, since the text puts "Control." before it: "JoinRaft" reads as
// Control.JoinRaft.
Status worker_refusal(const ca::PeerIdentity& caller, std::string_view method) {
  return Status(
      StatusCode::kPermissionDenied,
      fmt::format("node {} presented OU={} but Control.{} requires {}: a worker forwards "
                  "nothing and joins no quorum",
                  caller.node_id.str(), ca::role_word(caller.role), method, ca::kManagerRoleWord));
}

// The refusal of a caller that is not a manager, or nothing.
std::optional<Status> refuse_non_manager(const proto::Extensions& extensions,
                                         std::string_view method) {
  const ca::PeerIdentity* caller = caller_identity(extensions);
  if (caller == nullptr) return no_identity();
  if (caller->role == core::NodeRole::Manager) return std::nullopt;
  return worker_refusal(*caller, method);
}

// The connection's remote address as an endpoint, when the server recorded one.
std::optional<asio::ip::tcp::endpoint> remote_endpoint(const proto::Extensions& extensions) {
  const RemoteAddress* remote = caller_address(extensions);
  if (remote == nullptr) return std::nullopt;
  std::string_view text = remote->text;
  // The last colon is the separator, because an IPv6 host has colons of its own: "[::1]:4242"
  // splits into "[::1]" and "4242", and the brackets are then stripped because make_address takes
  // the bare "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  // Text that does not parse counts as no address, the same as when none was recorded; the join
  // then has to do without the peer's endpoint.
  if (ec) return std::nullopt;
  std::uint16_t port = 0;
  const std::string_view port_text = text.substr(colon + 1);
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = static_cast<std::uint16_t>(port * 10 + (c - '0'));
  }
  return asio::ip::tcp::endpoint(ip, port);
}

// A refused join leaves no node behind: the node object its certificate issuance recorded
// (never in a session, never a member) goes, since the joiner gives that certificate up and
// returns to its previous cluster. A node that ever had a session (a worker being promoted) or
// a manager status keeps its object.
asio::awaitable<void> forget_unjoined_node(const ManagerContext& context, const core::Id& node_id) {
  // The context and id are references, so the caller must keep both alive until this coroutine
  // finishes; join_raft does so by awaiting it directly.
  bool unjoined = false;
  {
    const StoreView view = context.store.view();
    auto node = view.node(node_id);
    // All conditions must hold before the object is removed: no manager status, no description and
    // a state still Unknown. A node missing from the store also ends here with nothing to do.
    unjoined = node && !node->manager_status && !node->description &&
               node->status.state == core::NodeState::Unknown;
  }
  if (!unjoined) co_return;
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::remove(core::ObjectKind::Node, node_id));
  auto removed = co_await context.store.propose(std::move(actions));
  if (removed) {
    VORN_INFO(kMembershipTarget)
        .field("node_id", node_id.str())
        .message("the refused joiner never became a member; its node object is removed");
  } else {
    // A failed removal is only logged, so the joiner still receives the original refusal and not
    // this error.
    VORN_WARN(kMembershipTarget)
        .field("node_id", node_id.str())
        .field("error", removed.error().message())
        .message("the node object of a refused joiner could not be removed");
  }
}

}  // namespace

// Fails with the slot's own error when there is no context, and otherwise with a not-leader status
// that carries the leader address the store knows. The answer holds for this moment only:
// leadership can move while the caller is still working with the context.
tl::expected<ManagerContext, Status> ControlService::leader_context(std::string_view method) const {
  auto context = slot_.require(method);
  if (!context) return context;
  if (context->store.metrics().is_leader) return context;
  return tl::make_unexpected(MembershipError::not_leader(context->store.leader_addr()).to_status());
}

asio::awaitable<proto::Reply<proto::v1::JoinRaftResponse>> ControlService::join_raft(
    proto::Request<proto::v1::JoinRaftRequest> request) {
  const ca::PeerIdentity* caller = caller_identity(request.extensions);
  if (caller == nullptr) co_return tl::make_unexpected(no_identity());
  // A worker certificate never enters the consensus group, whatever the store says of it.
  if (caller->role != core::NodeRole::Manager) {
    co_return tl::make_unexpected(worker_refusal(*caller, "JoinRaft"));
  }
  const auto peer = remote_endpoint(request.extensions);
  const std::string& claimed = request.message.node_id();
  // The certificate decides who is joining, and the claimed id merely has to match it. From here
  // on the id is taken from the certificate.
  if (claimed != caller->node_id.str()) {
    co_return tl::make_unexpected(Status(
        StatusCode::kPermissionDenied,
        fmt::format("JoinRaft claims node {} but the caller's certificate says {}: a node may "
                    "only join as itself",
                    vorn::quoted(claimed), caller->node_id.str())));
  }
  auto context = leader_context("JoinRaft");
  if (!context) co_return tl::make_unexpected(std::move(context.error()));
  auto addr = resolve_join_addr(request.message.addr(), peer, kJoinDefaultPort);
  if (!addr) {
    co_return tl::make_unexpected(Status(StatusCode::kInvalidArgument, addr.error().message()));
  }
  const core::Id node_id = caller->node_id;
  bool worker = false;
  {
    const StoreView view = context->store.view();
    auto node = view.node(node_id);
    // The certificate says manager by now, but the store may still list the node as a worker. A
    // node the store does not know passes this test.
    worker = node && node->spec.role == core::NodeRole::Worker;
  }
  if (worker) {
    co_return tl::make_unexpected(
        Status(StatusCode::kFailedPrecondition,
               fmt::format("node {} is a worker in this cluster's state: promote it before it "
                           "joins the raft group",
                           node_id.str())));
  }
  std::optional<Admission> admission;
  // A coroutine cannot co_await inside a catch handler, so the error is kept here and the cleanup
  // runs after the try block.
  std::optional<MembershipError> refused;
  try {
    // The joiner's address is checked before admission, so a failed check throws before the
    // membership is touched.
    co_await health_check_peer(*context, node_id.str(), *addr);
    admission.emplace(co_await admit_member(*context, node_id, *addr));
  } catch (const MembershipError& e) {
    refused = e;
  }
  // Only a MembershipError from the health check or the admission gets this cleanup; the earlier
  // refusals return without touching the node object.
  if (refused) {
    co_await forget_unjoined_node(*context, node_id);
    co_return tl::make_unexpected(refused->to_status());
  }
  proto::v1::JoinRaftResponse response;
  response.set_raft_id(admission->raft_id);
  fill_members(admission->members, response.mutable_members());
  // The joiner also learns which raft ids have been removed, beside the current members.
  for (std::uint64_t removed : context->store.removed_raft_ids()) {
    response.add_removed_members(removed);
  }
  co_return proto::Response<proto::v1::JoinRaftResponse>{std::move(response), {}};
}

asio::awaitable<proto::Reply<proto::v1::LeaveRaftResponse>> ControlService::leave_raft(
    proto::Request<proto::v1::LeaveRaftRequest> request) {
  if (auto refusal = refuse_non_manager(request.extensions, "LeaveRaft")) {
    co_return tl::make_unexpected(std::move(*refusal));
  }
  auto context = leader_context("LeaveRaft");
  if (!context) co_return tl::make_unexpected(std::move(context.error()));
  const std::uint64_t raft_id = request.message.raft_id();
  const std::string& requested = request.message.node_id();
  // Looks for the node whose manager status carries this raft id; it stays empty when no node
  // object does.
  std::optional<std::string> holder;
  {
    const StoreView view = context->store.view();
    for (const auto& node : view.nodes()) {
      if (node->manager_status && node->manager_status->raft_id == raft_id) {
        holder = node->id.str();
        break;
      }
    }
  }
  // Guards against a stale view of the membership: if raft id 3 now belongs to node A and the
  // request names node B, nothing is removed.
  if (holder && *holder != requested) {
    co_return tl::make_unexpected(Status(
        StatusCode::kFailedPrecondition,
        fmt::format("raft member {} belongs to node {}, not to {}; re-read the membership before "
                    "removing a member",
                    raft_id, *holder, vorn::quoted(requested))));
  }
  // A member without a node object can still be removed, by raft id alone, so a leftover member
  // does not stay in the group; the warning records it.
  if (!holder) {
    VORN_WARN(kMembershipTarget)
        .field("raft_id", raft_id)
        .field("node_id", requested)
        .message("removing a raft member with no matching node object");
  }
  std::vector<RaftMember> members;
  try {
    // The context is moved into the call and must not be used after this line.
    members = co_await remove_member(std::move(*context), raft_id);
  } catch (const MembershipError& e) {
    co_return tl::make_unexpected(e.to_status());
  }
  proto::v1::LeaveRaftResponse response;
  fill_members(members, response.mutable_members());
  co_return proto::Response<proto::v1::LeaveRaftResponse>{std::move(response), {}};
}

asio::awaitable<proto::Reply<proto::v1::ProposeActionsResponse>> ControlService::propose_actions(
    proto::Request<proto::v1::ProposeActionsRequest> request) {
  if (auto refusal = refuse_non_manager(request.extensions, "ProposeActions")) {
    co_return tl::make_unexpected(std::move(*refusal));
  }
  // No leader check is made here: the slot itself is handed on, and serve_propose_actions deals
  // with the context.
  co_return co_await serve_propose_actions(slot_, std::move(request));
}

asio::awaitable<proto::Reply<proto::v1::ClusterInfoResponse>> ControlService::cluster_info(
    proto::Request<proto::v1::ClusterInfoRequest> request) {
  if (auto refusal = refuse_non_manager(request.extensions, "ClusterInfo")) {
    co_return tl::make_unexpected(std::move(*refusal));
  }
  // Uses the slot directly and not leader_context, so a manager that is not the leader answers
  // too, from its own store.
  auto context = slot_.require("ClusterInfo");
  if (!context) co_return tl::make_unexpected(std::move(context.error()));
  const std::vector<RaftMember> members = context->store.raft_members();
  const RaftStatus status = context->store.metrics();
  auto cluster = cluster_object(context->store);
  proto::v1::ClusterInfoResponse response;
  response.set_cluster_id(cluster ? cluster->id() : std::string());
  // Zero stands for no known leader.
  response.set_leader_raft_id(status.current_leader.value_or(0));
  fill_members(members, response.mutable_members());
  // The cluster object is moved into the response last, after its id has been read above. Without
  // one, the id is empty and the field stays unset.
  if (cluster) *response.mutable_cluster() = std::move(*cluster);
  response.set_caught_up(context->store.is_caught_up());
  co_return proto::Response<proto::v1::ClusterInfoResponse>{std::move(response), {}};
}

}  // namespace vorn::cluster
