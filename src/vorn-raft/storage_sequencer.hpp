// Orders the engine's storage commands. Each gets the next sequence number and the driver
// performs them one after another, reporting StorageDone{seq}. Appends that arrive while storage
// is busy are coalesced into one (one transaction, one flush) up to a batch bound. Answers that
// promise durability (a granted vote, a successful append, an initialisation) are held until
// every storage operation issued before them has completed.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-raft/engine_io.hpp"
#include "vorn-raft/invariant.hpp"

namespace vorn::raft::engine {

template <RaftTypes C>
class StorageSequencer {
 public:
  // What a storage command does to the log, for tracking the flushed position.
  struct Op {
    enum class Kind { Append, Truncate, Other } kind = Kind::Other;
    std::optional<LogId> id;  // the last appended entry, or the truncation point
  };
  using Out = std::vector<Command<C>>;

  explicit StorageSequencer(std::size_t max_append_batch) : max_append_batch_(max_append_batch) {}

  // No storage command is outstanding.
  bool idle() const { return done_ == issued_; }
  // Every outstanding storage command is an append, and fewer than `limit` are outstanding.
  bool room_for_append(std::size_t limit) const {
    return appends_outstanding_ == ops_.size() && appends_outstanding_ < limit;
  }
  // The sequence number covering every storage operation requested so far.
  Seq barrier() const { return next_; }
  Seq done() const { return done_; }

  // Emits a storage command (its seq field set here) after any coalesced append before it.
  Seq issue(Command<C> cmd, Out& out, Op op = {}) {
    flush_append(out);
    const Seq s = ++next_;
    std::visit(
        [s](auto& c) {
          if constexpr (requires { c.seq; }) c.seq = s;
        },
        cmd);
    record(s, op);
    issued_ = s;
    out.push_back(std::move(cmd));
    return s;
  }
  void truncate(const LogId& since, Out& out) {
    issue(TruncateLog{0, since}, out, Op{Op::Kind::Truncate, since});
  }
  // Stores entries: at once when storage is idle, else coalesced with the appends waiting for it.
  void append(std::vector<Entry<C>> entries, Out& out) {
    if (entries.empty()) return;
    if (idle() && !pending_seq_) {
      const LogId last = entries.back().log_id;
      issue(AppendLog<C>{0, std::move(entries)}, out, Op{Op::Kind::Append, last});
      return;
    }
    if (!pending_seq_) pending_seq_ = ++next_;
    for (auto& e : entries) pending_append_.push_back(std::move(e));
    if (pending_append_.size() >= max_append_batch_) flush_append(out);
  }
  // Stores entries with every other append of this pass: they wait with the coalesced append,
  // which the engine emits at the end of the pass when storage is idle (or sooner at the batch
  // bound). Writes that arrive together thus share one transaction even when storage is idle,
  // where append() would send the first of them alone.
  void append_with_pass(std::vector<Entry<C>> entries, Out& out) {
    if (entries.empty()) return;
    if (!pending_seq_) pending_seq_ = ++next_;
    for (auto& e : entries) pending_append_.push_back(std::move(e));
    if (pending_append_.size() >= max_append_batch_) flush_append(out);
  }
  // Emits the coalesced append, if any.
  void flush_append(Out& out) {
    if (!pending_seq_) return;
    record(*pending_seq_, Op{Op::Kind::Append, pending_append_.back().log_id});
    issued_ = *pending_seq_;
    out.push_back(AppendLog<C>{*pending_seq_, std::exchange(pending_append_, {})});
    pending_seq_.reset();
  }
  // Emits `cmd` once all storage work requested so far is durable.
  void after_durable(Command<C> cmd, Out& out) {
    const Seq need = barrier();
    if (done_ >= need) {
      out.push_back(std::move(cmd));
    } else {
      held_.emplace_back(need, std::move(cmd));
    }
  }
  // Storage completed `seq`: releases the answers it held back and returns what the operation
  // did. Completions come in the order the commands were issued.
  std::optional<Op> complete(Seq seq, Out& out) {
    check_invariant(seq > done_ && seq <= issued_, "storage completions come in order", [&] {
      return "completion of " + std::to_string(seq) + " after " + std::to_string(done_) + " with " +
             std::to_string(issued_) + " issued";
    });
    done_ = seq;
    std::optional<Op> op;
    if (auto it = ops_.find(seq); it != ops_.end()) {
      op = it->second;
      if (op->kind == Op::Kind::Append) --appends_outstanding_;
      ops_.erase(it);
    }
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first <= done_) {
        out.push_back(std::move(it->second));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    return op;
  }
  // The answers still held (the engine stops: each is answered with the failure instead).
  std::vector<std::pair<Seq, Command<C>>> take_held() { return std::exchange(held_, {}); }

  // done <= issued <= next, and a coalesced append is numbered after everything issued.
  void check() const {
    check_invariant(
        done_ <= issued_ && issued_ <= next_ && (!pending_seq_ || *pending_seq_ > issued_),
        "storage sequence counters are ordered", [&] {
          return "done " + std::to_string(done_) + ", issued " + std::to_string(issued_) +
                 ", next " + std::to_string(next_) +
                 (pending_seq_ ? ", pending " + std::to_string(*pending_seq_) : "");
        });
  }

 private:
  void record(Seq s, const Op& op) {
    ops_[s] = op;
    if (op.kind == Op::Kind::Append) ++appends_outstanding_;
  }

  std::size_t max_append_batch_;
  std::size_t appends_outstanding_ = 0;
  Seq next_ = 0, issued_ = 0, done_ = 0;
  std::optional<Seq> pending_seq_;
  std::vector<Entry<C>> pending_append_;
  std::map<Seq, Op> ops_;
  std::vector<std::pair<Seq, Command<C>>> held_;
};

}  // namespace vorn::raft::engine
