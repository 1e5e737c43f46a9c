// Node liveness on the leader: the heartbeat period handed to each node, one deadline per
// registered node, the nodes found down and those whose tasks were already orphaned. Every
// operation is synchronous, works on memory only and takes the current time as an argument; the
// dispatcher holds one Liveness behind a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/random.hpp"
#include "vorn-core/id.hpp"
#include "vorn-dispatcher/manager/settings.hpp"

namespace vorn::dispatcher {

inline constexpr std::string_view kLivenessTarget = "vorn_dispatcher::liveness";

using Instant = Clock::time_point;
using Nanos = std::chrono::nanoseconds;

// `d` times `factor`, saturating at the largest duration.
Nanos saturating_times(Nanos d, std::uint64_t factor);

struct HeartbeatConfig {
  Nanos period = 5s;
  Nanos jitter = 500ms;

  // The period to hand to a node: `period` plus a uniform offset in [-jitter, +jitter) drawn
  // from `fraction` (uniform in [0, 1)), never below 1 ms.
  Nanos dictate(const FractionSource& fraction) const;
};

struct NodeEntry {
  enum class State { Unknown, Down, Alive };
  // Absent for a node that is only expected.
  std::optional<std::string> session;
  Nanos period{};
  Instant deadline{};
  State state = State::Unknown;
};

struct Sweep {
  std::vector<core::Id> down;
  std::vector<core::Id> orphan;
};

struct NotRegistered {
  core::Id node_id;
};
struct StaleSession {
  core::Id node_id;
  std::string presented;
  std::string held;
};
using SessionRejection = std::variant<NotRegistered, StaleSession>;

class Liveness {
 public:
  explicit Liveness(const HeartbeatSettings& settings);

  // Makes the node alive under this session (it starts afresh after being down or orphaned);
  // answers the entry it replaced.
  std::optional<NodeEntry> register_session(const core::Id& node_id, std::string session_id,
                                            Nanos period, Instant now);
  // For a node the store knows but that holds no session here: an entry without session whose
  // deadline is the leadership grace away. False when the node has an entry.
  bool expect(const core::Id& node_id, Instant now);
  // Renews the deadline to the grace of the new period and makes the node alive.
  std::variant<Nanos, SessionRejection> heartbeat(const core::Id& node_id,
                                                  std::string_view session_id, Nanos period,
                                                  Instant now);
  // A down node must register again, even with its old session id.
  std::optional<SessionRejection> validate(const core::Id& node_id,
                                           std::string_view session_id) const;
  std::optional<NodeEntry> forget(const core::Id& node_id);
  // A node a sweep just found overdue that is alive all the same (a manager joining the raft
  // group, still taking in the cluster's state before its agent can open a session): no longer
  // down but alive (unknown without a session), its deadline one grace from now. Nothing for a
  // node this table does not hold.
  void hold(const core::Id& node_id, Instant now);
  // Each node is reported down once per outage, and for orphaning once per outage.
  Sweep sweep(Instant now);
  // The time until the next sweep has work; none when nothing waits.
  std::optional<Nanos> next_deadline(Instant now) const;
  // Every live node gets the leadership grace (it may not have heard of this leader yet).
  void leadership_gained(Instant now);
  // This manager heard nothing until `now` (its process was stopped or starved: the sweep woke
  // long after it was due), so no node's silence before `now` counts: every node not down gets
  // its full grace from `now` (an expected node the leadership grace). Answers how many moved.
  std::size_t resume_after_stall(Instant now);
  // Clears everything; answers the (node id, session id) of every registered session.
  std::vector<std::pair<core::Id, std::string>> leadership_lost();

  const std::map<core::Id, NodeEntry>& nodes() const { return nodes_; }
  const std::map<core::Id, Instant>& down() const { return down_; }
  const std::map<core::Id, Instant>& orphaned() const { return orphaned_; }
  const HeartbeatConfig& config() const { return config_; }
  // The config's period times the grace times the leadership factor.
  Nanos leadership_grace() const;

 private:
  Nanos grace_of(Nanos period) const { return saturating_times(period, grace_); }

  HeartbeatConfig config_;
  Nanos down_period_;
  std::uint32_t grace_;
  std::uint32_t leadership_factor_;
  std::map<core::Id, NodeEntry> nodes_;
  std::map<core::Id, Instant> down_;
  std::map<core::Id, Instant> orphaned_;
};

}  // namespace vorn::dispatcher
