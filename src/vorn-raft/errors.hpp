// Errors of the consensus library: storage failures (which stop the engine), fatal errors, the
// refusals of client writes, initialisation and membership changes, and the RPC error kinds a
// transport reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vorn-raft/records.hpp"

namespace vorn::raft {

enum class ErrorVerb { Read, Write, Seek, Delete };

struct ErrorSubject {
  enum class Kind { Store, Vote, Logs, Log, LogIndex, Snapshot, StateMachine, Apply };
  Kind kind = Kind::Store;
  std::optional<LogId> log_id;
  std::optional<Index> index;
  std::optional<std::string> snapshot_id;
  bool operator==(const ErrorSubject&) const = default;
};

inline ErrorSubject subject_of(ErrorSubject::Kind k) {
  ErrorSubject s;
  s.kind = k;
  return s;
}

// A storage operation that failed.
struct StorageIOError {
  ErrorSubject subject;
  ErrorVerb verb = ErrorVerb::Read;
  std::string message;
  bool operator==(const StorageIOError&) const = default;
};

// An invariant of the storage contract that was violated (by storage or by a peer).
struct DefensiveError {
  ErrorSubject subject;
  std::string violation;
  bool operator==(const DefensiveError&) const = default;
};

struct StorageError {
  std::variant<StorageIOError, DefensiveError> v;
  std::string to_string() const;
  bool operator==(const StorageError&) const = default;
};

struct BrokenInvariant {
  bool operator==(const BrokenInvariant&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
struct Fatal {
  std::variant<BrokenInvariant, Stopped, StorageError> v;
  std::string to_string() const;
  bool operator==(const Fatal&) const = default;
};

struct SnapshotMismatch {
  SnapshotSegmentId expect, got;
  bool operator==(const SnapshotMismatch&) const = default;
};
struct NoApiError {
  bool operator==(const NoApiError&) const = default;
};

template <class E = NoApiError>
struct RaftError {
  std::variant<Fatal, E> v;
  bool operator==(const RaftError&) const = default;
};

// Refusals of the client-facing calls.
struct ForwardToLeader {
  std::optional<NodeId> leader_id;
  std::optional<Node> leader_node;
  bool operator==(const ForwardToLeader&) const = default;
};
struct InProgress {
  std::optional<LogId> committed;
  LogId membership_log_id;
  bool operator==(const InProgress&) const = default;
};
struct EmptyMembership {
  bool operator==(const EmptyMembership&) const = default;
};
struct LearnerNotFound {
  NodeId node_id{};
  bool operator==(const LearnerNotFound&) const = default;
};
using ChangeMembershipError = std::variant<InProgress, EmptyMembership, LearnerNotFound>;
// A client write whose entry could never be replicated: it does not fit one peer message.
struct EntryTooLarge {
  std::uint64_t size{};
  std::uint64_t limit{};
  bool operator==(const EntryTooLarge&) const = default;
};
using ClientWriteError = std::variant<ForwardToLeader, ChangeMembershipError, Fatal, EntryTooLarge>;

struct NotAllowed {
  std::optional<LogId> last_log_id;
  Vote vote;
  bool operator==(const NotAllowed&) const = default;
};
struct NotInMembers {
  NodeId id{};
  bool operator==(const NotInMembers&) const = default;
};
using InitializeError = std::variant<NotAllowed, NotInMembers, Fatal>;

struct ConfigError {
  std::string message;
  bool operator==(const ConfigError&) const = default;
};

// RPC error kinds a transport reports to the engine.
enum class RpcKind { Vote, AppendEntries, InstallSnapshot };
struct RpcOption {
  std::chrono::milliseconds hard_ttl{};
};
// Keeps a transport error's type name and display text.
struct WrappedError {
  std::string type_name;
  std::string text;
  bool operator==(const WrappedError&) const = default;
};
struct RpcTimeout {
  RpcKind action = RpcKind::AppendEntries;
  NodeId id{};
  NodeId target{};
  std::chrono::milliseconds timeout{};
  bool operator==(const RpcTimeout&) const = default;
};
struct Unreachable {  // the engine backs off before the next try
  WrappedError source;
  bool operator==(const Unreachable&) const = default;
};
struct NetworkError {  // the engine retries at the next heartbeat
  WrappedError source;
  bool operator==(const NetworkError&) const = default;
};
template <class E>
struct RemoteError {
  NodeId target{};
  RaftError<E> source;
  bool operator==(const RemoteError&) const = default;
};
template <class E = NoApiError>
using RpcError = std::variant<RpcTimeout, Unreachable, NetworkError, RemoteError<E>>;

// Display texts.
std::string to_string(const ErrorSubject& s);
std::string to_string(ErrorVerb v);
std::string to_string(const ForwardToLeader& e);
std::string to_string(const ChangeMembershipError& e);
std::string to_string(const ClientWriteError& e);
std::string to_string(const InitializeError& e);
std::string to_string(const RaftError<NoApiError>& e);
std::string to_string(const RaftError<SnapshotMismatch>& e);
std::string to_string(const RpcError<NoApiError>& e);
std::string to_string(const std::optional<LogId>& id);

}  // namespace vorn::raft
