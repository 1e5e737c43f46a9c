/*
 * Tracks each node through one deadline and turns silence first into a down report, then into an
 * orphan report. Three maps keyed by node id carry the state: nodes_ holds session, deadline and
 * state, down_ the time an outage was noticed, orphaned_ the outages already reported for
 * orphaning. Heartbeats push a deadline out, sweep acts on those that have passed, and
 * next_deadline tells the caller how long it can wait before sweeping again. An id in down_ must
 * have a Down entry in nodes_, so whatever revives or removes a node clears both marks too.
 */
#include "vorn-dispatcher/manager/liveness.hpp"

#include <algorithm>
#include <limits>

#include "vorn-base/assert.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::dispatcher {

Nanos saturating_times(Nanos d, std::uint64_t factor) {
  std::int64_t out = 0;
  // A negative duration also answers the maximum. The factor is range-checked before the cast,
  // because a value above the int64 maximum would turn negative there.
  if (d.count() < 0 ||
      factor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(d.count(), static_cast<std::int64_t>(factor), &out)) {
    return Nanos::max();
  }
  return Nanos(out);
}

namespace {

Nanos until(Instant deadline, Instant now) {
  // A deadline already passed gives zero, never a negative wait.
  return deadline <= now ? Nanos::zero() : deadline - now;
}

}  // namespace

Nanos HeartbeatConfig::dictate(const FractionSource& fraction) const {
  if (jitter == Nanos::zero()) return period;
  const double jitter_s = std::chrono::duration<double>(jitter).count();
  // Maps [0, 1) onto [-jitter, +jitter): with 500 ms of jitter a draw of 0.0 gives -0.5 s and 0.5
  // gives no offset.
  const double offset = fraction() * 2.0 * jitter_s - jitter_s;
  double seconds = std::chrono::duration<double>(period).count() + offset;
  if (seconds < 0.001) seconds = 0.001;
  // Checked before the rounding, since a double beyond the range of the int64 count cannot be
  // converted to it.
  if (seconds >= static_cast<double>(Nanos::max().count()) / 1e9) return Nanos::max();
  return std::chrono::round<Nanos>(std::chrono::duration<double>(seconds));
}

Liveness::Liveness(const HeartbeatSettings& settings)
    : config_{settings.period, settings.jitter},
      down_period_(settings.orphan_after),
      grace_(settings.grace_multiplier),
      leadership_factor_(settings.leader_change_multiplier) {}

Nanos Liveness::leadership_grace() const {
  // With a 5 s period, a grace of 3 and a factor of 2 this is 30 s.
  return saturating_times(grace_of(config_.period), leadership_factor_);
}

std::optional<NodeEntry> Liveness::register_session(const core::Id& node_id, std::string session_id,
                                                    Nanos period, Instant now) {
  NodeEntry entry{std::move(session_id), period, saturating_after(now, grace_of(period)),
                  NodeEntry::State::Alive};
  std::optional<NodeEntry> previous;
  if (auto it = nodes_.find(node_id); it != nodes_.end()) {
    // The old entry is moved out before it is overwritten, so the caller still gets the replaced
    // session id.
    previous = std::move(it->second);
    it->second = std::move(entry);
  } else {
    nodes_.emplace(node_id, std::move(entry));
  }
  // A mark left in orphaned_ would keep the next outage from ever being reported for orphaning.
  down_.erase(node_id);
  orphaned_.erase(node_id);
  return previous;
}

bool Liveness::expect(const core::Id& node_id, Instant now) {
  // An existing entry stays as it is, even a down one, so expecting a node cannot change a running
  // deadline.
  if (nodes_.contains(node_id)) return false;
  nodes_.emplace(node_id,
                 NodeEntry{std::nullopt, config_.period, saturating_after(now, leadership_grace()),
                           NodeEntry::State::Unknown});
  return true;
}

std::optional<SessionRejection> Liveness::validate(const core::Id& node_id,
                                                   std::string_view session_id) const {
  const auto it = nodes_.find(node_id);
  // An entry without a session answers the same as no entry, whatever id was presented.
  if (it == nodes_.end() || !it->second.session) return NotRegistered{node_id};
  if (*it->second.session == session_id && it->second.state != NodeEntry::State::Down) {
    return std::nullopt;
  }
  // Reached with a wrong id, or with the right id on a down node; in the second case presented and
  // held are equal.
  return StaleSession{node_id, std::string(session_id), *it->second.session};
}

std::variant<Nanos, SessionRejection> Liveness::heartbeat(const core::Id& node_id,
                                                          std::string_view session_id, Nanos period,
                                                          Instant now) {
  // Rejection comes before any change, so a refused heartbeat renews nothing. Past this line the
  // entry exists and at() cannot throw.
  if (auto rejection = validate(node_id, session_id)) return std::move(*rejection);
  NodeEntry& entry = nodes_.at(node_id);
  entry.period = period;
  entry.deadline = saturating_after(now, grace_of(period));
  entry.state = NodeEntry::State::Alive;
  return period;
}

void Liveness::hold(const core::Id& node_id, Instant now) {
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  // Alive as before the sweep when it holds a session: it shows as it did until that session's
  // successor registers.
  it->second.state = it->second.session ? NodeEntry::State::Alive : NodeEntry::State::Unknown;
  it->second.deadline = saturating_after(now, grace_of(it->second.period));
  // If the down_ mark stayed beside an entry that is no longer down, a later sweep would fail its
  // assertion once the down period had passed.
  down_.erase(node_id);
  orphaned_.erase(node_id);
}

std::optional<NodeEntry> Liveness::forget(const core::Id& node_id) {
  down_.erase(node_id);
  orphaned_.erase(node_id);
  // Extracting lets the entry be moved out to the caller; the handle is empty when the node was
  // not held.
  auto node = nodes_.extract(node_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

Sweep Liveness::sweep(Instant now) {
  Sweep out;
  for (auto& [node_id, entry] : nodes_) {
    // A deadline equal to now is already overdue: one at 15 s is reported by a sweep at 15 s.
    if (entry.state == NodeEntry::State::Down || entry.deadline > now) continue;
    entry.state = NodeEntry::State::Down;
    // The outage counts from the sweep that noticed it, not from the missed deadline.
    down_.insert_or_assign(node_id, now);
    out.down.push_back(node_id);
  }
  for (const auto& [node_id, since] : down_) {
    if (orphaned_.contains(node_id)) continue;
    const Nanos down_for = now > since ? Nanos(now - since) : Nanos::zero();
    if (down_for >= down_period_) out.orphan.push_back(node_id);
  }
  // The down_ entry stays in place; the orphaned_ mark alone keeps later sweeps from reporting the
  // node again.
  for (const core::Id& node_id : out.orphan) {
    const auto entry = nodes_.find(node_id);
    VORN_ASSERT(entry != nodes_.end() && entry->second.state == NodeEntry::State::Down,
                "node {} is reported for orphaning but its entry is not down", node_id.str());
    orphaned_.insert_or_assign(node_id, now);
  }
  return out;
}

std::optional<Nanos> Liveness::next_deadline(Instant now) const {
  std::optional<Nanos> soonest;
  const auto consider = [&soonest](Nanos d) { soonest = soonest ? std::min(*soonest, d) : d; };
  for (const auto& [node_id, entry] : nodes_) {
    // A node not down waits for its deadline, a down one for the end of its down period, and an
    // orphaned one for nothing.
    if (entry.state != NodeEntry::State::Down) consider(until(entry.deadline, now));
  }
  for (const auto& [node_id, since] : down_) {
    if (!orphaned_.contains(node_id)) consider(until(saturating_after(since, down_period_), now));
  }
  return soonest;
}

void Liveness::leadership_gained(Instant now) {
  const Nanos grace = leadership_grace();
  std::size_t moved = 0;
  for (auto& [node_id, entry] : nodes_) {
    // Down nodes keep their state and their place in down_, so the time towards orphaning runs on.
    if (entry.state == NodeEntry::State::Down) continue;
    entry.state = NodeEntry::State::Unknown;
    entry.deadline = saturating_after(now, grace);
    ++moved;
  }
  if (moved != 0) {
    VORN_INFO(kLivenessTarget)
        .field("nodes", moved)
        .field("grace_ms", std::chrono::duration_cast<std::chrono::milliseconds>(grace).count())
        .message("leadership changed: nodes moved to unknown state with a doubled grace period");
  }
}

std::size_t Liveness::resume_after_stall(Instant now) {
  std::size_t moved = 0;
  for (auto& [node_id, entry] : nodes_) {
    if (entry.state == NodeEntry::State::Down) continue;
    const Nanos grace = entry.session ? grace_of(entry.period) : leadership_grace();
    const Instant fresh = saturating_after(now, grace);
    // A deadline is never pulled in. If a leadership gain set it to 45 s, a resume at 20 s with a
    // 15 s grace offers only 35 s, so 45 s stands and the node is not counted.
    if (fresh <= entry.deadline) continue;
    entry.deadline = fresh;
    ++moved;
  }
  return moved;
}

std::vector<std::pair<core::Id, std::string>> Liveness::leadership_lost() {
  std::vector<std::pair<core::Id, std::string>> sessions;
  for (const auto& [node_id, entry] : nodes_) {
    // Down nodes that still hold a session are included; nodes only expected are not.
    if (entry.session) sessions.emplace_back(node_id, *entry.session);
  }
  // All three maps go together: a down_ mark without its entry in nodes_ would fail the assertion
  // in sweep.
  nodes_.clear();
  down_.clear();
  orphaned_.clear();
  return sessions;
}

}  // namespace vorn::dispatcher
