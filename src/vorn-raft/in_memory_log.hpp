// The engine's in-memory copy of its log: the entries after the purge point, the purge point
// itself, and the memberships the log holds (the latest of them is the effective membership; the
// base membership is the one from before the log: a snapshot's or the state machine's).
//
// It changes only by the four operations the protocol needs: append at the end, truncate from an
// index, purge up to an index, and install a snapshot. Storing the changes is the storage
// sequencer's business; this class only keeps memory in step with what was asked of storage.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-raft/errors.hpp"
#include "vorn-raft/invariant.hpp"
#include "vorn-raft/records.hpp"

namespace vorn::raft::engine {

template <RaftTypes C>
class InMemoryLog {
 public:
  InMemoryLog() = default;
  // The log as storage holds it: the purge point, the entries after it (ascending, contiguous)
  // and the membership from before the log.
  InMemoryLog(std::optional<LogId> last_purged, std::vector<Entry<C>> entries,
              StoredMembership base)
      : last_purged_(last_purged),
        first_index_(last_purged ? last_purged->index + 1 : 0),
        base_membership_(std::move(base)) {
    for (auto& e : entries) append(std::move(e));
  }

  // ---- queries ----
  std::optional<LogId> last_log_id() const {
    if (entries_.empty()) return last_purged_;
    return entries_.back().log_id;
  }
  // The index the next appended entry takes.
  Index next_index() const {
    const auto l = last_log_id();
    return l ? l->index + 1 : 0;
  }
  Index first_index() const { return first_index_; }
  const std::optional<LogId>& last_purged() const { return last_purged_; }
  const std::deque<Entry<C>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // The log id at `i`: an entry's, or the purge point's.
  std::optional<LogId> log_id_at(Index i) const {
    if (last_purged_ && i == last_purged_->index) return last_purged_;
    if (const auto* e = entry_at(i)) return e->log_id;
    return std::nullopt;
  }
  const Entry<C>* entry_at(Index i) const {
    if (entries_.empty() || i < first_index_ || i > entries_.back().log_id.index) return nullptr;
    return &entries_[i - first_index_];
  }

  // The latest membership in the log, else the base one. The reference holds until the log
  // changes.
  const StoredMembership& effective_membership() const {
    if (!memberships_.empty()) return memberships_.back();
    return base_membership_;
  }
  // The latest membership at or below `committed` (the reference holds until the log changes).
  const StoredMembership& committed_membership(const std::optional<LogId>& committed) const {
    if (!committed) return base_membership_;
    const Index upto = committed->index;
    for (auto it = memberships_.rbegin(); it != memberships_.rend(); ++it) {
      if (it->log_id->index <= upto) return *it;
    }
    return base_membership_;
  }
  const StoredMembership& base_membership() const { return base_membership_; }
  // Whether `id` is a voter of the latest membership at or below `committed`, or of any later
  // one before the latest.
  bool voter_since(const std::optional<LogId>& committed, NodeId id) const {
    if (committed_membership(committed).membership.is_voter(id)) return true;
    const Index after = committed ? committed->index : 0;
    for (std::size_t k = 0; k + 1 < memberships_.size(); ++k) {
      const auto& m = memberships_[k];
      if ((!committed || m.log_id->index > after) && m.membership.is_voter(id)) return true;
    }
    return false;
  }

  // The first of the memberships at the end of the log that all leave `id` out as a voter (the
  // entry that removed it, or that it never got past); none when the latest one has it as a
  // voter or the log holds no membership.
  std::optional<LogId> left_out_since(NodeId id) const {
    std::optional<LogId> since;
    for (auto it = memberships_.rbegin(); it != memberships_.rend() && !it->membership.is_voter(id);
         ++it) {
      since = it->log_id;
    }
    return since;
  }
  // Whether this log holds the entry `id`. An index at or behind the purge point counts as held:
  // the entries there are committed, and a log with another entry there lacks a committed one.
  bool holds(const LogId& id) const {
    if (last_purged_ && id.index <= last_purged_->index) return true;
    return log_id_at(id.index) == id;
  }

  // ---- changes ----
  // Appends `e` at the end; a membership entry takes effect at once.
  void append(Entry<C> e) {
    check_invariant(e.log_id.index == next_index() || (entries_.empty() && !last_purged_),
                    "log entries are contiguous", [&] {
                      return "entry " + to_string(e.log_id) + " appended after " +
                             to_string(last_log_id());
                    });
    if (entries_.empty()) first_index_ = e.log_id.index;
    if (const auto* m = e.membership()) memberships_.push_back(StoredMembership{e.log_id, *m});
    entries_.push_back(std::move(e));
  }
  // Removes the entries from index `i` on (which must be in the log), and their memberships;
  // returns the log id that was at `i`.
  LogId truncate_from(Index i) {
    const auto* e = entry_at(i);
    check_invariant(e != nullptr, "truncation starts inside the log",
                    [&] { return "index " + std::to_string(i) + " is not in the log"; });
    const LogId since = e->log_id;
    while (!entries_.empty() && entries_.back().log_id.index >= i) entries_.pop_back();
    while (!memberships_.empty() && memberships_.back().log_id->index >= i) {
      memberships_.pop_back();
    }
    return since;
  }
  // Removes the entries up to index `upto` (which must be in the log) and makes it the purge
  // point; a purged membership entry is applied, so the latest of them becomes the base.
  // Returns the new purge point, or nothing when `upto` is not in the log.
  std::optional<LogId> purge_to(Index upto) {
    const auto id = log_id_at(upto);
    if (!id) return std::nullopt;
    while (!entries_.empty() && entries_.front().log_id.index <= upto) entries_.pop_front();
    while (!memberships_.empty() && memberships_.front().log_id->index <= upto) {
      base_membership_ = std::move(memberships_.front());
      memberships_.erase(memberships_.begin());
    }
    last_purged_ = id;
    first_index_ = upto + 1;
    return id;
  }
  // Makes a snapshot ending at `meta.last_log_id` the start of the log. Entries after it stay
  // when the log holds the snapshot's last entry; otherwise the log disagrees with it and all of
  // it goes, memberships included. Returns the first removed log id when entries after the
  // snapshot were dropped (storage must truncate from there).
  std::optional<LogId> install(const SnapshotMeta& meta) {
    const LogId snap = *meta.last_log_id;
    std::optional<LogId> dropped;
    base_membership_ = meta.last_membership;
    if (log_id_at(snap.index) == snap) {
      while (!entries_.empty() && entries_.front().log_id.index <= snap.index) {
        entries_.pop_front();
      }
    } else if (!entries_.empty()) {
      dropped = entries_.front().log_id;
      entries_.clear();
      memberships_.clear();
    }
    std::erase_if(memberships_, [&](const auto& m) { return m.log_id->index <= snap.index; });
    last_purged_ = snap;
    first_index_ = snap.index + 1;
    return dropped;
  }
  // Restarts the log after `applied`, a state the state machine holds beyond the whole log.
  // Returns the first log id after `applied` that storage must truncate, if any.
  std::optional<LogId> restart_after(const LogId& applied) {
    std::optional<LogId> since;
    if (!entries_.empty() && entries_.back().log_id.index > applied.index) {
      since = log_id_at(std::max(applied.index + 1, first_index_));
    }
    entries_.clear();
    memberships_.clear();
    last_purged_ = applied;
    first_index_ = applied.index + 1;
    return since;
  }

  // The log's layout: entries contiguous from the first index, right after the purge point, and
  // every membership inside the log.
  void check() const {
    check_invariant(!last_purged_ || first_index_ == last_purged_->index + 1,
                    "the log's first index follows the purge point", [&] {
                      return "first index " + std::to_string(first_index_) + ", purged " +
                             to_string(last_purged_);
                    });
    if (entries_.empty()) {
      check_invariant(memberships_.empty(), "log memberships are in the log",
                      [&] { return "an empty log holds " + std::to_string(memberships_.size()); });
      return;
    }
    const Index front = entries_.front().log_id.index, back = entries_.back().log_id.index;
    check_invariant(front == first_index_ && back - front + 1 == entries_.size(),
                    "the log's first index", [&] {
                      return "entries " + std::to_string(front) + ".." + std::to_string(back) +
                             " (" + std::to_string(entries_.size()) + ") with first index " +
                             std::to_string(first_index_);
                    });
    for (const auto& m : memberships_) {
      const LogId& lid = *m.log_id;
      check_invariant(lid.index >= front && lid.index <= back && entry_at(lid.index)->log_id == lid,
                      "log memberships are in the log",
                      [&] { return "membership " + to_string(lid) + " not in the log"; });
    }
  }

 private:
  std::deque<Entry<C>> entries_;
  std::optional<LogId> last_purged_;
  Index first_index_ = 0;
  StoredMembership base_membership_;
  std::vector<StoredMembership> memberships_;  // each with the log id of its entry
};

}  // namespace vorn::raft::engine
