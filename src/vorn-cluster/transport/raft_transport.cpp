/*
 * Sends the consensus library's outgoing calls to other members. `new_client` makes a connection
 * per target, and its three public methods feed one template, `call`, which encodes the request,
 * takes a client on the pooled channel, awaits the reply and sorts the result into the library's
 * error kinds. Connections share the transport's pool and liveness record, so a broken channel
 * dropped by one is gone for all, and an answer seen by one shows in `liveness()`.
 */
#include "vorn-cluster/transport/raft_transport.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "vorn-base/log/log.hpp"
#include "vorn-cluster/transport/transport_codec.hpp"
#include "vorn-proto/raft.hpp"

namespace vorn::cluster::transport {

namespace asio = boost::asio;

namespace {

// Codes after which the pooled channel is dropped. Others, such as a permission refusal, leave it
// in place, since a peer that refuses a call has been reached.
bool breaks_connection(proto::StatusCode code) {
  return code == proto::StatusCode::kUnknown || code == proto::StatusCode::kInternal ||
         code == proto::StatusCode::kUnavailable;
}

// Used when the request cannot be encoded or the reply cannot be decoded. The peer is not reported
// as unreachable for these, because the fault lies in the bytes and not in the connection.
template <class E>
raft::RpcError<E> network_error(const CodecError& e) {
  return raft::NetworkError{raft::WrappedError{"vorn_cluster::transport::CodecError", e.message()}};
}

// A connection is bound to one target and address. It holds its own copies of the shared handles,
// so it does not depend on the transport object staying alive.
class RaftConnection final : public raft::RaftConnection<ClusterRaftTypes> {
 public:
  RaftConnection(std::string addr, PeerLiveness liveness, std::uint64_t from, std::uint64_t target,
                 std::optional<PeerChannels> channels)
      : addr_(std::move(addr)),
        liveness_(std::move(liveness)),
        from_(from),
        target_(target),
        channels_(std::move(channels)) {}

  asio::awaitable<raft::Result<raft::VoteResponse, raft::RpcError<>>> vote(
      raft::VoteRequest req, raft::RpcOption opt) override {
    proto::v1::VoteRequest message;
    // The request message is passed in empty; `call` fills in the sender and payload. NoApiError
    // states that a vote has no consensus error of its own for the peer to return.
    co_return co_await call<proto::v1::VoteRequest, raft::VoteResponse, raft::NoApiError>(
        req, std::move(message), opt, raft::RpcKind::Vote, kVoteOp, kVoteRequestLabel,
        kVoteReplyLabel);
  }

  asio::awaitable<raft::Result<raft::AppendEntriesResponse, raft::RpcError<>>> append_entries(
      AppendEntriesRequest req, raft::RpcOption opt) override {
    proto::v1::AppendEntriesRequest message;
    co_return co_await call<proto::v1::AppendEntriesRequest, raft::AppendEntriesResponse,
                            raft::NoApiError>(req, std::move(message), opt,
                                              raft::RpcKind::AppendEntries, kAppendEntriesOp,
                                              kAppendEntriesRequestLabel, kAppendEntriesReplyLabel);
  }

  asio::awaitable<
      raft::Result<raft::InstallSnapshotResponse, raft::RpcError<raft::SnapshotMismatch>>>
  install_snapshot(raft::InstallSnapshotRequest req, raft::RpcOption opt) override {
    proto::v1::InstallSnapshotRequest message;
    // Unlike the other two calls, this one can carry a SnapshotMismatch from the peer, which
    // reaches the library as a RemoteError with its type kept.
    co_return co_await call<proto::v1::InstallSnapshotRequest, raft::InstallSnapshotResponse,
                            raft::SnapshotMismatch>(
        req, std::move(message), opt, raft::RpcKind::InstallSnapshot, kInstallSnapshotOp,
        kInstallSnapshotRequestLabel, kInstallSnapshotReplyLabel);
  }

 private:
  template <class E>
  raft::RpcError<E> unreachable(const PeerRpcError& error) const {
    VORN_DEBUG(kTransportTarget)
        .field("target", target_)
        .field("addr", addr_)
        .field("op", error.op())
        .field("reason", error.reason())
        .message("raft peer unreachable");
    return raft::Unreachable{
        raft::WrappedError{"vorn_cluster::transport::PeerRpcError", error.message()}};
  }

  void discard_broken_connection(const proto::Status& status, std::string_view op) const {
    // Does nothing on a node without a pool or for a code that leaves the channel usable.
    if (!channels_ || !breaks_connection(status.code)) return;
    channels_->forget(addr_);
    VORN_DEBUG(kTransportTarget)
        .field("target", target_)
        .field("addr", addr_)
        .field("op", op)
        .field("code", code_name(status.code))
        .message(
            "discarded the pooled connection to this peer after a transport failure; the next "
            "attempt dials again");
  }

  // The Raft client on the pooled channel, or why there is none.
  tl::expected<proto::v1::RaftClient, PeerRpcError> client(std::string_view op) const {
    if (!channels_)
      return tl::make_unexpected(PeerRpcError(op, target_, addr_, std::string(kNoEndpointReason)));
    try {
      return proto::v1::RaftClient(channels_->channel(addr_));
    } catch (const TransportError& e) {
      // A malformed address makes `channel` throw. Caught here, it becomes an unreachable peer, so
      // the exception does not escape into the consensus library.
      return tl::make_unexpected(PeerRpcError(op, target_, addr_, e.message()));
    }
  }

  // Message is the wire type, Resp the library's answer, E the consensus error the peer may return
  // and Req the library's request. Handled failures are returned as values, in the error kind that
  // fits the step that failed.
  template <class Message, class Resp, class E, class Req>
  asio::awaitable<raft::Result<Resp, raft::RpcError<E>>> call(
      const Req& req, Message message, raft::RpcOption opt, raft::RpcKind kind, std::string_view op,
      std::string_view request_label, std::string_view reply_label) {
    using Out = raft::Result<Resp, raft::RpcError<E>>;
    // Encoding comes first, so a request that cannot be encoded fails before a channel is looked
    // up or built.
    auto payload = encode(op, request_label, req);
    if (!payload) co_return Out(raft::err(network_error<E>(payload.error())));
    auto client_or = client(op);
    if (!client_or) co_return Out(raft::err(unreachable<E>(client_or.error())));
    message.set_from(from_);
    message.set_payload(as_bytes_field(*payload));
    // The library's hard limit for this attempt is also the call's timer, and it is reported back
    // in RpcTimeout below.
    auto options = proto::CallOptions::with_timer(opt.hard_ttl);
    auto reply = co_await unary(*client_or, message, std::move(options));
    if (!reply) {
      const proto::Status& status = reply.error();
      // Both the code and the text must match. A kDeadlineExceeded with another text is reported
      // as unreachable instead; in neither case is the pooled channel dropped.
      if (status.code == proto::StatusCode::kDeadlineExceeded &&
          status.message == proto::kTimedOut) {
        co_return Out(
            raft::err(raft::RpcError<E>(raft::RpcTimeout{kind, from_, target_, opt.hard_ttl})));
      }
      // Dropped before the error is returned, so a retry made in response already gets a new
      // channel.
      discard_broken_connection(status, op);
      PeerRpcError error(op, target_, addr_, status_reason(status));
      co_return Out(raft::err(unreachable<E>(error)));
    }
    // Recorded before decoding, because even an unreadable reply or a consensus error proves that
    // the member answered. A call that ended in a gRPC error status, including a refusal, has
    // returned above and does not count.
    liveness_.record_success(target_);
    using Reply = raft::Result<Resp, raft::RaftError<E>>;
    // The payload holds a whole result, as the service side encodes it: decoding can succeed and
    // still yield a consensus error, which is handled next.
    auto decoded = decode<Reply>(op, reply_label, reply->first);
    if (!decoded) co_return Out(raft::err(network_error<E>(decoded.error())));
    if (!decoded->has_value()) {
      co_return Out(
          raft::err(raft::RpcError<E>(raft::RemoteError<E>{target_, std::move(*decoded).error()})));
    }
    co_return Out(std::move(*decoded).value());
  }

  // One unary call; the reply's payload bytes.
  static asio::awaitable<proto::Result<std::pair<std::string, int>>> unary(
      proto::v1::RaftClient& client, const proto::v1::VoteRequest& m, proto::CallOptions o) {
    // Overload resolution on the message type picks the RPC, which lets `call` stay a single
    // template. Client and message are references into the frame of `call`, valid because it
    // awaits this coroutine at once.
    auto r = co_await client.vote(m, std::move(o));
    if (!r) co_return tl::make_unexpected(std::move(r.error()));
    co_return std::pair<std::string, int>(r->message.payload(), 0);
  }
  static asio::awaitable<proto::Result<std::pair<std::string, int>>> unary(
      proto::v1::RaftClient& client, const proto::v1::AppendEntriesRequest& m,
      proto::CallOptions o) {
    auto r = co_await client.append_entries(m, std::move(o));
    if (!r) co_return tl::make_unexpected(std::move(r.error()));
    co_return std::pair<std::string, int>(r->message.payload(), 0);
  }
  static asio::awaitable<proto::Result<std::pair<std::string, int>>> unary(
      proto::v1::RaftClient& client, const proto::v1::InstallSnapshotRequest& m,
      proto::CallOptions o) {
    auto r = co_await client.install_snapshot(m, std::move(o));
    if (!r) co_return tl::make_unexpected(std::move(r.error()));
    co_return std::pair<std::string, int>(r->message.payload(), 0);
  }

  std::string addr_;
  PeerLiveness liveness_;
  std::uint64_t from_;
  std::uint64_t target_;
  // Absent on a node without the internal transport; each call then ends as unreachable with
  // kNoEndpointReason.
  std::optional<PeerChannels> channels_;
};

}  // namespace

RaftTransport::RaftTransport(std::uint64_t from, std::optional<PeerChannels> channels)
    : from_(from), channels_(std::move(channels)) {}

std::shared_ptr<RaftTransport> RaftTransport::with_channels(std::uint64_t from,
                                                            PeerChannels channels) {
  return std::make_shared<RaftTransport>(from, std::move(channels));
}

std::unique_ptr<raft::RaftConnection<ClusterRaftTypes>> RaftTransport::new_client(
    raft::NodeId target, const raft::Node& node) {
  // Passing `liveness_` shares the record rather than starting a new one. No channel is made here;
  // the address is first checked when a call needs the channel.
  return std::make_unique<RaftConnection>(node.addr, liveness_, from_, target, channels_);
}

}  // namespace vorn::cluster::transport
