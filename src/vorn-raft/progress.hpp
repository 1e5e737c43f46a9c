// What a leader knows of one replication target (a follower or a learner), and the named
// transitions between its modes:
//
//   Probe     one request at a time until the follower's position is known; each Conflict steps
//             back exponentially, a Success moves to Pipeline.
//   Pipeline  up to the in-flight window of requests; a Conflict (an overtaken request, or
//             entries the follower lost before flushing) probes again from the last match.
//   Snapshot  a snapshot transfer is in flight and appends wait for it; once delivered the
//             follower is probed right after the snapshot.
//
// Orthogonal to the mode, a target can be paused (retry): after a failed call nothing is sent to
// it until the retry time. Every restart of the position bumps the generation, so that answers to
// requests sent before it no longer move the position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "vorn-raft/engine_io.hpp"
#include "vorn-raft/records.hpp"

namespace vorn::raft::engine {

class Progress {
 public:
  enum class Mode { Probe, Pipeline, Snapshot };

  // A target probed from `next_index`, last heard from at `now`.
  Progress(Index next_index, Time now);

  Mode mode() const;
  const std::optional<LogId>& matched() const { return matched_; }
  Index next_index() const { return next_index_; }
  std::uint64_t generation() const { return gen_; }
  std::size_t inflight() const { return inflight_.size(); }
  std::optional<CallId> snapshot_call() const { return snapshot_call_; }
  // The target answered a snapshot that it could not install it, and has been delivered none
  // and matched nothing since: it stays behind.
  bool snapshot_refused() const { return snapshot_refused_; }
  // Its answer to a snapshot said it could not install it.
  void refuse_snapshot() { snapshot_refused_ = true; }
  Time last_heard() const { return last_heard_; }
  // The highest commit index any request let the target take: the leader's commit index, but
  // no further than the request's last entry (a follower commits no further than that).
  const std::optional<LogId>& commit_sent() const { return commit_sent_; }
  // Requests that may be in flight in this mode: 1 when probing, `max_inflight` when pipelining,
  // none while a snapshot is in flight.
  std::size_t window(std::size_t max_inflight) const;
  // Paused after a failure until the retry time.
  bool paused(Time now) const { return retry_at_ > now; }
  // The time a paused target waits for, when it waits for one.
  std::optional<Time> retry_deadline(Time now) const;
  bool retry_due(Time now) const { return wants_retry_ && retry_at_ <= now; }

  // ---- transitions ----
  // A request went out carrying `count` entries (none for a heartbeat).
  void sent(CallId call, Index count);
  // A request let the target take the commit index `commit`.
  void sent_commit(const std::optional<LogId>& commit) {
    if (cmp(commit, commit_sent_) > 0) commit_sent_ = commit;
  }
  // The target needs purged entries: a snapshot goes first.
  void begin_snapshot(CallId call);
  // The target answered something (for check-quorum).
  void heard(Time now) {
    last_heard_ = now;
    failures_ = 0;
  }
  // Append requests that failed in a row since the target last answered.
  unsigned failures() const { return failures_; }
  // The replication loop looked at a paused target whose time had come.
  void resume() { wants_retry_ = false; }

  // Answers to an append request sent at generation `gen`, with prev_log_id `prev` and last log
  // id `last` (prev for a heartbeat).
  void on_success(CallId call, std::uint64_t gen, const std::optional<LogId>& last);
  // Returns whether the position moved (an answer to an older request does not move it).
  bool on_conflict(CallId call, std::uint64_t gen, const std::optional<LogId>& prev);
  void on_partial_success(CallId call, std::uint64_t gen, const std::optional<LogId>& matching);
  // The call failed (timeout, unreachable, a remote error): probe again from `prev` and pause.
  void on_failure(CallId call, std::uint64_t gen, const std::optional<LogId>& prev, Time retry_at);
  // A higher vote deposed the leader: the request is no longer outstanding.
  void on_dropped(CallId call) { inflight_.erase(call); }

  // The snapshot transfer ended: delivered up to `last` (appends resume after it) or not
  // (retried at `retry_at`).
  void on_snapshot_delivered(const LogId& last);
  void on_snapshot_failed(Time retry_at);
  void on_snapshot_dropped() { snapshot_call_.reset(); }

 private:
  bool current(std::uint64_t gen) const { return gen == gen_; }
  // Forgets the requests in flight and probes from `next` (never below the match).
  void restart_from(Index next);
  void pause_until(Time t);
  void match(const std::optional<LogId>& id);

  std::optional<LogId> matched_;
  Index next_index_{};
  std::set<CallId> inflight_;
  std::uint64_t gen_{};
  bool probing_ = true;
  unsigned conflicts_ = 0;  // consecutive conflicts while probing: the step back doubles
  Time retry_at_{};
  bool wants_retry_ = false;
  Time last_heard_{};
  std::optional<CallId> snapshot_call_;
  std::optional<LogId> commit_sent_;
  unsigned failures_ = 0;
  bool snapshot_refused_ = false;
};

}  // namespace vorn::raft::engine
