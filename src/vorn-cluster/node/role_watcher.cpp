/*
 * Turns the raft metrics stream into log events. A coroutine keeps the last role it saw, sleeps
 * until the state or known leader differs from it, passes both to log_role_change and then makes
 * the new role its baseline. When the metrics channel closes, the loop ends and the engine's stop
 * is logged as an error. The is_sole_voter overloads read the same metrics but share nothing with
 * the watcher.
 */
#include "vorn-cluster/node/role_watcher.hpp"

#include <cctype>
#include <functional>
#include <string>

#include "vorn-base/log/log.hpp"

namespace vorn::cluster {

namespace {

logging::Value leader_value(const std::optional<raft::NodeId>& leader) {
  if (leader) return logging::Value(*leader);
  return logging::Value(logging::display("none"));
}

std::string state_name(raft::ServerState state) {
  std::string name(raft::to_string(state));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The final std::get relies on StorageError being the one alternative left after the two checks
// above it; with another alternative it would throw std::bad_variant_access.
std::string_view fatal_kind(const raft::Fatal& fatal) {
  if (std::holds_alternative<raft::BrokenInvariant>(fatal.v)) return "broken_invariant";
  if (std::holds_alternative<raft::Stopped>(fatal.v)) return "stopped";
  const auto& storage = std::get<raft::StorageError>(fatal.v);
  return std::holds_alternative<raft::StorageIOError>(storage.v) ? "storage_io"
                                                                 : "storage_defensive";
}

// Built outside the coroutine (no lambda temporaries inside coroutine bodies).
std::function<bool(const raft::RaftMetrics&)> role_changed_from(RoleState previous) {
  // Captures the old role by value, so the predicate does not depend on the coroutine's
  // `previous`, which is reassigned after each wake-up.
  return [previous](const raft::RaftMetrics& m) {
    return !(RoleState{m.state, m.current_leader} == previous);
  };
}

boost::asio::awaitable<void> watch_roles(raft::WatchReceiver<raft::RaftMetrics> metrics) {
  // The role found at the start is only a baseline and gets no event of its own.
  const raft::RaftMetrics first = metrics.borrow();
  RoleState previous{first.state, first.current_leader};
  for (;;) {
    // Only a change of role or leader wakes the watcher, not the commits and applies that
    // change the metrics many times a second.
    const bool open = co_await metrics.changed_where(role_changed_from(previous));
    if (!open) break;
    // Reads the metrics afresh after the wake-up. Should the role have returned to `previous` by
    // then, log_role_change sees two equal values and writes nothing.
    const raft::RaftMetrics m = metrics.borrow();
    const RoleState next{m.state, m.current_leader};
    log_role_change(previous, next, m.id, m.current_term);
    previous = next;
  }
  // The engine's own error goes first: the line after it points at it.
  if (const auto fatal = metrics.borrow().running_state) {
    VORN_ERROR(kNodeTarget)
        .field("kind", fatal_kind(*fatal))
        .field("error", fatal->to_string())
        .message("the raft engine stopped: {}", fatal->to_string());
  }
  VORN_ERROR(kNodeTarget)
      .message(
          "this manager's raft engine has stopped and nothing will restart it: this node cannot "
          "lead, replicate or commit any cluster write until vornd is restarted ('service vornd "
          "restart'), and reads it still answers are frozen at the last state it applied. The "
          "reason is the raft error logged just above this line");
}

}  // namespace

bool log_role_change(const RoleState& previous, const RoleState& next, raft::NodeId raft_id,
                     raft::Term term) {
  if (previous == next) return false;
  // Gained and lost depend on the state alone. A leader whose known leader goes from 7 to none is
  // leader on both sides, so it falls through to the general transition event.
  const bool was_leader = previous.state == raft::ServerState::Leader;
  const bool is_leader = next.state == raft::ServerState::Leader;
  if (!was_leader && is_leader) {
    VORN_INFO(kNodeTarget)
        .field("raft_id", raft_id)
        .field("term", term)
        .message("raft leadership gained");
  } else if (was_leader && !is_leader) {
    VORN_INFO(kNodeTarget)
        .field("raft_id", raft_id)
        .field("term", term)
        .field("leader", leader_value(next.leader))
        .message("raft leadership lost");
  } else {
    VORN_INFO(kNodeTarget)
        .field("raft_id", raft_id)
        .field("term", term)
        .field("state", state_name(next.state))
        .field("leader", leader_value(next.leader))
        .message("raft role transition");
  }
  return true;
}

JoinHandle<void> spawn_role_watcher(const boost::asio::any_io_executor& executor,
                                    const ClusterRaft& raft) {
  return spawn(executor, watch_roles(raft.metrics()));
}

bool is_sole_voter(const raft::RaftMetrics& metrics, raft::NodeId raft_id) {
  const auto voters = metrics.membership_config.membership.voter_ids();
  // No voters counts as sole, which covers a node without a configuration. A joint configuration
  // of {1} and {1, 2} yields two voters, so the answer for 1 is false.
  return voters.empty() || (voters.size() == 1 && *voters.begin() == raft_id);
}

bool is_sole_voter(const ClusterRaft& raft, raft::NodeId raft_id) {
  return is_sole_voter(raft.metrics().borrow(), raft_id);
}

}  // namespace vorn::cluster
