/*
 * Builds the errors that end an agent session and recognises the manager's answers that mean this
 * node was removed from the cluster. Each factory fixes the kind and either composes the text from
 * its arguments or takes it over from a lower-level error. Only the rpc factory also stores the
 * gRPC status, and removal_answer needs that status to tell a removal from other failures.
 */
#include "vorn-dispatcher/agent/session_error.hpp"

#include <fmt/format.h>

#include "vorn-ca/tls.hpp"

namespace vorn::dispatcher {

SessionError SessionError::no_manager() {
  return SessionError(Kind::NoManager,
                      "no manager to connect to: the manager list is empty and this node has no "
                      "local manager socket");
}

SessionError SessionError::connect(std::string_view endpoint, std::string_view channel_error) {
  return SessionError(Kind::Connect, fmt::format("connecting to {}: {}", endpoint, channel_error));
}

SessionError SessionError::rpc(std::string_view method, proto::Status status) {
  // The text is formatted before the status is moved into the error, because the move may leave
  // nothing to print.
  std::string text = fmt::format("dispatcher rpc {} failed: {}", method, status.to_string());
  return SessionError(Kind::Rpc, std::move(text), std::move(status));
}

SessionError SessionError::stream_ended(std::string_view stream) {
  return SessionError(Kind::StreamEnded,
                      fmt::format("the {} stream ended; re-registering", stream));
}

SessionError SessionError::superseded(std::string_view issued, std::string_view held) {
  return SessionError(
      Kind::Superseded,
      fmt::format("session superseded: the manager issued session {} while this agent held {}",
                  issued, held));
}

SessionError SessionError::sequence(const SequenceGap& gap) {
  return SessionError(Kind::Sequence, gap.message());
}

SessionError SessionError::codec(const CodecError& error) {
  return SessionError(Kind::Codec, error.message());
}

SessionError SessionError::apply(const ApplyError& error) {
  return SessionError(Kind::Apply, error.message());
}

SessionError SessionError::description_changed() {
  return SessionError(Kind::DescriptionChanged,
                      "the node description changed; re-registering so the manager sees it");
}

bool removal_answer(const SessionError& error, std::string_view node_id) {
  // The check for a status keeps the dereference below valid.
  if (error.kind() != SessionError::Kind::Rpc || !error.status()) return false;
  const proto::Status& status = *error.status();
  if (status.code == proto::StatusCode::kNotFound) return status.message == kNodeRemovedText;
  if (status.code == proto::StatusCode::kPermissionDenied) {
    // An empty id is ruled out first, so a node that has no id yet never matches a blacklist text.
    return !node_id.empty() && status.message == ca::AuthzError::blacklisted(node_id).message();
  }
  return false;
}

}  // namespace vorn::dispatcher
