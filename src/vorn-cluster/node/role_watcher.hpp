// The role watcher of a running manager: one event per change of this node's consensus role or of
// the leader it knows, and one loud error when the consensus engine stops by itself. Also the two
// membership queries the rest of the node asks of the metrics.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string_view>

#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/node/cluster_raft.hpp"
#include "vorn-raft/metrics.hpp"

namespace vorn::cluster {

inline constexpr std::string_view kNodeTarget = "vorn_cluster::node";

// What the watcher compares between two metrics values.
struct RoleState {
  raft::ServerState state = raft::ServerState::Follower;
  std::optional<raft::NodeId> leader;
  bool operator==(const RoleState&) const = default;
};

// Logs the event for the step from `previous` to `next` ("raft leadership gained", "raft
// leadership lost" or "raft role transition"); nothing when neither the state nor the leader
// changed. Returns whether an event was written.
bool log_role_change(const RoleState& previous, const RoleState& next, raft::NodeId raft_id,
                     raft::Term term);

// Follows the metrics of `raft` until aborted or until the engine stops (then logs the
// engine-stopped error once and ends).
JoinHandle<void> spawn_role_watcher(const boost::asio::any_io_executor& executor,
                                    const ClusterRaft& raft);

// True when the voters of the current (possibly joint) configuration are none at all or exactly
// `raft_id`.
bool is_sole_voter(const raft::RaftMetrics& metrics, raft::NodeId raft_id);
bool is_sole_voter(const ClusterRaft& raft, raft::NodeId raft_id);

}  // namespace vorn::cluster
