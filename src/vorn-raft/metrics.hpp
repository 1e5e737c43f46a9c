// The engine's published state: one value, replaced on every change.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vorn-raft/errors.hpp"
#include "vorn-raft/records.hpp"

namespace vorn::raft {

enum class ServerState { Learner, Follower, Candidate, Leader, Shutdown };
std::string_view to_string(ServerState s);

struct RaftMetrics {
  NodeId id{};
  Term current_term{};
  Vote vote;
  ServerState state = ServerState::Follower;
  std::optional<NodeId> current_leader;
  std::optional<Index> last_log_index;
  std::optional<LogId> last_applied;
  std::optional<LogId> snapshot;
  std::optional<LogId> purged;
  StoredMembership membership_config;  // the effective membership: latest in the log
  // Leader only: the matched log id per replication target.
  std::optional<std::map<NodeId, std::optional<LogId>>> replication;
  // Leader only: the replication targets that answered within election_timeout_min and apply
  // what it commits (a target that answers but cannot install the snapshot it needs does not).
  std::optional<std::set<NodeId>> reachable;
  // Why this node cannot install the snapshot its leader sent it (the state machine's failure),
  // from that failure until a snapshot installs or its log follows the leader's again: it does
  // not apply what the leader commits meanwhile.
  std::optional<std::string> snapshot_install_failure;
  std::optional<Fatal> running_state;
  bool operator==(const RaftMetrics&) const = default;
};

}  // namespace vorn::raft
