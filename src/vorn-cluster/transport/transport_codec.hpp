// The payloads of the consensus RPCs and of forwarded writes: CBOR inside the protobuf bytes fields
// of the internal RPC messages, with the errors of the cluster transport.
//
// encode/decode take the RPC's op label ("vote", "append_entries", "install_snapshot",
// "propose_actions") and the payload label ("VoteRequest", "Result<VoteResponse, RaftError>", ...)
// so that a failure on either side names the same RPC and payload. They are instantiated for the
// payload types below only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-proto/status.hpp"
#include "vorn-raft/errors.hpp"
#include "vorn-raft/rpc.hpp"

namespace vorn::cluster::transport {

inline constexpr std::string_view kTransportTarget = "vorn_cluster::transport";

// Op labels.
inline constexpr std::string_view kVoteOp = "vote";
inline constexpr std::string_view kAppendEntriesOp = "append_entries";
inline constexpr std::string_view kInstallSnapshotOp = "install_snapshot";
inline constexpr std::string_view kProposeActionsOp = "propose_actions";

// Payload labels.
inline constexpr std::string_view kVoteRequestLabel = "VoteRequest";
inline constexpr std::string_view kVoteReplyLabel = "Result<VoteResponse, RaftError>";
inline constexpr std::string_view kAppendEntriesRequestLabel = "AppendEntriesRequest";
inline constexpr std::string_view kAppendEntriesReplyLabel =
    "Result<AppendEntriesResponse, RaftError>";
inline constexpr std::string_view kInstallSnapshotRequestLabel = "InstallSnapshotRequest";
inline constexpr std::string_view kInstallSnapshotReplyLabel =
    "Result<InstallSnapshotResponse, RaftError<InstallSnapshotError>>";
inline constexpr std::string_view kActionsLabel = "Vec<StoreAction>";
inline constexpr std::string_view kClaimsLabel = "Vec<StoreClaim>";
inline constexpr std::string_view kProposalResponseLabel = "ProposalResponse";

// The payload types.
using AppendEntriesRequest = raft::AppendEntriesRequest<ClusterRaftTypes>;
using VoteReply = raft::Result<raft::VoteResponse, raft::RaftError<>>;
using AppendEntriesReply = raft::Result<raft::AppendEntriesResponse, raft::RaftError<>>;
using InstallSnapshotReply =
    raft::Result<raft::InstallSnapshotResponse, raft::RaftError<raft::SnapshotMismatch>>;
using Actions = std::vector<core::StoreAction>;
using Claims = std::vector<core::StoreClaim>;

// A payload that could not be written or read.
class CodecError : public Error {
 public:
  // "raft {op}: {direction} the CBOR payload of {what}: {message}"
  CodecError(std::string_view op, std::string_view direction, std::string_view what,
             std::string message);

  const std::string& op() const noexcept { return op_; }
  const std::string& direction() const noexcept { return direction_; }
  const std::string& what_payload() const noexcept { return what_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string op_;
  std::string direction_;
  std::string what_;
  std::string detail_;
};

// One consensus RPC that failed as the calling side sees it.
class PeerRpcError : public Error {
 public:
  // "raft {op} to member {target} at {addr}: {reason}"
  PeerRpcError(std::string_view op, std::uint64_t target, std::string addr, std::string reason);

  const std::string& op() const noexcept { return op_; }
  std::uint64_t target() const noexcept { return target_; }
  const std::string& addr() const noexcept { return addr_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string op_;
  std::uint64_t target_;
  std::string addr_;
  std::string reason_;
};

// The consensus network could not be set up.
class TransportError : public Error {
 public:
  enum class Kind { InvalidPeerAddress, Tls };

  // "peer address {addr:?} is not a usable host:port endpoint: {reason}"
  static TransportError invalid_peer_address(std::string_view addr, std::string_view reason);
  // "building the raft client TLS configuration: {tls error}"
  static TransportError tls(const Error& tls_error);

  Kind kind() const noexcept { return kind_; }

 private:
  TransportError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// Writes `value`'s CBOR form.
template <class T>
tl::expected<std::vector<std::uint8_t>, CodecError> encode(std::string_view op,
                                                           std::string_view what, const T& value);

// Reads one value from the front of `bytes` (what follows is not examined). Nesting deeper than
// 256 levels, a repeated key and a missing required key are refused.
template <class T>
tl::expected<T, CodecError> decode(std::string_view op, std::string_view what,
                                   std::span<const std::uint8_t> bytes);

template <class T>
tl::expected<T, CodecError> decode(std::string_view op, std::string_view what,
                                   std::string_view bytes) {
  return decode<T>(op, what,
                   std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// INVALID_ARGUMENT with the error's text, for a request that cannot be read.
proto::Status decode_status(const CodecError& error);
// INTERNAL with the error's text, for a reply that cannot be written.
proto::Status encode_status(const CodecError& error);

// The status code's name as the transport's texts write it: "Ok", "Cancelled", "Unknown",
// "InvalidArgument", ... "Unauthenticated".
std::string_view code_name(proto::StatusCode code);

// "{code name}: {message}"
std::string status_reason(const proto::Status& status);

// The byte string of an encoded payload, for a protobuf bytes field.
inline std::string as_bytes_field(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace vorn::cluster::transport
