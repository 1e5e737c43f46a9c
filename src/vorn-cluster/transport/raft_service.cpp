/*
 * Serves the consensus calls that other members send to this node. The three unary handlers share
 * one path: `accept` finds the manager context and refuses removed members, the payload is
 * decoded, the local consensus handle is awaited, and its outcome is encoded into the reply. A
 * failure at any step before or after that await becomes a gRPC status, whereas an error from the
 * consensus library travels inside the payload. Only `vote` also demands that the sender is a
 * known member.
 */
#include "vorn-cluster/transport/raft_service.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-cluster/transport/transport_codec.hpp"

namespace vorn::cluster::transport {

namespace asio = boost::asio;
using proto::Status;
using proto::StatusCode;

namespace {

// Wraps already encoded bytes in the response message type the handler names; the three unary
// handlers end here when they succeed.
template <class M>
proto::Reply<M> answer(const std::vector<std::uint8_t>& payload) {
  M message;
  message.set_payload(as_bytes_field(payload));
  return proto::Response<M>{std::move(message), {}};
}

}  // namespace

// First step of each unary handler. The sender's ID is the one written in the message, and `op`
// names the call for the slot's error and for the log.
tl::expected<ManagerContext, Status> RaftService::accept(std::uint64_t from,
                                                         std::string_view op) const {
  auto context = slot_.require(op);
  if (!context) return context;
  const auto removed = context->store.removed_raft_ids();
  // The refusal happens before decoding, so nothing a removed member sends reaches the consensus
  // library through these handlers.
  if (removed.contains(from)) {
    VORN_WARN(kTransportTarget)
        .field("from", from)
        .field("op", op)
        .message(
            "refused raft message from a removed member; it must wipe its raft state and re-join");
    return tl::make_unexpected(Status(
        StatusCode::kPermissionDenied,
        fmt::format("raft member {} was removed from this cluster: its raft ID is blacklisted and "
                    "can never be re-admitted. Wipe its raft directory and re-join with a fresh "
                    "join token",
                    from)));
  }
  return context;
}

asio::awaitable<proto::Reply<proto::v1::VoteResponse>> RaftService::vote(
    proto::Request<proto::v1::VoteRequest> request) {
  const std::uint64_t from = request.message.from();
  auto context = accept(from, kVoteOp);
  if (!context) co_return tl::make_unexpected(std::move(context.error()));
  bool known = false;
  for (const auto& member : context->store.raft_members()) known |= member.raft_id == from;
  // A node whose store lists no members refuses every vote request here. The other two handlers
  // have no such check, so a node that does not list the sender yet can still receive log entries
  // and snapshots from it.
  if (!known) {
    VORN_WARN(kTransportTarget)
        .field("from", from)
        .message("refused a vote request from a member this node does not know");
    co_return tl::make_unexpected(Status(
        StatusCode::kPermissionDenied,
        fmt::format("raft member {} is not part of this cluster's membership as this node sees "
                    "it, so its vote request is refused: join through "
                    "Control.JoinRaft on the leader",
                    from)));
  }
  // Decoded only after both checks, so a refused sender gets the permission error even when its
  // payload is malformed.
  auto decoded = decode<raft::VoteRequest>(kVoteOp, kVoteRequestLabel, request.message.payload());
  if (!decoded) co_return tl::make_unexpected(decode_status(decoded.error()));
  // The handle is copied into the coroutine frame and so stays alive while the call below is
  // suspended.
  ClusterRaft raft = context->raft;
  VoteReply outcome = co_await raft.vote(std::move(*decoded));
  // `outcome` is encoded whole, value or error. The calling side decodes the same result type and
  // tells a consensus error from a transport failure by it.
  auto encoded = encode(kVoteOp, kVoteReplyLabel, outcome);
  if (!encoded) co_return tl::make_unexpected(encode_status(encoded.error()));
  co_return answer<proto::v1::VoteResponse>(*encoded);
}

asio::awaitable<proto::Reply<proto::v1::AppendEntriesResponse>> RaftService::append_entries(
    proto::Request<proto::v1::AppendEntriesRequest> request) {
  // Only the removed-member check applies here; the sender is not looked up in the membership.
  auto context = accept(request.message.from(), kAppendEntriesOp);
  if (!context) co_return tl::make_unexpected(std::move(context.error()));
  auto decoded = decode<AppendEntriesRequest>(kAppendEntriesOp, kAppendEntriesRequestLabel,
                                              request.message.payload());
  if (!decoded) co_return tl::make_unexpected(decode_status(decoded.error()));
  ClusterRaft raft = context->raft;
  // Rejections by the consensus library come back in `outcome` and are encoded like a success, so
  // the sender sees an answered call.
  AppendEntriesReply outcome = co_await raft.append_entries(std::move(*decoded));
  auto encoded = encode(kAppendEntriesOp, kAppendEntriesReplyLabel, outcome);
  if (!encoded) co_return tl::make_unexpected(encode_status(encoded.error()));
  co_return answer<proto::v1::AppendEntriesResponse>(*encoded);
}

asio::awaitable<proto::Reply<proto::v1::InstallSnapshotResponse>> RaftService::install_snapshot(
    proto::Request<proto::v1::InstallSnapshotRequest> request) {
  auto context = accept(request.message.from(), kInstallSnapshotOp);
  if (!context) co_return tl::make_unexpected(std::move(context.error()));
  auto decoded = decode<raft::InstallSnapshotRequest>(
      kInstallSnapshotOp, kInstallSnapshotRequestLabel, request.message.payload());
  if (!decoded) co_return tl::make_unexpected(decode_status(decoded.error()));
  ClusterRaft raft = context->raft;
  // Each request is handed over as it arrives; this handler keeps no state between the chunks of a
  // snapshot.
  InstallSnapshotReply outcome = co_await raft.install_snapshot(std::move(*decoded));
  auto encoded = encode(kInstallSnapshotOp, kInstallSnapshotReplyLabel, outcome);
  if (!encoded) co_return tl::make_unexpected(encode_status(encoded.error()));
  co_return answer<proto::v1::InstallSnapshotResponse>(*encoded);
}

asio::awaitable<proto::Reply<proto::v1::InstallSnapshotResponse>>
RaftService::stream_install_snapshot(proto::StreamingRequest<proto::v1::SnapshotChunk>) {
  // Refused at once, without touching the stream or the manager slot, so the answer is the same
  // before and after the manager has started.
  co_return tl::make_unexpected(
      Status(StatusCode::kUnimplemented,
             "StreamInstallSnapshot is not served in this version: snapshots are transferred "
             "with the unary InstallSnapshot RPC and the vorn-raft library's own chunking of "
             "snapshots (one call per chunk of at most 1 MiB)"));
}

}  // namespace vorn::cluster::transport
