#include "vorn-cluster/transport/forward.hpp"

#include <fmt/format.h>
#include <grpcpp/channel.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/async/spawn_on.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/transport/authorizer.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::cluster {

namespace asio = boost::asio;
using proto::Status;
using proto::StatusCode;
using transport::Actions;

ForwardError ForwardError::rejected(ProposalRejection rejection) {
  ForwardError e(Kind::Rejected, rejection.to_string());
  e.rejection_ = std::move(rejection);
  return e;
}

ForwardError ForwardError::no_leader() {
  return ForwardError(Kind::NoLeader,
                      "no raft leader is known right now, so the mutation cannot be forwarded; the "
                      "cluster is electing or has lost quorum");
}

ForwardError ForwardError::too_many_redirects(std::string leader, std::uint64_t attempts) {
  ForwardError e(Kind::TooManyRedirects,
                 fmt::format("forwarding to leader {} was redirected again after {} attempts; "
                             "refusing to chase the leader further. Re-read and retry",
                             leader, attempts));
  e.leader_ = std::move(leader);
  e.attempts_ = attempts;
  return e;
}

ForwardError ForwardError::rpc(std::string leader, std::string reason, bool outcome_unknown) {
  ForwardError e(Kind::Rpc, fmt::format("forwarding a store transaction to the leader at {}: {}",
                                        leader, reason));
  e.leader_ = std::move(leader);
  e.reason_ = std::move(reason);
  e.outcome_unknown_ = outcome_unknown;
  return e;
}

ForwardError ForwardError::codec(const transport::CodecError& error) {
  return ForwardError(Kind::Codec, error.message());
}

ForwardError ForwardError::propose(const ProposeError& error) {
  const bool storage = error.kind() == ProposeError::Kind::Storage;
  ForwardError e(storage ? Kind::Storage : Kind::Propose, error.message());
  // Lost leadership or a stopped engine: the entry may be in the log and commit yet.
  e.outcome_unknown_ = !storage;
  return e;
}

ForwardError ForwardError::leader_storage(std::string leader, std::string reason) {
  ForwardError e(Kind::Storage,
                 fmt::format("the raft log of the leader at {} cannot be written ({}); writes "
                             "are refused until it can be",
                             leader, reason));
  e.leader_ = std::move(leader);
  e.reason_ = std::move(reason);
  return e;
}

ForwardError ForwardError::local_storage(const std::string& failure) {
  return ForwardError(Kind::Storage, ProposeError::storage(failure).message());
}

ForwardError ForwardError::unapplied(std::string leader, std::uint64_t version,
                                     const std::string& failure) {
  ForwardError e(Kind::Storage,
                 fmt::format("the write was applied by the leader at {} as version {}, but this "
                             "manager cannot apply it: its raft log cannot be written ({}); a "
                             "read here shows it only once it can be",
                             leader, version, failure));
  e.leader_ = std::move(leader);
  e.reason_ = failure;
  return e;
}

ForwardError ForwardError::lagging(std::string leader, std::uint64_t version,
                                   std::uint64_t applied) {
  ForwardError e(Kind::Lagging,
                 fmt::format("the write was applied by the leader at {} as version {}, but this "
                             "manager has applied only up to version {} after {}s; a read here "
                             "shows it only once it catches up",
                             leader, version, applied, kForwardDeadline.count()));
  e.leader_ = std::move(leader);
  return e;
}

ForwardError ForwardError::leader_lost(std::string leader) {
  ForwardError e(Kind::NoLeader,
                 fmt::format("this manager stopped hearing from the raft leader at {} while the "
                             "mutation was with it; the outcome is unknown. Re-read before "
                             "retrying",
                             leader));
  e.leader_ = std::move(leader);
  e.outcome_unknown_ = true;
  return e;
}

ForwardError ForwardError::unsent(std::string leader, std::string reason) {
  ForwardError e(Kind::NoLeader,
                 fmt::format("the raft leader at {} cannot be reached ({}); the mutation was not "
                             "sent",
                             leader, reason));
  e.leader_ = std::move(leader);
  e.reason_ = std::move(reason);
  return e;
}

ForwardError ForwardError::not_applying(const std::string& failure) {
  return ForwardError(
      Kind::Storage,
      fmt::format("this manager cannot install the store snapshot received from the leader ({}) "
                  "and does not apply what the leader commits; writes through it are refused "
                  "until it can",
                  failure));
}

namespace {

// Set on the status a leader answers when its own log cannot be written, so that a forwarding
// follower answers the storage failure (the client may retry later) rather than a broken call.
constexpr std::string_view kRefusalKey = "vorn-write-refusal";
constexpr std::string_view kStorageRefusal = "storage";

bool is_storage_refusal(const Status& status) {
  const auto value = status.metadata.get(std::string(kRefusalKey));
  return status.code == StatusCode::kUnavailable && value && *value == kStorageRefusal;
}

bool breaks_connection(StatusCode code) {
  return code == StatusCode::kUnknown || code == StatusCode::kInternal ||
         code == StatusCode::kUnavailable;
}

// Whether a call that ended with `code` may have been applied by the leader: every status but
// the ones the leader (or the channel, before sending) answers without proposing anything.
bool may_have_applied(StatusCode code) {
  switch (code) {
    case StatusCode::kInvalidArgument:
    case StatusCode::kNotFound:
    case StatusCode::kAlreadyExists:
    case StatusCode::kPermissionDenied:
    case StatusCode::kResourceExhausted:
    case StatusCode::kFailedPrecondition:
    case StatusCode::kOutOfRange:
    case StatusCode::kUnimplemented:
    case StatusCode::kUnauthenticated:
      return false;
    default:
      return true;
  }
}

using CallResult = tl::expected<proto::v1::ProposeActionsResponse, Status>;

// Set on the status of a call that was never sent (no channel to the leader could be made, or no
// connection on it).
constexpr std::string_view kNotSentKey = "vorn-forward-not-sent";
// gRPC's text for a call that failed where it picks a connection, before any stream was opened.
constexpr std::string_view kPickFailure = "failed to connect to all addresses";

bool was_sent(const Status& status) {
  if (status.metadata.get(std::string(kNotSentKey))) return false;
  return !(status.code == StatusCode::kUnavailable &&
           status.message.find(kPickFailure) != std::string::npos);
}

Status unsent_status(std::string reason) {
  Status unsent(StatusCode::kUnavailable, std::move(reason));
  unsent.metadata.add(std::string(kNotSentKey), "1");
  return unsent;
}

std::string_view state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "failing to connect";
    case GRPC_CHANNEL_SHUTDOWN:
      return "shut down";
  }
  return "unknown";
}

// Waits until `channel` has a connection, dialling when it has none: none (a ready channel),
// or why no connection could be made (the last attempt failed, or `limit` passed). A channel that
// failed to connect before is not waited for: its peer could not be reached a moment ago.
asio::awaitable<std::optional<std::string>> connection_problem(grpc::Channel& channel,
                                                               std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kPoll{20};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polled `limit` long at most: the polls, not a clock, bound the wait.
  for (auto waited = std::chrono::milliseconds(0);; waited += kPoll) {
    const grpc_connectivity_state state = channel.GetState(true);
    if (state == GRPC_CHANNEL_READY) co_return std::nullopt;
    const bool failed = state == GRPC_CHANNEL_SHUTDOWN || state == GRPC_CHANNEL_TRANSIENT_FAILURE;
    if (failed || waited >= limit) {
      co_return fmt::format("no connection to it could be made within {} ms; the channel is {}",
                            limit.count(), state_name(state));
    }
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A transaction as the leader is sent it: its actions, and its claims (empty when it has none).
struct EncodedWrite {
  std::string actions;
  std::string claims;
};

// The pooled channel of `addr` once it has a connection, or the status of a call never sent.
asio::awaitable<tl::expected<std::shared_ptr<grpc::Channel>, Status>> connected_channel(
    const transport::PeerChannels& channels, const std::string& addr) {
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = channels.channel(addr);
  } catch (const transport::TransportError& e) {
    co_return tl::make_unexpected(unsent_status(e.message()));
  }
  if (auto problem = co_await connection_problem(*channel, kLeaderConnectWait)) {
    co_return tl::make_unexpected(unsent_status(std::move(*problem)));
  }
  co_return channel;
}

asio::awaitable<CallResult> call_once(std::shared_ptr<grpc::Channel> channel,
                                      const EncodedWrite& write, const CallerIdentity& caller) {
  proto::v1::ControlClient client(std::move(channel));
  proto::v1::ProposeActionsRequest request;
  request.set_actions(write.actions);
  if (!write.claims.empty()) request.set_claims(write.claims);
  proto::v1::ForwardedIdentity& forwarded = *request.mutable_forwarded();
  forwarded.set_cn(caller.cn);
  forwarded.set_ou(caller.ou);
  forwarded.set_org(caller.org);
  auto options = proto::CallOptions::with_timeout(kForwardDeadline);
  auto reply = co_await client.propose_actions(request, std::move(options));
  if (!reply) co_return tl::make_unexpected(std::move(reply.error()));
  co_return std::move(reply->message);
}

ForwardResult outcome_of(const ProposalResponse& response) {
  if (auto version = response.version()) return *version;
  return tl::make_unexpected(ForwardError::rejected(*response.rejection()));
}

// A write answered by the leader is answered here only once this node has applied it too (the
// version is the index the entry committed at): the caller's next read goes to this node's
// replica, and a read that missed its own write, or an update built on the version before it,
// failed with a sequence conflict. A node whose log cannot be written says so after
// kLocalApplyWait (it will not apply the write until it can); one that lags is given the rest of
// the forwarding deadline and then says how far behind it is, never answering a write its own
// reads do not show.
asio::awaitable<ForwardResult> await_local_apply(const ClusterStore& store,
                                                 const std::string& leader, std::uint64_t version) {
  if (co_await store.wait_applied(version, kLocalApplyWait)) co_return version;
  if (auto failure = store.storage_failure()) {
    co_return tl::make_unexpected(ForwardError::unapplied(leader, version, *failure));
  }
  VORN_WARN(kForwardTarget)
      .field("version", version)
      .field("applied", store.metrics().last_applied.value_or(0))
      .field("waited", fmt::format("{}s", kLocalApplyWait.count() / 1000))
      .message(
          "the forwarded write committed on the leader but this manager has not applied it "
          "yet; waiting for it to catch up");
  const auto rest =
      std::chrono::duration_cast<std::chrono::milliseconds>(kForwardDeadline) - kLocalApplyWait;
  if (co_await store.wait_applied(version, rest)) co_return version;
  if (auto failure = store.storage_failure()) {
    co_return tl::make_unexpected(ForwardError::unapplied(leader, version, *failure));
  }
  co_return tl::make_unexpected(
      ForwardError::lagging(leader, version, store.metrics().last_applied.value_or(0)));
}

// The call raced against the loss of `leader`. Run on a strand: the side that ends first cancels
// the other, and that cancellation must not meet the other side's own completion on another
// thread (a cancellation slot is not safe across threads).
asio::awaitable<tl::expected<CallResult, ForwardError>> call_or_leader_lost(
    const ClusterStore& store, raft::NodeId leader, std::shared_ptr<grpc::Channel> channel,
    const std::string& addr, const EncodedWrite& write, const CallerIdentity& caller) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (call_once(std::move(channel), write, caller) ||
                           store.wait_leader_lost(leader, kForwardDeadline + kForwardDeadline));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return tl::make_unexpected(ForwardError::leader_lost(addr));
}

// One call to the leader at `addr` once a connection to it is made (else the status of a call
// never sent), abandoned as soon as this node stops naming `leader` (its raft id) as the
// leader: a follower cut off from it would otherwise wait out the whole deadline. Abandoned, the
// answer is leader_lost.
asio::awaitable<tl::expected<CallResult, ForwardError>> call_while_led(
    const ClusterStore& store, std::optional<raft::NodeId> leader,
    const transport::PeerChannels& channels, const std::string& addr, const EncodedWrite& write,
    const CallerIdentity& caller) {
  auto channel = co_await connected_channel(channels, addr);
  if (!channel) co_return CallResult(tl::make_unexpected(std::move(channel.error())));
  if (!leader) co_return co_await call_once(std::move(*channel), write, caller);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await await_on(
      strand, call_or_leader_lost(store, *leader, std::move(*channel), addr, write, caller));
}

}  // namespace

asio::awaitable<ForwardResult> forward_to_leader(const ManagerContext& context, Proposal proposal,
                                                 const CallerIdentity& caller) {
  auto encoded =
      transport::encode(transport::kProposeActionsOp, transport::kActionsLabel, proposal.actions);
  if (!encoded) co_return tl::make_unexpected(ForwardError::codec(encoded.error()));
  EncodedWrite write{transport::as_bytes_field(*encoded), {}};
  if (!proposal.claims.empty()) {
    auto claims =
        transport::encode(transport::kProposeActionsOp, transport::kClaimsLabel, proposal.claims);
    if (!claims) co_return tl::make_unexpected(ForwardError::codec(claims.error()));
    write.claims = transport::as_bytes_field(*claims);
  }
  // A write through a manager whose own log cannot be written, or that cannot install the
  // leader's snapshot, would not show here.
  if (auto failure = context.store.storage_failure()) {
    co_return tl::make_unexpected(ForwardError::local_storage(*failure));
  }
  if (auto failure = context.store.snapshot_install_failure()) {
    co_return tl::make_unexpected(ForwardError::not_applying(*failure));
  }
  auto leader = context.store.leader_addr();
  if (!leader) co_return tl::make_unexpected(ForwardError::no_leader());
  const std::optional<raft::NodeId> leader_id = context.store.metrics().current_leader;
  auto channels = context.require_channels("forwarding a store transaction");
  if (!channels)
    co_return tl::make_unexpected(ForwardError::rpc(*leader, channels.error().message));

  std::string current = *leader;
  for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
    // A redirect names another leader: the wait for the lost leader follows the first only.
    auto called = co_await call_while_led(context.store, attempt == 1 ? leader_id : std::nullopt,
                                          *channels, current, write, caller);
    if (!called) co_return tl::make_unexpected(std::move(called.error()));
    CallResult& reply = *called;
    if (reply) {
      auto response = transport::decode<ProposalResponse>(
          transport::kProposeActionsOp, transport::kProposalResponseLabel, reply->response());
      if (!response) co_return tl::make_unexpected(ForwardError::codec(response.error()));
      if (auto version = response->version()) {
        co_return co_await await_local_apply(context.store, current, *version);
      }
      co_return outcome_of(*response);
    }
    const Status& status = reply.error();
    if (status.code == StatusCode::kFailedPrecondition) {
      auto next = proto::leader_addr_from_status(status);
      if (!next) co_return tl::make_unexpected(ForwardError::no_leader());
      if (attempt == 2 || *next == current) {
        co_return tl::make_unexpected(ForwardError::too_many_redirects(current, attempt));
      }
      VORN_DEBUG(kForwardTarget)
          .field("from", current)
          .field("to", *next)
          .message("forwarded proposal redirected to the current leader");
      current = std::move(*next);
      continue;
    }
    if (is_storage_refusal(status)) {
      co_return tl::make_unexpected(ForwardError::leader_storage(current, status.message));
    }
    if (breaks_connection(status.code)) channels->forget(current);
    if (!was_sent(status)) {
      co_return tl::make_unexpected(
          ForwardError::unsent(current, transport::status_reason(status)));
    }
    co_return tl::make_unexpected(ForwardError::rpc(current, transport::status_reason(status),
                                                    may_have_applied(status.code)));
  }
  co_return tl::make_unexpected(ForwardError::too_many_redirects(current, 2));
}

namespace {

// The outcome of the transaction on this leader, or the status to answer.
asio::awaitable<tl::expected<ProposalResponse, Status>> apply_locally(const ClusterStore& store,
                                                                      Proposal proposal) {
  const Actions& actions = proposal.actions;
  if (actions.size() > kMaxProposalActions) {
    co_return ProposalResponse::rejected(
        ProposalRejection{ProposalRejection::TooManyActions{actions.size()}});
  }
  auto measured =
      transport::encode(transport::kProposeActionsOp, transport::kActionsLabel, actions);
  if (!measured)
    co_return tl::make_unexpected(Status(StatusCode::kInternal, measured.error().message()));
  if (measured->size() > kMaxProposalBytes) {
    co_return ProposalResponse::rejected(
        ProposalRejection{ProposalRejection::TooLarge{measured->size()}});
  }
  std::optional<tl::expected<std::uint64_t, ProposeError>> proposed;
  try {
    proposed.emplace(co_await store.propose(std::move(proposal)));
  } catch (const cbor::EncodeError& e) {
    co_return tl::make_unexpected(Status(StatusCode::kInternal, e.message()));
  }
  if (*proposed) co_return ProposalResponse::applied(**proposed);
  const ProposeError& error = proposed->error();
  if (const auto* rejection = error.rejection()) co_return ProposalResponse::rejected(*rejection);
  if (error.kind() == ProposeError::Kind::NotLeader) {
    // The entry may still commit: a redirect would make the caller send it again. Say that the
    // outcome is unknown and let the caller re-read.
    const auto hint = error.leader_hint();
    co_return tl::make_unexpected(Status(
        StatusCode::kAborted,
        fmt::format("leadership changed while the transaction was being proposed (leader hint "
                    "{}); the outcome is unknown. Re-read before retrying",
                    text_or_none(hint, [](raft::NodeId n) { return std::to_string(n); }))));
  }
  if (error.kind() == ProposeError::Kind::Storage) {
    // Said from the follower's side: the cause, not "this manager's" log.
    Status refused(
        StatusCode::kUnavailable,
        store.storage_failure().value_or(store.space_shortage().value_or("a write to it failed")));
    refused.metadata.add(std::string(kRefusalKey), std::string(kStorageRefusal));
    co_return tl::make_unexpected(std::move(refused));
  }
  co_return tl::make_unexpected(Status(StatusCode::kInternal, error.message()));
}

}  // namespace

asio::awaitable<proto::Reply<proto::v1::ProposeActionsResponse>> serve_propose_actions(
    const ManagerSlot& slot, proto::Request<proto::v1::ProposeActionsRequest> request) {
  const ca::PeerIdentity* caller = caller_identity(request.extensions);
  if (caller == nullptr) {
    co_return tl::make_unexpected(
        Status(StatusCode::kInternal,
               "no peer identity on this request: the service was registered without the "
               "authorization interceptor (see vorn_cluster::server::ServerBuilder::add_service)"));
  }
  auto context = slot.require("ProposeActions");
  if (!context) co_return tl::make_unexpected(std::move(context.error()));
  if (!context->store.metrics().is_leader) {
    const auto leader = context->store.leader_addr();
    co_return tl::make_unexpected(proto::leader_redirect_status(
        leader ? std::optional<std::string_view>(*leader) : std::nullopt,
        "this manager is not the raft leader; retry against the address in the "
        "vorn-leader-addr metadata"));
  }
  auto actions = transport::decode<Actions>(transport::kProposeActionsOp, transport::kActionsLabel,
                                            request.message.actions());
  if (!actions) co_return tl::make_unexpected(transport::decode_status(actions.error()));
  Proposal proposal{std::move(*actions), {}};
  if (!request.message.claims().empty()) {
    auto claims = transport::decode<transport::Claims>(
        transport::kProposeActionsOp, transport::kClaimsLabel, request.message.claims());
    if (!claims) co_return tl::make_unexpected(transport::decode_status(claims.error()));
    proposal.claims = std::move(*claims);
  }
  const auto& forwarded = request.message.forwarded();
  VORN_INFO(kForwardTarget)
      .field("forwarded_by", caller->node_id.str())
      .field("forwarded_by_role", ca::role_word(caller->role))
      .field("origin_cn", forwarded.cn())
      .field("origin_ou", forwarded.ou())
      .field("actions", proposal.actions.size())
      .message("applying a forwarded store transaction");
  auto outcome = co_await apply_locally(context->store, std::move(proposal));
  if (!outcome) co_return tl::make_unexpected(std::move(outcome.error()));
  auto encoded =
      transport::encode(transport::kProposeActionsOp, transport::kProposalResponseLabel, *outcome);
  if (!encoded)
    co_return tl::make_unexpected(Status(StatusCode::kInternal, encoded.error().message()));
  proto::v1::ProposeActionsResponse response;
  response.set_response(transport::as_bytes_field(*encoded));
  co_return proto::Response<proto::v1::ProposeActionsResponse>{std::move(response), {}};
}

}  // namespace vorn::cluster
