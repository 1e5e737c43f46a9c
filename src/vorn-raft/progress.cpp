#include "vorn-raft/progress.hpp"

#include <algorithm>

namespace vorn::raft::engine {

Progress::Progress(Index next_index, Time now) : next_index_(next_index), last_heard_(now) {}

Progress::Mode Progress::mode() const {
  if (snapshot_call_) return Mode::Snapshot;
  return probing_ ? Mode::Probe : Mode::Pipeline;
}

std::size_t Progress::window(std::size_t max_inflight) const {
  switch (mode()) {
    case Mode::Probe:
      return 1;
    case Mode::Pipeline:
      return max_inflight;
    case Mode::Snapshot:
      return 0;
  }
  return 0;
}

std::optional<Time> Progress::retry_deadline(Time now) const {
  if (wants_retry_ && retry_at_ > now) return retry_at_;
  return std::nullopt;
}

void Progress::sent(CallId call, Index count) {
  inflight_.insert(call);
  next_index_ += count;
}

void Progress::begin_snapshot(CallId call) { snapshot_call_ = call; }

void Progress::match(const std::optional<LogId>& id) {
  if (cmp(id, matched_) > 0) matched_ = id;
}

void Progress::restart_from(Index next) {
  ++gen_;
  inflight_.clear();
  probing_ = true;
  const Index floor = matched_ ? matched_->index + 1 : 0;
  next_index_ = std::max(floor, std::min(next_index_, next));
}

void Progress::pause_until(Time t) {
  retry_at_ = t;
  wants_retry_ = true;
}

void Progress::on_success(CallId call, std::uint64_t gen, const std::optional<LogId>& last) {
  inflight_.erase(call);
  match(last);
  // A request that matched an entry: its log follows this one again. A heartbeat without a
  // position, sent while a snapshot is on its way, matches nothing.
  if (last) snapshot_refused_ = false;
  if (current(gen)) {
    probing_ = false;  // Probe -> Pipeline
    conflicts_ = 0;
  }
  if (matched_ && next_index_ <= matched_->index) next_index_ = matched_->index + 1;
}

bool Progress::on_conflict(CallId call, std::uint64_t gen, const std::optional<LogId>& prev) {
  inflight_.erase(call);
  if (!current(gen) || !prev) return false;
  if (!probing_) {
    // A pipelined request overtook an earlier one, or the follower lost entries it had not
    // flushed: probe again from the last known match.
    restart_from(matched_ ? matched_->index + 1 : 0);
    return true;
  }
  // Probing: step back exponentially to find where the logs agree.
  const Index step = Index{1} << std::min(conflicts_, 20u);
  ++conflicts_;
  const Index pi = prev->index;
  restart_from(pi + 1 > step ? pi + 1 - step : 0);
  return true;
}

void Progress::on_partial_success(CallId call, std::uint64_t gen,
                                  const std::optional<LogId>& matching) {
  inflight_.erase(call);
  match(matching);
  if (!current(gen)) return;
  ++gen_;
  inflight_.clear();
  next_index_ = matching ? matching->index + 1 : 0;
}

void Progress::on_failure(CallId call, std::uint64_t gen, const std::optional<LogId>& prev,
                          Time retry_at) {
  inflight_.erase(call);
  ++failures_;
  if (current(gen)) restart_from(prev ? prev->index + 1 : 0);
  pause_until(retry_at);
}

void Progress::on_snapshot_delivered(const LogId& last) {
  snapshot_call_.reset();
  snapshot_refused_ = false;
  match(last);
  ++gen_;
  inflight_.clear();
  probing_ = true;
  conflicts_ = 0;
  next_index_ = matched_->index + 1;
}

void Progress::on_snapshot_failed(Time retry_at) {
  snapshot_call_.reset();
  pause_until(retry_at);
}

}  // namespace vorn::raft::engine
