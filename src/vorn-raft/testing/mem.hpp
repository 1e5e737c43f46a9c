// In-memory storage, state machine and network for tests and benchmarks of the driver.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorn-raft/raft.hpp"

namespace vorn::raft::testing {

inline StorageError injected(const std::string& what) {
  return StorageError{StorageIOError{subject_of(ErrorSubject::Kind::Logs), ErrorVerb::Write,
                                     "injected failure: " + what}};
}

// Log storage in memory. Survives a node's restart when the test keeps the object. An optional
// flush latency stands in for the cost of a durable commit.
template <RaftTypes C>
class MemLogStorage : public LogStorage<C> {
 public:
  explicit MemLogStorage(std::chrono::microseconds flush_latency = {})
      : flush_latency_(flush_latency) {}

  SResult<std::vector<Entry<C>>> try_get_log_entries(Index first, Index last) override {
    std::lock_guard lk(mu_);
    std::vector<Entry<C>> out;
    for (auto it = log_.lower_bound(first); it != log_.end() && it->first < last; ++it) {
      out.push_back(it->second);
    }
    co_return out;
  }
  SResult<LogState> get_log_state() override {
    std::lock_guard lk(mu_);
    LogState s{purged_, purged_};
    if (!log_.empty()) s.last_log_id = log_.rbegin()->second.log_id;
    co_return s;
  }
  SResult<void> save_vote(const Vote& v) override {
    if (auto e = check("save_vote")) co_return err(*e);
    co_await flush_wait();
    std::lock_guard lk(mu_);
    vote_ = v;
    co_return Result<void, StorageError>{};
  }
  SResult<std::optional<Vote>> read_vote() override {
    std::lock_guard lk(mu_);
    co_return vote_;
  }
  SResult<void> save_committed(std::optional<LogId> c) override {
    if (auto e = check("save_committed")) co_return err(*e);
    std::lock_guard lk(mu_);
    committed_ = c;
    co_return Result<void, StorageError>{};
  }
  SResult<std::optional<LogId>> read_committed() override {
    std::lock_guard lk(mu_);
    co_return committed_;
  }
  // Not a coroutine: with ordered appends, an append takes its place when called.
  SResult<void> append(std::vector<Entry<C>> entries, LogFlushed flushed) override {
    if (!ordered_) return append_after_latency(std::move(entries), std::move(flushed));
    std::unique_lock lk(mu_);
    if (holding_) {
      held_.push_back(Held{std::move(entries), std::move(flushed)});
      return succeeded();
    }
    if (failing_) {
      lk.unlock();
      return failed(injected("append"));  // the notification is dropped: a failed flush
    }
    write_locked(std::move(entries));
    lk.unlock();
    flushed.done({});
    return succeeded();
  }
  bool orders_appends() const override { return ordered_; }
  SResult<void> truncate(LogId since) override {
    if (auto e = check("truncate")) co_return err(*e);
    std::lock_guard lk(mu_);
    log_.erase(log_.lower_bound(since.index), log_.end());
    co_return Result<void, StorageError>{};
  }
  SResult<void> purge(LogId upto) override {
    if (auto e = check("purge")) co_return err(*e);
    std::lock_guard lk(mu_);
    log_.erase(log_.begin(), log_.upper_bound(upto.index));
    purged_ = upto;
    co_return Result<void, StorageError>{};
  }

  // Appends keep their order while they overlap (orders_appends), written when called, or when
  // released while held. The flush latency does not apply to them. Set before the node starts.
  void order_appends() { ordered_ = true; }
  // Ordered appends made from now on wait, in order, for release_appends().
  void hold_appends() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  std::size_t held_appends() const {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  // Writes the held appends in order and signals their flushes; with `fail`, writes none of them
  // and drops their notifications (the first failure fails those placed after it).
  void release_appends(bool fail = false) {
    std::vector<Held> held;
    {
      std::lock_guard lk(mu_);
      holding_ = false;
      held.swap(held_);
      if (!fail) {
        for (auto& h : held) write_locked(std::move(h.entries));
      }
    }
    if (fail) return;  // `held` goes out of scope: every notification reports a failure
    for (auto& h : held) h.flushed.done({});
  }

  // Makes every later write fail.
  void fail_writes() {
    std::lock_guard lk(mu_);
    failing_ = true;
  }
  std::size_t appends() const {
    std::lock_guard lk(mu_);
    return appends_;
  }
  std::optional<Vote> vote() const {
    std::lock_guard lk(mu_);
    return vote_;
  }

 private:
  struct Held {
    std::vector<Entry<C>> entries;
    LogFlushed flushed;
  };

  SResult<void> append_after_latency(std::vector<Entry<C>> entries, LogFlushed flushed) {
    if (auto e = check("append")) co_return err(*e);
    co_await flush_wait();
    {
      std::lock_guard lk(mu_);
      write_locked(std::move(entries));
    }
    flushed.done({});
    co_return Result<void, StorageError>{};
  }
  void write_locked(std::vector<Entry<C>> entries) {
    ++appends_;
    for (auto& e : entries) log_.insert_or_assign(e.log_id.index, std::move(e));
  }
  static SResult<void> succeeded() { co_return Result<void, StorageError>{}; }
  static SResult<void> failed(StorageError e) { co_return err(std::move(e)); }

  std::optional<StorageError> check(const char* op) {
    std::lock_guard lk(mu_);
    if (failing_) return injected(op);
    return std::nullopt;
  }
  asio::awaitable<void> flush_wait() {
    if (flush_latency_.count() == 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, flush_latency_);
    co_await t.async_wait(asio::use_awaitable);
  }

  mutable std::mutex mu_;
  std::chrono::microseconds flush_latency_;
  std::optional<Vote> vote_;
  std::optional<LogId> committed_, purged_;
  std::map<Index, Entry<C>> log_;
  bool failing_ = false;
  bool ordered_ = false, holding_ = false;
  std::vector<Held> held_;
  std::size_t appends_ = 0;
};

// A state machine that keeps every applied entry and answers with a caller-chosen function.
template <RaftTypes C>
class MemStateMachine : public StateMachine<C> {
 public:
  using Fn = std::function<typename C::R(const Entry<C>&)>;
  explicit MemStateMachine(Fn fn) : fn_(std::move(fn)) {}

  SResult<std::pair<std::optional<LogId>, StoredMembership>> applied_state() override {
    std::lock_guard lk(mu_);
    co_return std::make_pair(last_, membership_);
  }
  SResult<std::vector<typename C::R>> apply(std::vector<Entry<C>> entries) override {
    std::function<void()> gate;
    {
      std::lock_guard lk(mu_);
      gate = gate_;
    }
    if (gate) gate();
    std::lock_guard lk(mu_);
    std::vector<typename C::R> out;
    for (auto& e : entries) {
      out.push_back(fn_(e));
      if (const auto* m = e.membership()) membership_ = StoredMembership{e.log_id, *m};
      last_ = e.log_id;
      ++count_;
      digest_ = mix(digest_, e);
      applied_.push_back(std::move(e));
    }
    co_return out;
  }
  // Runs `gate` at the start of every apply, outside the state machine's lock, on the thread that
  // applies (a test holds an apply there).
  void set_apply_gate(std::function<void()> gate) {
    std::lock_guard lk(mu_);
    gate_ = std::move(gate);
  }
  // Without enable_snapshots() the state machine has no builder, and the engine never purges.
  std::unique_ptr<SnapshotBuilder<C>> get_snapshot_builder() override {
    std::lock_guard lk(mu_);
    if (!snapshots_) return nullptr;
    return std::make_unique<Builder>(this);
  }
  // Builds snapshots when asked: their bytes are the number of entries applied so far and the
  // digest of the applied sequence, eight little-endian bytes each, then `pad` filler bytes (to
  // make snapshots that need several chunks). The state machine must outlive the node.
  void enable_snapshots(std::size_t pad = 0) {
    std::lock_guard lk(mu_);
    snapshots_ = true;
    pad_ = pad;
  }
  // The applied state: entries applied (including those a snapshot stands for) and a digest of
  // their log ids and kinds. Two state machines that applied the same sequence agree on both.
  std::pair<std::uint64_t, std::uint64_t> state() const {
    std::lock_guard lk(mu_);
    return {count_, digest_};
  }
  std::size_t builds() const {
    std::lock_guard lk(mu_);
    return builds_;
  }
  asio::awaitable<std::shared_ptr<SnapshotData>> begin_receiving_snapshot() override {
    co_return std::make_shared<SnapshotData>();
  }
  // Installs a received snapshot: the state becomes the snapshot's (the test reads its bytes).
  SResult<void> install_snapshot(const SnapshotMeta& meta,
                                 std::shared_ptr<SnapshotData> data) override {
    std::lock_guard lk(mu_);
    if (!data || data->bytes.empty()) {
      co_return err(StorageError{StorageIOError{subject_of(ErrorSubject::Kind::Snapshot),
                                                ErrorVerb::Write, "empty snapshot"}});
    }
    installed_ = data->bytes;
    if (installed_.size() >= 16) {
      count_ = read_u64(installed_, 0);
      digest_ = read_u64(installed_, 8);
    }
    last_ = meta.last_log_id;
    membership_ = meta.last_membership;
    applied_.clear();
    co_return Result<void, StorageError>{};
  }
  std::vector<std::uint8_t> installed() const {
    std::lock_guard lk(mu_);
    return installed_;
  }
  SResult<std::optional<Snapshot>> get_current_snapshot() override {
    std::lock_guard lk(mu_);
    co_return current_;
  }

  std::vector<Entry<C>> applied() const {
    std::lock_guard lk(mu_);
    return applied_;
  }
  std::size_t applied_count() const {
    std::lock_guard lk(mu_);
    return applied_.size();
  }

 private:
  class Builder : public SnapshotBuilder<C> {
   public:
    explicit Builder(MemStateMachine* sm) : sm_(sm) {}
    SResult<Snapshot> build_snapshot() override {
      std::lock_guard lk(sm_->mu_);
      Snapshot s;
      s.meta.last_log_id = sm_->last_;
      s.meta.last_membership = sm_->membership_;
      s.meta.snapshot_id = "mem-" + std::to_string(++sm_->builds_);
      s.data = std::make_shared<SnapshotData>();
      for (std::uint64_t v : {sm_->count_, sm_->digest_}) {
        for (int i = 0; i < 8; ++i)
          s.data->bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      }
      s.data->bytes.resize(16 + sm_->pad_, 0x5a);
      sm_->current_ = s;
      co_return s;
    }

   private:
    MemStateMachine* sm_;
  };

  static std::uint64_t read_u64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
  }
  static std::uint64_t mix(std::uint64_t h, const Entry<C>& e) {
    for (std::uint64_t v :
         {e.log_id.index, e.log_id.leader_id.term, static_cast<std::uint64_t>(e.payload.index())}) {
      h = (h ^ v) * 0x100000001b3ull;
    }
    return h;
  }

  mutable std::mutex mu_;
  Fn fn_;
  std::function<void()> gate_;
  bool snapshots_ = false;
  std::size_t pad_ = 0;
  std::uint64_t count_ = 0, digest_ = 0xcbf29ce484222325ull;
  std::size_t builds_ = 0;
  std::optional<Snapshot> current_;
  std::optional<LogId> last_;
  StoredMembership membership_;
  std::vector<Entry<C>> applied_;
  std::vector<std::uint8_t> installed_;
};

// Routes RPCs between nodes of one process. A node that is not registered is unreachable.
template <RaftTypes C>
class MemRouter : public std::enable_shared_from_this<MemRouter<C>> {
 public:
  void add(NodeId id, Raft<C> r) {
    std::lock_guard lk(mu_);
    nodes_.insert_or_assign(id, std::move(r));
  }
  void remove(NodeId id) {
    std::lock_guard lk(mu_);
    nodes_.erase(id);
  }
  // Every snapshot chunk sent through the router, in order.
  struct Chunk {
    NodeId to{};
    std::string snapshot_id;
    std::uint64_t offset{};
    std::size_t size{};
    bool done{};
  };
  void record(Chunk c) {
    std::lock_guard lk(mu_);
    chunks_.push_back(std::move(c));
  }
  std::vector<Chunk> chunks() {
    std::lock_guard lk(mu_);
    return chunks_;
  }
  std::optional<Raft<C>> get(NodeId id) {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }

  class Conn : public RaftConnection<C> {
   public:
    Conn(std::shared_ptr<MemRouter> r, NodeId target) : r_(std::move(r)), target_(target) {}
    asio::awaitable<Result<AppendEntriesResponse, RpcError<>>> append_entries(
        AppendEntriesRequest<C> req, RpcOption) override {
      auto n = r_->get(target_);
      if (!n) co_return err(RpcError<>{unreachable()});
      auto r = co_await n->append_entries(std::move(req));
      if (!r) co_return err(RpcError<>{RemoteError<NoApiError>{target_, r.error()}});
      co_return r.value();
    }
    asio::awaitable<Result<VoteResponse, RpcError<>>> vote(VoteRequest req, RpcOption) override {
      auto n = r_->get(target_);
      if (!n) co_return err(RpcError<>{unreachable()});
      auto r = co_await n->vote(std::move(req));
      if (!r) co_return err(RpcError<>{RemoteError<NoApiError>{target_, r.error()}});
      co_return r.value();
    }
    asio::awaitable<Result<InstallSnapshotResponse, RpcError<SnapshotMismatch>>> install_snapshot(
        InstallSnapshotRequest req, RpcOption) override {
      auto n = r_->get(target_);
      if (!n) co_return err(RpcError<SnapshotMismatch>{unreachable()});
      r_->record(Chunk{target_, req.meta.snapshot_id, req.offset, req.data.size(), req.done});
      auto r = co_await n->install_snapshot(std::move(req));
      if (!r)
        co_return err(
            RpcError<SnapshotMismatch>{RemoteError<SnapshotMismatch>{target_, r.error()}});
      co_return r.value();
    }

   private:
    Unreachable unreachable() const {
      return Unreachable{WrappedError{"MemRouter", "node " + std::to_string(target_) + " is down"}};
    }
    std::shared_ptr<MemRouter> r_;
    NodeId target_;
  };

  class Factory : public RaftNetworkFactory<C> {
   public:
    explicit Factory(std::shared_ptr<MemRouter> r) : r_(std::move(r)) {}
    std::unique_ptr<RaftConnection<C>> new_client(NodeId target, const Node&) override {
      return std::make_unique<Conn>(r_, target);
    }

   private:
    std::shared_ptr<MemRouter> r_;
  };
  std::shared_ptr<RaftNetworkFactory<C>> factory() {
    return std::make_shared<Factory>(this->shared_from_this());
  }

 private:
  std::mutex mu_;
  std::map<NodeId, Raft<C>> nodes_;
  std::vector<Chunk> chunks_;
};

}  // namespace vorn::raft::testing
