// The error that ends one agent session (one attempt of the agent's loop). Every variant shows
// the system's text; an Rpc error keeps the gRPC status, so the loop can follow a redirect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-dispatcher/error.hpp"
#include "vorn-dispatcher/sequence.hpp"
#include "vorn-proto/status.hpp"

namespace vorn::dispatcher {

class SessionError : public Error {
 public:
  enum class Kind {
    NoManager,
    Connect,
    Rpc,
    StreamEnded,
    Superseded,
    Sequence,
    Codec,
    Apply,
    DescriptionChanged
  };

  // "no manager to connect to: the manager list is empty and this node has no local manager
  // socket"
  static SessionError no_manager();
  // "connecting to {endpoint}: {channel error}"
  static SessionError connect(std::string_view endpoint, std::string_view channel_error);
  // "dispatcher rpc {method} failed: {status}"
  static SessionError rpc(std::string_view method, proto::Status status);
  // "the {stream} stream ended; re-registering"
  static SessionError stream_ended(std::string_view stream);
  // "session superseded: the manager issued session {issued} while this agent held {held}"
  static SessionError superseded(std::string_view issued, std::string_view held);
  static SessionError sequence(const SequenceGap& gap);
  static SessionError codec(const CodecError& error);
  static SessionError apply(const ApplyError& error);
  // "the node description changed; re-registering so the manager sees it"
  static SessionError description_changed();

  Kind kind() const noexcept { return kind_; }
  // The status of an Rpc error; none for the other kinds.
  const std::optional<proto::Status>& status() const noexcept { return status_; }

 private:
  SessionError(Kind kind, std::string message, std::optional<proto::Status> status = {})
      : Error(std::move(message)), kind_(kind), status_(std::move(status)) {}
  Kind kind_;
  std::optional<proto::Status> status_;
};

// The text a leader's session stream ends with when this node's object is gone.
inline constexpr std::string_view kNodeRemovedText = "this node was removed from the cluster";

// True when `error` is a manager's answer that node `node_id` was removed from the cluster: the
// session stream's NotFound for a node object that is gone, or the PermissionDenied that refuses
// this node's blacklisted certificate, each with exactly the text the manager sends. No other
// status, text or kind of failure (a dial, a timeout, a redirect) counts.
bool removal_answer(const SessionError& error, std::string_view node_id);

// The method names of the dispatcher calls as an Rpc error names them.
inline constexpr std::string_view kSessionMethod = "Session";
inline constexpr std::string_view kHeartbeatMethod = "Heartbeat";
inline constexpr std::string_view kAssignmentsMethod = "Assignments";
inline constexpr std::string_view kUpdateTaskStatusMethod = "UpdateTaskStatus";

}  // namespace vorn::dispatcher
