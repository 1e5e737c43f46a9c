/*
 * Turns the library's error values into display text. Each variant is visited with one lambda per
 * alternative, so an alternative added without its own text stops the build. Nested errors are
 * rendered by the function for the inner type, which lets texts chain from an RPC error through a
 * remote fatal error down to a storage failure. The functions share no state and can be called in
 * any order.
 */
#include "vorn-raft/errors.hpp"

#include <string>
#include <type_traits>

#include "vorn-base/overloaded.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::raft {
namespace {

// Term, node and index in one token: term 2, node 1, index 7 gives "T2-N1.7".
std::string str(const LogId& id) {
  return "T" + std::to_string(id.leader_id.term) + "-N" + std::to_string(id.leader_id.node_id) +
         "." + std::to_string(id.index);
}

std::string kind_name(RpcKind k) {
  switch (k) {
    case RpcKind::Vote:
      return "vote";
    case RpcKind::AppendEntries:
      return "append_entries";
    case RpcKind::InstallSnapshot:
      return "install_snapshot";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of a non-void function.
  return "rpc";
}

}  // namespace

// A plain LogId also lands here by implicit conversion to optional, which the in-memory log's
// invariant messages rely on.
std::string to_string(const std::optional<LogId>& id) {
  return text_or_none(id, [](const LogId& v) { return str(v); });
}

// The words must read on from "failed to " in StorageError::to_string, and so must the "access"
// fallback.
std::string to_string(ErrorVerb v) {
  switch (v) {
    case ErrorVerb::Read:
      return "read";
    case ErrorVerb::Write:
      return "write";
    case ErrorVerb::Seek:
      return "seek";
    case ErrorVerb::Delete:
      return "delete";
  }
  return "access";
}

// The kind decides which optional field is read; the others are ignored even when set. A subject
// built by subject_of carries no ids, so for Snapshot it reads "snapshot none".
std::string to_string(const ErrorSubject& s) {
  using K = ErrorSubject::Kind;
  switch (s.kind) {
    case K::Store:
      return "store";
    case K::Vote:
      return "vote";
    case K::Logs:
      return "logs";
    case K::Log:
      return "log entry " + to_string(s.log_id);
    case K::LogIndex:
      return "log index " + text_or_none(s.index, [](auto i) { return std::to_string(i); });
    case K::Snapshot:
      return "snapshot " + s.snapshot_id.value_or("none");
    case K::StateMachine:
      return "state machine";
    case K::Apply:
      return "apply " + to_string(s.log_id);
  }
  return "storage";
}

std::string StorageError::to_string() const {
  return std::visit(Overloaded{
                        [](const StorageIOError& e) {
                          // The member to_string hides the free overloads, hence the raft::
                          // prefix. A Write on log entry T2-N1.7 with message "disk full" gives
                          // "failed to write log entry T2-N1.7: disk full".
                          return "failed to " + raft::to_string(e.verb) + " " +
                                 raft::to_string(e.subject) + ": " + e.message;
                        },
                        [](const DefensiveError& e) {
                          return "storage invariant violated on " + raft::to_string(e.subject) +
                                 ": " + e.violation;
                        },
                    },
                    v);
}

std::string Fatal::to_string() const {
  return std::visit(Overloaded{
                        [](const BrokenInvariant&) {
                          // std::visit needs the same return type from every lambda, so the
                          // literal is wrapped to match the std::string of the StorageError case.
                          return std::string("raft core stopped on a broken invariant");
                        },
                        [](const Stopped&) { return std::string("raft core stopped"); },
                        [](const StorageError& e) { return "storage error: " + e.to_string(); },
                    },
                    v);
}

// The leader's id and its node are separate optionals, so each is rendered on its own and one may
// be absent while the other is known.
std::string to_string(const ForwardToLeader& e) {
  std::string s = "has to forward request to: ";
  s += text_or_none(e.leader_id, [](auto id) { return std::to_string(id); });
  s += ", ";
  s += text_or_none(e.leader_node, [](const auto& n) { return n.addr; });
  return s;
}

std::string to_string(const ChangeMembershipError& e) {
  return std::visit(
      Overloaded{
          [](const InProgress& p) {
            return "the cluster is already undergoing a configuration change at " +
                   str(p.membership_log_id) +
                   ", last committed membership log id: " + raft::to_string(p.committed);
          },
          [](const EmptyMembership&) { return std::string("new membership can not be empty"); },
          [](const LearnerNotFound& l) {
            return "learner " + std::to_string(l.node_id) + " not found: add it as learner first";
          },
      },
      e);
}

// ForwardToLeader and ChangeMembershipError match their own overloads exactly, so these calls do
// not convert back to ClientWriteError and recurse. Fatal is rendered through its member: a free
// to_string(f) would be ambiguous, since Fatal converts to both ClientWriteError and
// InitializeError.
std::string to_string(const ClientWriteError& e) {
  return std::visit(Overloaded{
                        [](const ForwardToLeader& f) { return to_string(f); },
                        [](const ChangeMembershipError& c) { return to_string(c); },
                        [](const Fatal& f) { return f.to_string(); },
                        [](const EntryTooLarge& t) {
                          return "entry of " + std::to_string(t.size) +
                                 " bytes is larger than the largest entry a peer message can "
                                 "carry (" +
                                 std::to_string(t.limit) + " bytes)";
                        },
                    },
                    e);
}

std::string to_string(const InitializeError& e) {
  return std::visit(
      Overloaded{
          [](const NotAllowed& n) {
            // With last log T2-N1.7 and a committed vote for node 2 in term 3, the text ends
            // "last_log_id: T2-N1.7 vote: T3-N2:committed".
            return "not allowed to initialize due to current raft state: "
                   "last_log_id: " +
                   to_string(n.last_log_id) + " vote: T" + std::to_string(n.vote.leader_id.term) +
                   "-N" + std::to_string(n.vote.leader_id.node_id) +
                   (n.vote.committed ? ":committed" : ":uncommitted");
          },
          [](const NotInMembers& n) {
            return "node " + std::to_string(n.id) + " has to be a member of the initial membership";
          },
          [](const Fatal& f) { return f.to_string(); },
      },
      e);
}

// NoApiError carries no data, so anything but a Fatal gets a fixed text.
std::string to_string(const RaftError<NoApiError>& e) {
  if (const auto* f = std::get_if<Fatal>(&e.v)) return f->to_string();
  return "api error";
}

std::string to_string(const RaftError<SnapshotMismatch>& e) {
  if (const auto* f = std::get_if<Fatal>(&e.v)) return f->to_string();
  // Fatal has been ruled out above, so this get finds the mismatch.
  const auto& m = std::get<SnapshotMismatch>(e.v);
  return "snapshot segment id mismatch, expect: " + m.expect.id + "+" +
         std::to_string(m.expect.offset) + ", got: " + m.got.id + "+" +
         std::to_string(m.got.offset);
}

// For wrapped transport errors only the text is shown; their type_name is left out.
std::string to_string(const RpcError<NoApiError>& e) {
  return std::visit(Overloaded{
                        [](const RpcTimeout& t) {
                          // A vote from node 1 to node 3 that ran out of 250 ms reads "timeout
                          // after 250ms when vote 1->3".
                          return "timeout after " + std::to_string(t.timeout.count()) + "ms when " +
                                 kind_name(t.action) + " " + std::to_string(t.id) + "->" +
                                 std::to_string(t.target);
                        },
                        [](const Unreachable& u) { return "unreachable node: " + u.source.text; },
                        [](const NetworkError& n) { return "network error: " + n.source.text; },
                        [](const RemoteError<NoApiError>& r) {
                          return "error from remote node " + std::to_string(r.target) + ": " +
                                 to_string(r.source);
                        },
                    },
                    e);
}

}  // namespace vorn::raft
