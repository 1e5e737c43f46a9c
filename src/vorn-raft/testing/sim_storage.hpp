// The simulator's storage model. Each node has a disk (what survives a crash: the vote, the
// committed position, the log and its purge point) with a queue of operations in flight, which
// complete in order after seeded delays; a crash keeps a random prefix of them. A lying disk
// (a checker self-test) acknowledges writes before they are durable and rolls back on a crash.
//
// The state machine is a digest chained over every applied entry; its snapshots carry that
// digest in data padded to a drawn size and checksummed, so that a damaged or mis-assembled
// transfer is noticed when installed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-raft/engine_io.hpp"
#include "vorn-raft/rng.hpp"

namespace vorn::raft::sim {

struct SimTypes {
  using D = std::uint64_t;  // a client-chosen unique value
  using R = std::uint64_t;  // the state machine digest after applying the entry
  static std::size_t payload_size(const D&) { return 8; }
};
using SimEntry = Entry<SimTypes>;
using engine::Time;

// What a node's disk holds.
struct Durable {
  std::optional<Vote> vote;
  std::optional<LogId> committed;
  std::optional<LogId> purged;
  std::map<Index, SimEntry> log;
};

class Disk {
 public:
  struct Op {
    engine::Seq seq{};
    engine::Command<SimTypes> cmd;
    bool fails = false;  // an injected storage error
  };

  const Durable& durable() const { return durable_; }
  bool idle() const { return pending_.empty(); }
  // Queues a storage command; returns when it completes (after those before it). An append
  // queued while the append before it waits for the disk is written with it, in one transaction,
  // as the driver's storage joins appends that are ready together.
  Time queue(Op op, Time now, Time delay) {
    const bool append = std::holds_alternative<engine::AppendLog<SimTypes>>(op.cmd);
    const bool joins = append && last_append_ && !pending_.empty() && now < last_start_;
    pending_.push_back(std::move(op));
    if (joins) return free_;
    last_start_ = std::max(free_, now);
    free_ = last_start_ + delay;
    last_append_ = append;
    return free_;
  }
  // Takes the oldest operation in flight.
  Op take() {
    Op op = std::move(pending_.front());
    pending_.pop_front();
    return op;
  }
  // An injected failure: the operations still queued are lost with the node.
  void drop_pending() { pending_.clear(); }
  // Makes an operation durable. A purge may only go up to what the state machine holds durably
  // (`sm_durable`); the text says what went wrong otherwise.
  std::optional<std::string> persist(const engine::Command<SimTypes>& cmd, bool lying,
                                     const std::optional<LogId>& sm_durable) {
    if (lying) {
      history_.push_back(durable_);
      if (history_.size() > 4) history_.pop_front();
    }
    return apply(cmd, sm_durable);
  }
  // A crash: operations issued but not acknowledged may or may not have reached the disk, so a
  // random prefix of them survives; none after one that fails (the storage writes in order, and
  // a failed write fails those queued behind it), else the log could keep a later append without
  // the one before it. A lying disk rolls back to one of its recent states.
  std::optional<std::string> crash(Rng& rng, bool lying, const std::optional<LogId>& sm_durable) {
    std::optional<std::string> bad;
    bool failed = false;
    while (!pending_.empty() && rng.chance(1, 2)) {
      failed = failed || pending_.front().fails;
      if (!failed) {
        auto b = apply(pending_.front().cmd, sm_durable);
        if (!bad) bad = std::move(b);
      }
      pending_.pop_front();
    }
    pending_.clear();
    if (lying && !history_.empty()) {
      durable_ = history_[rng.between(0, history_.size())];
      history_.clear();
    }
    return bad;
  }

 private:
  std::optional<std::string> apply(const engine::Command<SimTypes>& cmd,
                                   const std::optional<LogId>& sm_durable) {
    std::optional<std::string> bad;
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, engine::SaveVote>) {
            durable_.vote = c.vote;
          } else if constexpr (std::is_same_v<T, engine::AppendLog<SimTypes>>) {
            for (const auto& e : c.entries) durable_.log[e.log_id.index] = e;
          } else if constexpr (std::is_same_v<T, engine::TruncateLog>) {
            durable_.log.erase(durable_.log.lower_bound(c.since.index), durable_.log.end());
          } else if constexpr (std::is_same_v<T, engine::SaveCommitted>) {
            durable_.committed = c.committed;
          } else if constexpr (std::is_same_v<T, engine::PurgeLog>) {
            if (!sm_durable || sm_durable->index < c.upto.index) {
              bad = "purged the log up to " + std::to_string(c.upto.index) +
                    " past its durable state machine (" + to_string(sm_durable) + ")";
            }
            durable_.log.erase(durable_.log.begin(), durable_.log.upper_bound(c.upto.index));
            durable_.purged = c.upto;
          }
        },
        cmd);
    return bad;
  }

  Durable durable_;
  std::deque<Op> pending_;
  Time free_{};                  // operations complete in order
  Time last_start_{};            // when the last operation queued starts
  bool last_append_ = false;     // ... and whether it is an append
  std::deque<Durable> history_;  // lying disk only
};

// The state machine: a digest chained over every applied entry, the last applied log id and the
// last applied membership.
struct SmState {
  std::optional<LogId> applied;
  std::uint64_t digest = 0;
  StoredMembership membership;

  void apply(const SimEntry& entry) {
    std::uint64_t x = entry.log_id.index * 1000003 + entry.log_id.leader_id.term;
    if (const auto* d = std::get_if<std::uint64_t>(&entry.payload)) x ^= *d * 0x9e3779b97f4a7c15ULL;
    std::uint64_t s = digest ^ x;
    digest = Rng::splitmix(s);
    applied = entry.log_id;
    if (const auto* m = entry.membership()) membership = StoredMembership{entry.log_id, *m};
  }
};

// A snapshot's data. Layout: magic, size, digest, last log id (index, term, leader node), padding
// derived from the digest and index, and a checksum of everything before it; numbers are
// little-endian.
class SnapshotCodec {
 public:
  static std::vector<std::uint8_t> encode(const SmState& sm, std::size_t size) {
    size = std::max(size, kHeader + 8);
    std::vector<std::uint8_t> b;
    b.reserve(size);
    put64(b, kMagic);
    put64(b, size);
    put64(b, sm.digest);
    put64(b, sm.applied->index);
    put64(b, sm.applied->leader_id.term);
    put64(b, sm.applied->leader_id.node_id);
    const auto pad = padding(sm.digest, sm.applied->index, size - kHeader - 8);
    b.insert(b.end(), pad.begin(), pad.end());
    put64(b, checksum(b, b.size()));
    return b;
  }
  // The last log id and digest a snapshot's data holds, or nothing when it is damaged.
  static std::optional<std::pair<LogId, std::uint64_t>> decode(const std::vector<std::uint8_t>& b) {
    if (b.size() < kHeader + 8 || get64(b, 0) != kMagic || get64(b, 8) != b.size()) {
      return std::nullopt;
    }
    if (get64(b, b.size() - 8) != checksum(b, b.size() - 8)) return std::nullopt;
    const std::uint64_t digest = get64(b, 16);
    const LogId id{LeaderId{get64(b, 32), get64(b, 40)}, get64(b, 24)};
    const auto pad = padding(digest, id.index, b.size() - kHeader - 8);
    if (!std::equal(pad.begin(), pad.end(), b.begin() + kHeader)) return std::nullopt;
    return std::make_pair(id, digest);
  }

 private:
  static constexpr std::uint64_t kMagic = 0x31534e5341524f56ULL;
  static constexpr std::size_t kHeader = 48;
  static void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
  }
  static std::uint64_t checksum(const std::vector<std::uint8_t>& b, std::size_t n) {
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    return h;
  }
  static std::vector<std::uint8_t> padding(std::uint64_t digest, Index index, std::size_t n) {
    std::vector<std::uint8_t> out;
    out.reserve(n + 8);
    std::uint64_t x = digest ^ (index * 0x9e3779b97f4a7c15ULL);
    while (out.size() < n) put64(out, Rng::splitmix(x));
    out.resize(n);
    return out;
  }
};

}  // namespace vorn::raft::sim
