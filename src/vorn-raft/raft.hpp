// The Asio driver and the handle of a running consensus node. The engine runs on one strand; the
// storage operations and the peer RPCs run as awaitables whose completions are posted back to the
// strand as inputs. The state machine's applies run in order on a strand of their own, so that
// the engine gathers and stores the next writes while the last ones are applied. Inputs that
// arrive together are handled as one batch, so concurrent client writes share one storage append
// and travel together.
//
// Every wait of a caller is cancellation-safe: a caller that stops waiting abandons only its
// wait, never the command it submitted (a submitted entry is replicated and applied regardless).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vorn-raft/config.hpp"
#include "vorn-raft/engine.hpp"
#include "vorn-raft/errors.hpp"
#include "vorn-raft/metrics.hpp"
#include "vorn-raft/network.hpp"
#include "vorn-raft/storage.hpp"
#include "vorn-raft/watch.hpp"

namespace vorn::raft {

namespace detail {

// An executor whose work runs as a continuation of the handler that hands it over: from a thread
// of its own io_context, the work is queued on that thread and runs there once the current handler
// returns (asio::defer), instead of waking another thread; from any other thread it is posted as
// usual. A commit passes through several such hand-overs (the engine, the writer and back), and
// waking a sleeping thread for each cost more than the work itself.
inline asio::any_io_executor continuing(const asio::any_io_executor& ex) {
  return asio::prefer(ex, asio::execution::relationship.continuation);
}

// One answer, given once by the engine strand and awaited by at most one caller. The caller
// resumes as a continuation of the thread that gave the answer.
template <class T>
class Slot {
 public:
  using Chan =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<T>)>;
  explicit Slot(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  void set(T v) { ch_.try_send(boost::system::error_code{}, std::make_shared<T>(std::move(v))); }
  // Throws boost::system::system_error (operation_aborted) when the waiter is cancelled.
  asio::awaitable<T> wait() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto v = co_await ch_.async_receive(asio::bind_executor(continuing(ex), asio::use_awaitable));
    co_return std::move(*v);
  }

 private:
  Chan ch_;
};

// Drives one engine: queues the inputs callers and completions submit, steps the engine with
// them on its strand, performs the commands it issues (storage, network, apply, snapshots) and
// gives each waiting caller the engine's answer.
template <RaftTypes C>
class EngineDriver : public std::enable_shared_from_this<EngineDriver<C>> {
 public:
  using Eng = engine::Engine<C>;
  using Cmd = engine::Command<C>;
  using WriteResult = Result<ClientWriteResponse<C>, ClientWriteError>;
  using VoteResult = Result<VoteResponse, RaftError<>>;
  using AppendResult = Result<AppendEntriesResponse, RaftError<>>;
  using InitResult = Result<void, InitializeError>;
  using SnapResult = Result<InstallSnapshotResponse, RaftError<SnapshotMismatch>>;

  EngineDriver(NodeId id, asio::any_io_executor ex, std::shared_ptr<RaftNetworkFactory<C>> net,
               std::shared_ptr<LogStorage<C>> log, std::shared_ptr<StateMachine<C>> sm)
      : id_(id),
        ex_(ex),
        strand_(asio::make_strand(ex)),
        apply_strand_(asio::make_strand(ex)),
        net_(std::move(net)),
        log_(std::move(log)),
        sm_(std::move(sm)),
        epoch_(std::chrono::steady_clock::now()),
        timer_(strand_),
        linger_timer_(strand_),
        appends_ended_(strand_),
        apply_wake_(apply_strand_, 1),
        watch_(RaftMetrics{}) {}

  void start(Eng ready) {
    engine_.emplace(std::move(ready));
    watch_.send(engine_->metrics());
    auto self = this->shared_from_this();
    spawn([self]() -> asio::awaitable<void> { co_await self->tick_loop(); });
    spawn_uncancelled(apply_strand_,
                      [self]() -> asio::awaitable<void> { co_await self->apply_loop(); });
    submit(engine::Tick{});  // publish the first commands (a restart's applies)
  }

  // ---- calls from any thread ----
  // A client write's answer slot: the handle registers it under a fresh request id, submits the
  // write under that id and waits on the slot, which the engine's outcome for the id fills.
  engine::RequestId register_write(std::shared_ptr<Slot<WriteResult>> slot) {
    return register_slot(writes_, std::move(slot));
  }
  asio::awaitable<WriteResult> change_membership(ChangeMembers change, bool retain) {
    auto slot = std::make_shared<Slot<WriteResult>>(co_await asio::this_coro::executor);
    const engine::RequestId id = register_slot(writes_, slot);
    submit(engine::ChangeMembership{id, std::move(change), retain});
    co_return co_await slot->wait();
  }
  asio::awaitable<InitResult> initialize(std::map<NodeId, Node> voters) {
    auto slot = std::make_shared<Slot<InitResult>>(co_await asio::this_coro::executor);
    const engine::RequestId id = register_slot(inits_, slot);
    submit(engine::Initialize{id, std::move(voters)});
    co_return co_await slot->wait();
  }
  asio::awaitable<VoteResult> vote(VoteRequest req) {
    auto slot = std::make_shared<Slot<VoteResult>>(co_await asio::this_coro::executor);
    const engine::RequestId id = register_slot(votes_, slot);
    submit(engine::VoteIn{id, std::move(req)});
    co_return co_await slot->wait();
  }
  asio::awaitable<AppendResult> append_entries(AppendEntriesRequest<C> req) {
    auto slot = std::make_shared<Slot<AppendResult>>(co_await asio::this_coro::executor);
    const engine::RequestId id = register_slot(appends_, slot);
    submit(engine::AppendIn<C>{id, std::move(req)});
    co_return co_await slot->wait();
  }
  asio::awaitable<SnapResult> install_snapshot(InstallSnapshotRequest req) {
    std::shared_ptr<SnapshotData> fresh;
    if (req.offset == 0) {
      std::shared_ptr<StateMachine<C>> sm;
      {
        std::lock_guard lk(mu_);
        sm = sm_;
      }
      if (sm) fresh = co_await sm->begin_receiving_snapshot();
    }
    auto slot = std::make_shared<Slot<SnapResult>>(co_await asio::this_coro::executor);
    const engine::RequestId id = register_slot(snaps_, slot);
    submit(engine::SnapshotIn{id, std::move(req), std::move(fresh)});
    co_return co_await slot->wait();
  }
  // Queues an input; inputs queued together are handled in one batch on the strand, which runs
  // it on this thread once the current handler returns when called from the run time's threads
  // (a writer's input, an apply's completion).
  void submit(engine::Input<C> in) {
    bool schedule = false;
    {
      std::lock_guard lk(mu_);
      inbox_.push_back(std::move(in));
      schedule = !drain_scheduled_;
      drain_scheduled_ = true;
    }
    if (schedule) {
      auto self = this->shared_from_this();
      asio::defer(strand_, [self] { self->drain(); });
    }
  }

  void enable_tick(bool on) { submit(engine::SetTick{on}); }
  asio::awaitable<Result<bool, Fatal>> is_initialized() {
    auto slot = std::make_shared<Slot<Result<bool, Fatal>>>(co_await asio::this_coro::executor);
    auto self = this->shared_from_this();
    asio::post(strand_, [self, slot] {
      if (self->engine_->stopped()) {
        slot->set(err(*self->engine_->metrics().running_state));
      } else {
        slot->set(self->engine_->is_initialized());
      }
    });
    co_return co_await slot->wait();
  }
  WatchReceiver<RaftMetrics> metrics() const { return watch_.subscribe(); }

  asio::awaitable<void> shutdown() {
    submit(engine::ShutdownIn{});
    auto slot = std::make_shared<Slot<bool>>(co_await asio::this_coro::executor);
    {
      std::lock_guard lk(mu_);
      joiners_.push_back(slot);
    }
    auto self = this->shared_from_this();
    asio::post(strand_, [self] { self->maybe_joined(); });
    (void)co_await slot->wait();
  }

 private:
  template <class T>
  engine::RequestId register_slot(std::map<engine::RequestId, std::shared_ptr<Slot<T>>>& m,
                                  std::shared_ptr<Slot<T>> s) {
    std::lock_guard lk(mu_);
    const engine::RequestId id = ++next_request_;
    m.emplace(id, std::move(s));
    return id;
  }
  template <class T>
  void answer(std::map<engine::RequestId, std::shared_ptr<Slot<T>>>& m, engine::RequestId id, T v) {
    std::shared_ptr<Slot<T>> s;
    {
      std::lock_guard lk(mu_);
      auto it = m.find(id);
      if (it == m.end()) return;
      s = std::move(it->second);
      m.erase(it);
    }
    s->set(std::move(v));
  }

  engine::Time now() const {
    return std::chrono::duration_cast<engine::Time>(std::chrono::steady_clock::now() - epoch_);
  }

  void drain() {
    std::deque<engine::Input<C>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(inbox_);
      drain_scheduled_ = false;
    }
    if (hold_for_more_writes(batch)) {
      std::lock_guard lk(mu_);
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) inbox_.push_front(std::move(*it));
      return;
    }
    for (auto& in : batch) engine_->step(std::move(in), now());
    perform(engine_->take_commands());
  }

  // Gathering the next writes. When one apply answers many writers at once, they come back with
  // their next writes within a fraction of a millisecond, one after another; the first of them
  // would find storage idle and go to it alone, and the rest would wait for that transaction to
  // end. So while storage is idle and the inputs are only client writes, fewer than the apply
  // answered, they wait for the others, for at most kLinger (a timer ends the wait); any other
  // input ends it at once. A lone writer is never held (it was answered alone).
  static constexpr std::chrono::microseconds kLinger{250};
  bool hold_for_more_writes(const std::deque<engine::Input<C>>& batch) {
    if (answered_together_.load(std::memory_order_relaxed) < 2 || stopping_ || storage_running_ ||
        appends_in_flight_ > 0 || !storage_q_.empty()) {
      return end_linger();
    }
    std::size_t writes = 0;
    for (const auto& in : batch) {
      if (!std::holds_alternative<engine::ClientWrite<C>>(in)) return end_linger();
      ++writes;
    }
    if (writes == 0 || writes >= answered_together_.load(std::memory_order_relaxed)) {
      return end_linger();
    }
    const auto now = std::chrono::steady_clock::now();
    if (!lingering_) {
      lingering_ = true;
      linger_timer_.expires_at(now + kLinger);
      auto self = this->shared_from_this();
      linger_timer_.async_wait([self](boost::system::error_code ec) {
        if (!ec && self->lingering_ && !self->stopping_) self->drain();
      });
      return true;
    }
    if (now >= linger_timer_.expiry()) return end_linger();
    return true;
  }
  bool end_linger() {
    if (lingering_) {
      lingering_ = false;
      answered_together_.store(0, std::memory_order_relaxed);
      linger_timer_.cancel();
    }
    return false;
  }

  // The sends of a pass go last. Starting a peer call costs the strand tens of microseconds (the
  // transport writes the request from this thread); the answers, applies and storage operations
  // of the same pass do not wait for them, and a send has no order to keep with them (it runs on
  // its own, and what it carries the engine fixed when it issued it).
  static bool is_send(const Cmd& c) {
    return std::holds_alternative<engine::SendAppend<C>>(c) ||
           std::holds_alternative<engine::SendVote>(c) ||
           std::holds_alternative<engine::SendSnapshot>(c);
  }
  void perform(std::vector<Cmd> cmds) {
    for (auto& c : cmds) {
      if (!is_send(c)) std::visit([this](auto& x) { on(x); }, c);
    }
    for (auto& c : cmds) {
      if (is_send(c)) std::visit([this](auto& x) { on(x); }, c);
    }
    if (!published_closed_) {
      auto m = engine_->metrics();
      if (!(m == last_metrics_)) {
        last_metrics_ = m;
        watch_.send(std::move(m));
      }
    }
    if (engine_->stopped() && !stopping_) stop();
    reschedule();
  }

  // ---- commands ----
  void on(engine::SaveVote& c) { queue_storage(std::move(c)); }
  void on(engine::AppendLog<C>& c) { queue_storage(std::move(c)); }
  void on(engine::TruncateLog& c) { queue_storage(std::move(c)); }
  void on(engine::SaveCommitted& c) {
    if (c.at_stop) {
      save_at_stop(c.committed);
    } else {
      queue_storage(std::move(c));
    }
  }
  void on(engine::ApplyEntries<C>& c) { queue_apply(std::move(c)); }
  using ApplyJob = std::variant<engine::ApplyEntries<C>, engine::InstallSnapshotData>;
  void on(engine::SendVote& c) {
    auto self = this->shared_from_this();
    auto node = node_of(c.target);
    spawn([self, c, node]() mutable -> asio::awaitable<void> {
      co_await self->call_vote(std::move(c), std::move(node));
    });
  }
  // An append goes out on a strand of its own, started by a post: starting a peer call
  // (encoding, the transport's first write) takes a thread for about a hundred microseconds, and
  // on the engine strand the next write's pass and the other peers' appends waited for it. A
  // co_spawn alone would not move it: its first dispatch onto an idle strand runs the coroutine
  // at once on the calling thread. The stop's cancellation is posted to the same strand after
  // this post, so it finds the call set up.
  void on(engine::SendAppend<C>& c) {
    auto self = this->shared_from_this();
    const NodeId target = c.target;
    auto conn = take_conn(target, node_of(target));
    auto send = std::make_shared<Send>(ex_);
    ++tasks_;
    auto it = sends_.insert(sends_.end(), send);
    asio::post(send->strand, [self, send, it, target, c = std::move(c),
                              conn = std::move(conn)]() mutable {
      asio::co_spawn(
          send->strand,
          [self, send, c = std::move(c),
           conn = std::move(conn)]() mutable -> asio::awaitable<std::unique_ptr<Conn>> {
            const SendEnded ended{*send};
            co_return co_await self->call_append(std::move(c), std::move(conn));
          },
          asio::bind_cancellation_slot(
              send->signal.slot(),
              asio::bind_executor(self->strand_, [self, it, target](std::exception_ptr,
                                                                    std::unique_ptr<Conn> conn) {
                self->sends_.erase(it);
                if (conn) self->give_conn(target, std::move(conn));
                --self->tasks_;
                self->maybe_joined();
              })));
    });
  }
  void on(engine::RespondVote& r) { answer(votes_, r.id, std::move(r.result)); }
  void on(engine::RespondAppend& r) { answer(appends_, r.id, std::move(r.result)); }
  void on(engine::RespondClientWrite<C>& r) { answer(writes_, r.id, std::move(r.result)); }
  void on(engine::RespondInitialize& r) { answer(inits_, r.id, std::move(r.result)); }
  void on(engine::Stop& s) {
    std::lock_guard lk(apply_mu_);
    stop_reason_ = s.reason;
  }
  void on(engine::PurgeLog& c) { queue_storage(std::move(c)); }
  void on(engine::InstallSnapshotData& c) { queue_apply(std::move(c)); }
  void on(engine::RespondSnapshot& r) { answer(snaps_, r.id, std::move(r.result)); }
  void on(engine::SendSnapshot& c) {
    auto self = this->shared_from_this();
    auto node = node_of(c.target);
    spawn([self, c, node]() mutable -> asio::awaitable<void> {
      co_await self->call_snapshot(std::move(c), std::move(node));
    });
  }
  void on(engine::BuildSnapshot&) {
    auto self = this->shared_from_this();
    spawn([self]() -> asio::awaitable<void> { co_await self->build_snapshot(); });
  }

  // The save of the commit index a graceful stop asks for: it runs to its end before the node
  // is joined (no cancellation reaches it). The stopped engine no longer learns its outcome; a
  // failed save leaves the older index, from which a restart catches up as usual. The storage
  // reports its own failure (the cluster's log storage logs it): nothing here could act on it.
  void save_at_stop(std::optional<LogId> committed) {
    auto self = this->shared_from_this();
    spawn_uncancelled(strand_, [self, committed]() -> asio::awaitable<void> {
      try {
        (void)co_await self->log_->save_committed(committed);
      } catch (...) {
      }
    });
  }

  // Builds a snapshot in its own task, beside the applies, and reports its meta to the engine.
  asio::awaitable<void> build_snapshot() {
    std::optional<Result<std::optional<SnapshotMeta>, StorageError>> r;
    try {
      auto builder = sm_->get_snapshot_builder();
      if (!builder) {
        r.emplace(std::optional<SnapshotMeta>{});
      } else {
        auto built = co_await builder->build_snapshot();
        if (built) {
          r.emplace(std::optional<SnapshotMeta>{std::move(built->meta)});
        } else {
          r.emplace(err(std::move(built.error())));
        }
      }
    } catch (...) {
      r.emplace(err(thrown("snapshot builder", std::current_exception())));
    }
    if (stopping_) co_return;
    if (*r) {
      submit(engine::SnapshotBuilt{std::move(r->value())});
    } else {
      // Not fatal: the engine builds again later (a full disk heals).
      submit(engine::SnapshotBuildFailed{std::move(r->error())});
    }
  }

  Node node_of(NodeId id) const {
    const auto m = engine_->effective_membership().membership;
    auto it = m.nodes.find(id);
    return it == m.nodes.end() ? Node{} : it->second;
  }

  // ---- timers ----
  asio::awaitable<void> tick_loop() {
    while (!stopping_) {
      const auto d = engine_->next_deadline();
      armed_ = d;
      timer_.expires_at(d ? epoch_ + *d : std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping_) break;
      if (d && now() >= *d) {
        engine_->step(engine::Tick{}, now());
        perform(engine_->take_commands());
      }
    }
  }
  void reschedule() {
    if (stopping_) return;
    if (engine_->next_deadline() != armed_) timer_.cancel();
  }

  // ---- storage, one operation at a time, in order ----
  // The loop runs while there is work and is started again by the next command. A task spawned
  // from the strand starts at once on this thread: the first operation goes to the storage in the
  // same pass that issued it, where a waiting loop would first be resumed through the strand's
  // queue (and often on another thread).
  void queue_storage(Cmd c) {
    // An append with nothing before it goes to a storage that orders appends at once.
    if (auto* a = std::get_if<engine::AppendLog<C>>(&c);
        a && !storage_running_ && storage_q_.empty() && !stopping_ && !engine_->stopped() &&
        log_->orders_appends()) {
      start_append(std::move(*a));
      return;
    }
    storage_q_.push_back(std::move(c));
    if (storage_running_ || stopping_) return;
    storage_running_ = true;
    auto self = this->shared_from_this();
    spawn([self]() -> asio::awaitable<void> { co_await self->storage_loop(); });
  }
  asio::awaitable<void> storage_loop() {
    // Marks the loop ended however it ends, so that the next command starts another.
    struct Running {
      bool& running;
      ~Running() { running = false; }
    } running{storage_running_};
    while (!storage_q_.empty()) {
      Cmd c = std::move(storage_q_.front());
      storage_q_.pop_front();
      if (engine_->stopped()) continue;
      if (auto* a = std::get_if<engine::AppendLog<C>>(&c)) {
        if (log_->orders_appends()) {
          start_append(std::move(*a));
        } else {
          co_await run_append(std::move(*a));
        }
        continue;
      }
      // Any other operation waits for the appends before it to end.
      while (appends_in_flight_ > 0 && !engine_->stopped()) {
        appends_ended_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await appends_ended_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (engine_->stopped()) continue;
      engine::Seq seq = 0;
      Result<void, StorageError> r = co_await run_storage(c, seq);
      if (r) {
        submit(engine::StorageDone{seq});
      } else {
        submit(engine::StorageFailed{std::move(r.error())});
      }
    }
  }

  // Completions reach the engine through its inbox, in the order the operations were issued. An
  // append's flush goes there straight from the thread that made the entries durable: the engine
  // commits and answers in the same pass as the writes that came in meanwhile, without waiting
  // for this loop to resume. The loop waits for the flush before the next storage operation (a
  // storage may signal it after the append returned).
  struct FlushSignal {
    explicit FlushSignal(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
    std::optional<StorageError> failed;  // written before `fired`
    std::atomic<bool> fired{false};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  };
  LogFlushed flush_notice(engine::Seq seq, const std::shared_ptr<FlushSignal>& signal) {
    std::weak_ptr<EngineDriver> weak = this->shared_from_this();
    return LogFlushed([weak, signal, seq](Result<void, StorageError> r) {
      if (r) {
        if (auto self = weak.lock()) self->submit(engine::StorageDone{seq});
      } else {
        signal->failed = std::move(r.error());
      }
      signal->fired.store(true, std::memory_order_release);
      signal->ch.try_send(boost::system::error_code{});
    });
  }
  // Hands the append to the storage with its flush notice; nothing when the call threw (the
  // failure is reported to the engine).
  std::optional<std::pair<SResult<void>, std::shared_ptr<FlushSignal>>> hand_over(
      engine::AppendLog<C> a) {
    auto signal = std::make_shared<FlushSignal>(strand_);
    LogFlushed flushed = flush_notice(a.seq, signal);
    try {
      return std::pair{log_->append(std::move(a.entries), std::move(flushed)), std::move(signal)};
    } catch (...) {
      submit(engine::StorageFailed{thrown("storage operation", std::current_exception())});
      return std::nullopt;
    }
  }
  asio::awaitable<void> run_append(engine::AppendLog<C> a) {
    auto job = hand_over(std::move(a));
    if (job) co_await finish_append(std::move(job->first), std::move(job->second));
  }
  // An append to a storage that orders overlapping appends: its place is taken here, in the
  // order of the engine's commands, and it runs beside the next ones.
  void start_append(engine::AppendLog<C> a) {
    auto job = hand_over(std::move(a));
    if (!job) return;
    ++appends_in_flight_;
    auto self = this->shared_from_this();
    spawn([self, job = std::move(*job)]() mutable -> asio::awaitable<void> {
      co_await self->finish_append(std::move(job.first), std::move(job.second));
      if (--self->appends_in_flight_ == 0) self->appends_ended_.cancel();
    });
  }
  asio::awaitable<void> finish_append(SResult<void> job, std::shared_ptr<FlushSignal> signal) {
    std::optional<Result<void, StorageError>> r;
    try {
      r.emplace(co_await std::move(job));
    } catch (...) {
      r.emplace(err(thrown("storage operation", std::current_exception())));
    }
    // A failed append reports its own error (the notification it dropped says less).
    if (!*r) {
      submit(engine::StorageFailed{std::move(r->error())});
      co_return;
    }
    if (!signal->fired.load(std::memory_order_acquire)) {
      boost::system::error_code ec;
      co_await signal->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (signal->fired.load(std::memory_order_acquire) && signal->failed) {
      submit(engine::StorageFailed{std::move(*signal->failed)});
    }
  }

  static StorageError thrown(const char* what, std::exception_ptr e) {
    std::string msg = std::string(what) + " threw";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      msg += ": ";
      msg += x.what();
    } catch (...) {
    }
    return StorageError{StorageIOError{ErrorSubject{}, ErrorVerb::Write, std::move(msg)}};
  }

  asio::awaitable<Result<void, StorageError>> run_storage(Cmd& c, engine::Seq& seq) {
    try {
      if (auto* v = std::get_if<engine::SaveVote>(&c)) {
        seq = v->seq;
        co_return co_await log_->save_vote(v->vote);
      }
      if (auto* t = std::get_if<engine::TruncateLog>(&c)) {
        seq = t->seq;
        co_return co_await log_->truncate(t->since);
      }
      if (auto* s = std::get_if<engine::SaveCommitted>(&c)) {
        seq = s->seq;
        co_return co_await log_->save_committed(s->committed);
      }
      auto& p = std::get<engine::PurgeLog>(c);
      seq = p.seq;
      co_return co_await log_->purge(p.upto);
    } catch (...) {
      co_return err(thrown("storage operation", std::current_exception()));
    }
  }

  // ---- applies, one batch at a time, in order, on the apply strand ----
  void queue_apply(ApplyJob job) {
    bool wake = false;
    {
      std::lock_guard lk(apply_mu_);
      applies_.push_back(std::move(job));
      wake = !apply_busy_;
      apply_busy_ = true;
    }
    if (wake) wake_applies();
  }
  // Thread-safe; a wake-up the loop does not wait for stays in the channel, and the loop, which
  // looks at the queue first, takes it as a spurious one.
  void wake_applies() { apply_wake_.try_send(boost::system::error_code{}); }
  // The next job, or nothing (and the loop idle) when there is none.
  std::optional<ApplyJob> next_apply() {
    std::lock_guard lk(apply_mu_);
    if (applies_.empty()) {
      apply_busy_ = false;
      return std::nullopt;
    }
    ApplyJob job = std::move(applies_.front());
    applies_.pop_front();
    return job;
  }
  // Completions go to the engine through the inbox, like any other input.
  asio::awaitable<void> apply_loop() {
    for (;;) {
      std::optional<ApplyJob> next = next_apply();
      if (!next) {
        if (halted_) break;
        // Woken by a post, not as a continuation: the engine pass that queues an apply goes on
        // to start the pass's sends (the commit notices), tens of microseconds each, and a
        // continuation would wait for the whole pass; posted, a free thread applies meanwhile.
        boost::system::error_code ec;
        co_await apply_wake_.async_receive(
            asio::bind_executor(apply_strand_, asio::redirect_error(asio::use_awaitable, ec)));
        {
          std::lock_guard lk(apply_mu_);
          apply_busy_ = true;
        }
        continue;
      }
      if (halted_) {
        // Never applied: the writes waiting on it get the reason the applies ended.
        if (auto* a = std::get_if<engine::ApplyEntries<C>>(&*next)) {
          give(engine::failed_answers<C>(a->waiters, stop_reason()));
        }
        continue;
      }
      if (auto* snap = std::get_if<engine::InstallSnapshotData>(&*next)) {
        std::optional<Result<void, StorageError>> done;
        try {
          done.emplace(co_await sm_->install_snapshot(snap->meta, snap->data));
        } catch (...) {
          done.emplace(err(thrown("state machine install_snapshot", std::current_exception())));
        }
        if (*done) {
          submit(engine::SnapshotInstalled{});
        } else {
          // Not fatal: the state machine is as it was, and the leader sends the snapshot again.
          submit(engine::SnapshotInstalled{std::move(done->error())});
        }
        continue;
      }
      auto& job = std::get<engine::ApplyEntries<C>>(*next);
      const std::size_t count = job.entries.size();
      const std::optional<LogId> last =
          job.entries.empty() ? std::nullopt : std::optional(job.entries.back().log_id);
      std::optional<Result<std::vector<typename C::R>, StorageError>> r;
      try {
        r.emplace(co_await sm_->apply(std::move(job.entries)));
      } catch (...) {
        r.emplace(err(thrown("state machine apply", std::current_exception())));
      }
      // The writes are answered from here, as soon as their entries are applied; the engine
      // learns of the apply beside them.
      if (!*r) {
        give(engine::failed_answers<C>(job.waiters, Fatal{r->error()}));
        submit(engine::StorageFailed{std::move(r->error())});
      } else if (r->value().size() != count) {
        give(engine::failed_answers<C>(job.waiters,
                                       engine::apply_count_error(last, r->value().size(), count)));
        submit(engine::ApplyDone<C>{std::move(r->value())});
      } else {
        const std::size_t n = job.waiters.size();
        give(engine::applied_answers<C>(std::move(job.waiters), r->value()));
        if (n > 0) answered_together_.store(n, std::memory_order_relaxed);
        submit(engine::ApplyDone<C>{std::move(r->value())});
      }
    }
  }

  // Answers writes. A lone writer resumes on this thread after the apply; the others of a batch
  // are answered from posts, so that they resume on whichever threads are free, side by side
  // (each goes on to make its next write) instead of one after another on this one. The node
  // is not joined while a posted answer is outstanding.
  void give(std::vector<engine::RespondClientWrite<C>> answers) {
    if (answers.empty()) return;
    auto self = this->shared_from_this();
    for (std::size_t i = 1; i < answers.size(); ++i) {
      answers_posted_.fetch_add(1);
      asio::post(ex_, [self, a = std::move(answers[i])]() mutable {
        self->answer(self->writes_, a.id, std::move(a.result));
        if (self->answers_posted_.fetch_sub(1) == 1 && self->halted_) {
          asio::post(self->strand_, [self] { self->maybe_joined(); });
        }
      });
    }
    answer(writes_, answers.front().id, std::move(answers.front().result));
  }
  Fatal stop_reason() {
    std::lock_guard lk(apply_mu_);
    return stop_reason_.value_or(Fatal{Stopped{}});
  }

  // ---- peer RPCs ----
  using Conn = RaftConnection<C>;
  // An append in flight: its strand, its cancellation, and whether its call still runs (read
  // and written on its strand only).
  struct Send {
    explicit Send(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool running = true;
  };
  // Marks the end of an append's call, on its strand, when the call's frame goes.
  struct SendEnded {
    Send& send;
    ~SendEnded() { send.running = false; }
  };
  std::unique_ptr<RaftConnection<C>> take_conn(NodeId target, const Node& node) {
    auto& pool = conns_[target];
    if (!pool.empty()) {
      auto c = std::move(pool.back());
      pool.pop_back();
      return c;
    }
    return net_->new_client(target, node);
  }
  void give_conn(NodeId target, std::unique_ptr<RaftConnection<C>> c) {
    if (!stopping_) conns_[target].push_back(std::move(c));
  }

  template <class Resp, class Call>
  asio::awaitable<Result<Resp, RpcError<>>> bounded(Call call, RpcKind kind, NodeId target,
                                                    std::chrono::milliseconds ttl) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(ttl);
    // The timer answers its error instead of throwing it: it loses the race to almost every
    // call, and an exception for each cancelled timer cost every peer call tens of microseconds.
    auto v = co_await (std::move(call) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (v.index() == 0) co_return std::move(std::get<0>(v));
    // Cancelled from outside (the node stops): the caller sees the cancellation, as before.
    if (auto [ec] = std::get<1>(v); ec) throw boost::system::system_error(ec);
    co_return err(RpcError<>{RpcTimeout{kind, id_, target, ttl}});
  }

  static RpcError<> thrown_rpc(std::exception_ptr e) {
    std::string msg = "transport threw";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      msg += ": ";
      msg += x.what();
    } catch (...) {
    }
    return NetworkError{WrappedError{"exception", std::move(msg)}};
  }

  asio::awaitable<void> call_vote(engine::SendVote c, Node node) {
    auto conn = take_conn(c.target, node);
    std::optional<Result<VoteResponse, RpcError<>>> r;
    bool reusable = false;
    try {
      r.emplace(co_await bounded<VoteResponse>(conn->vote(c.req, RpcOption{c.ttl}), RpcKind::Vote,
                                               c.target, c.ttl));
      reusable = r->has_value() || !std::holds_alternative<RpcTimeout>(r->error());
    } catch (...) {
      r.emplace(err(thrown_rpc(std::current_exception())));
    }
    if (reusable) give_conn(c.target, std::move(conn));
    if (stopping_) co_return;
    submit(engine::VoteReply{c.target, c.call, std::move(*r)});
  }

  // Runs on the send's own strand; answers the connection when it can carry the next call.
  asio::awaitable<std::unique_ptr<Conn>> call_append(engine::SendAppend<C> c,
                                                     std::unique_ptr<Conn> conn) {
    std::optional<Result<AppendEntriesResponse, RpcError<>>> r;
    bool reusable = false;
    try {
      r.emplace(co_await bounded<AppendEntriesResponse>(
          conn->append_entries(std::move(c.req), RpcOption{c.ttl}), RpcKind::AppendEntries,
          c.target, c.ttl));
      reusable = r->has_value() || !std::holds_alternative<RpcTimeout>(r->error());
    } catch (...) {
      r.emplace(err(thrown_rpc(std::current_exception())));
    }
    if (!halted_) submit(engine::AppendReply{c.target, c.call, std::move(*r)});
    if (!reusable) conn.reset();
    co_return conn;
  }

  // Sends the current snapshot chunk by chunk, each bounded by the per-chunk TTL.
  asio::awaitable<void> call_snapshot(engine::SendSnapshot c, Node node) {
    using SnapRpc = Result<InstallSnapshotResponse, RpcError<SnapshotMismatch>>;
    std::optional<SnapshotMeta> sent;
    std::optional<SnapRpc> r;
    std::optional<Snapshot> snap;
    try {
      auto cur = co_await sm_->get_current_snapshot();
      if (!cur) {
        r.emplace(err(RpcError<SnapshotMismatch>{
            NetworkError{WrappedError{"StorageError", cur.error().to_string()}}}));
      } else if (!cur.value() || !cur.value()->meta.last_log_id) {
        r.emplace(err(RpcError<SnapshotMismatch>{
            NetworkError{WrappedError{"NoSnapshot", "the state machine has no snapshot yet"}}}));
      } else {
        snap = std::move(*cur.value());
      }
    } catch (...) {
      r.emplace(err(RpcError<SnapshotMismatch>{
          std::get<NetworkError>(thrown_rpc(std::current_exception()))}));
    }
    if (snap) {
      static const std::vector<std::uint8_t> kEmpty;
      const auto& bytes = snap->data ? snap->data->bytes : kEmpty;
      auto chunks = engine::snapshot_chunks(c.vote, snap->meta, bytes, c.max_chunk);
      auto conn = take_conn(c.target, node);
      bool reusable = true;
      for (auto& chunk : chunks) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(c.ttl);
        try {
          auto v = co_await (conn->install_snapshot(std::move(chunk), RpcOption{c.ttl}) ||
                             t.async_wait(asio::use_awaitable));
          if (v.index() == 0) {
            r.emplace(std::move(std::get<0>(v)));
          } else {
            r.emplace(err(RpcError<SnapshotMismatch>{
                RpcTimeout{RpcKind::InstallSnapshot, id_, c.target, c.ttl}}));
            reusable = false;
          }
        } catch (...) {
          r.emplace(err(RpcError<SnapshotMismatch>{
              std::get<NetworkError>(thrown_rpc(std::current_exception()))}));
          reusable = false;
        }
        if (stopping_) co_return;
        if (!*r || r->value().vote != c.vote) break;
      }
      if (*r && r->value().vote == c.vote) sent = snap->meta;
      if (reusable) give_conn(c.target, std::move(conn));
    }
    if (stopping_) co_return;
    submit(engine::SnapshotReply{c.target, c.call, std::move(sent), std::move(*r)});
  }

  // ---- tasks and stopping ----
  template <class F>
  void spawn(F f) {
    ++tasks_;
    auto self = this->shared_from_this();
    auto sig = std::make_shared<asio::cancellation_signal>();
    auto it = signals_.insert(signals_.end(), sig);
    asio::co_spawn(strand_, std::move(f),
                   asio::bind_cancellation_slot(
                       sig->slot(), asio::bind_executor(strand_, [self, it](std::exception_ptr) {
                         self->signals_.erase(it);
                         --self->tasks_;
                         self->maybe_joined();
                       })));
  }
  // Runs `f` on another strand, without a cancellation signal; its end is counted on the engine
  // strand. Asio hands a cancellation emitted here on to a task on another strand through a post
  // that keeps a pointer into the signal, while the task's end, counted here, may free the signal
  // first (a use after free at the stop). Such a task ends on its own: the apply loop once
  // `halted_` is set.
  template <class F>
  void spawn_uncancelled(asio::strand<asio::any_io_executor>& where, F f) {
    ++tasks_;
    auto self = this->shared_from_this();
    asio::co_spawn(where, std::move(f), asio::bind_executor(strand_, [self](std::exception_ptr) {
                     --self->tasks_;
                     self->maybe_joined();
                   }));
  }

  void stop() {
    stopping_ = true;
    halted_ = true;
    timer_.cancel();
    linger_timer_.cancel();
    wake_applies();
    conns_.clear();
    // Abandon in-flight RPCs; storage operations and applies run to completion.
    for (auto& s : std::list<std::shared_ptr<asio::cancellation_signal>>(signals_)) {
      s->emit(asio::cancellation_type::terminal);
    }
    // An append's cancellation is emitted on its own strand, and only while its call still runs
    // there: the handler asio keeps in the signal hands it to the call's state, which ends with
    // the call.
    for (const auto& send : sends_) {
      asio::post(send->strand, [send] {
        if (send->running) send->signal.emit(asio::cancellation_type::terminal);
      });
    }
    published_closed_ = true;
    watch_.send(engine_->metrics());
    watch_.close();
  }

  void maybe_joined() {
    if (!stopping_ || tasks_ != 0 || answers_posted_ != 0) return;
    // Every task has ended: release the storage and the network.
    log_.reset();
    net_.reset();
    {
      std::lock_guard lk(mu_);
      sm_.reset();
    }
    std::vector<std::shared_ptr<Slot<bool>>> js;
    {
      std::lock_guard lk(mu_);
      js.swap(joiners_);
    }
    for (auto& j : js) j->set(true);
  }

  const NodeId id_;
  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::strand<asio::any_io_executor> apply_strand_;
  std::shared_ptr<RaftNetworkFactory<C>> net_;
  std::shared_ptr<LogStorage<C>> log_;
  std::shared_ptr<StateMachine<C>> sm_;
  const std::chrono::steady_clock::time_point epoch_;
  std::optional<Eng> engine_;

  // Shared with callers on other threads, under mu_.
  std::mutex mu_;
  std::deque<engine::Input<C>> inbox_;
  bool drain_scheduled_ = false;
  engine::RequestId next_request_ = 0;
  std::map<engine::RequestId, std::shared_ptr<Slot<WriteResult>>> writes_;
  std::map<engine::RequestId, std::shared_ptr<Slot<VoteResult>>> votes_;
  std::map<engine::RequestId, std::shared_ptr<Slot<AppendResult>>> appends_;
  std::map<engine::RequestId, std::shared_ptr<Slot<InitResult>>> inits_;
  std::map<engine::RequestId, std::shared_ptr<Slot<SnapResult>>> snaps_;
  std::vector<std::shared_ptr<Slot<bool>>> joiners_;

  // Strand only.
  asio::steady_timer timer_;
  std::optional<engine::Time> armed_;
  // The writes the last apply answered (set by the apply strand), and the wait for them to come
  // back.
  std::atomic<std::size_t> answered_together_{0};
  bool lingering_ = false;
  asio::steady_timer linger_timer_;
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  bool storage_running_ = false;
  std::deque<Cmd> storage_q_;
  // Appends handed to a storage that orders them and not yet ended; the timer wakes the storage
  // loop when the last one ends.
  std::size_t appends_in_flight_ = 0;
  asio::steady_timer appends_ended_;

  // The apply strand's: its wake-up channel; the queue under apply_mu_, with whether the loop is
  // at work (a job queued meanwhile needs no wake-up); the stop, set on the engine strand.
  Wake apply_wake_;
  std::mutex apply_mu_;
  std::deque<ApplyJob> applies_;
  std::optional<Fatal> stop_reason_;  // the engine's, once it stopped
  bool apply_busy_ = true;            // until the loop first finds the queue empty
  std::atomic<bool> halted_{false};
  // Answers of applied writes posted by give() and not yet given.
  std::atomic<std::size_t> answers_posted_{0};
  std::map<NodeId, std::vector<std::unique_ptr<RaftConnection<C>>>> conns_;
  std::list<std::shared_ptr<asio::cancellation_signal>> signals_;
  std::list<std::shared_ptr<Send>> sends_;
  std::size_t tasks_ = 0;
  bool stopping_ = false;
  bool published_closed_ = false;
  RaftMetrics last_metrics_;
  WatchSender<RaftMetrics> watch_;
};

}  // namespace detail

// The handle of a running node: cheap to copy; all copies share one engine.
template <RaftTypes C>
class Raft {
 public:
  // Appends the engine hands to a storage that orders overlapping appends before the earliest
  // of them ended: enough that a pass's writes never wait for a completion.
  static constexpr std::size_t kAppendsInFlight = 64;
  // Reads the vote, the committed position, the log, the applied state and the current snapshot's
  // meta, and starts the node.
  static asio::awaitable<Result<Raft, Fatal>> create(
      NodeId id, Config config, std::shared_ptr<RaftNetworkFactory<C>> net,
      std::shared_ptr<LogStorage<C>> log, std::shared_ptr<StateMachine<C>> sm,
      asio::any_io_executor ex, std::optional<std::uint64_t> seed = std::nullopt) {
    engine::InitialState<C> init;
    auto fail = [](StorageError e) { return err(Fatal{std::move(e)}); };
    auto vote = co_await log->read_vote();
    if (!vote) co_return fail(std::move(vote.error()));
    init.vote = vote.value();
    auto committed = co_await log->read_committed();
    if (!committed) co_return fail(std::move(committed.error()));
    init.committed = committed.value();
    auto state = co_await log->get_log_state();
    if (!state) co_return fail(std::move(state.error()));
    init.last_purged = state->last_purged_log_id;
    if (state->last_log_id && cmp(state->last_log_id, state->last_purged_log_id) > 0) {
      const Index first = state->last_purged_log_id ? state->last_purged_log_id->index + 1 : 0;
      auto entries = co_await log->try_get_log_entries(first, state->last_log_id->index + 1);
      if (!entries) co_return fail(std::move(entries.error()));
      Index want = first;
      for (auto& e : entries.value()) {
        if (e.log_id.index != want) {
          co_return fail(StorageError{DefensiveError{
              ErrorSubject{ErrorSubject::Kind::LogIndex, std::nullopt, want, std::nullopt},
              "the log has a gap at index " + std::to_string(want)}});
        }
        ++want;
        init.entries.push_back(std::move(e));
      }
      if (want != state->last_log_id->index + 1) {
        co_return fail(StorageError{DefensiveError{
            ErrorSubject{ErrorSubject::Kind::LogIndex, std::nullopt, want, std::nullopt},
            "the log ends before its last log id"}});
      }
    }
    auto applied = co_await sm->applied_state();
    if (!applied) co_return fail(std::move(applied.error()));
    init.applied = applied->first;
    init.applied_membership = applied->second;
    auto current = co_await sm->get_current_snapshot();
    if (!current) co_return fail(std::move(current.error()));
    if (current.value()) init.snapshot = current.value()->meta;

    const std::uint64_t s = seed ? *seed : std::random_device{}();
    engine::Limits limits;
    if (log->orders_appends()) limits.appends_in_flight = kAppendsInFlight;
    auto c = std::make_shared<detail::EngineDriver<C>>(id, ex, std::move(net), std::move(log),
                                                       std::move(sm));
    c->start(engine::Engine<C>(id, std::move(config), std::move(init), s, engine::Time(0), limits));
    co_return Raft(std::move(c));
  }

  // Submits an entry and answers once it is committed and applied on this leader; ForwardToLeader
  // when this node is not the leader or loses leadership before the outcome is known.
  asio::awaitable<Result<ClientWriteResponse<C>, ClientWriteError>> client_write(
      typename C::D data) {
    using WriteResult = Result<ClientWriteResponse<C>, ClientWriteError>;
    auto slot = std::make_shared<detail::Slot<WriteResult>>(co_await asio::this_coro::executor);
    const engine::RequestId id = driver_->register_write(slot);
    driver_->submit(engine::ClientWrite<C>{id, std::move(data)});
    co_return co_await slot->wait();
  }
  asio::awaitable<Result<bool, Fatal>> is_initialized() { return driver_->is_initialized(); }
  // Changes the membership, one change at a time (InProgress otherwise). Answers once the change's
  // final entry is committed and applied on this leader.
  asio::awaitable<Result<ClientWriteResponse<C>, ClientWriteError>> change_membership(
      ChangeMembers change, bool retain) {
    return driver_->change_membership(std::move(change), retain);
  }
  asio::awaitable<Result<void, InitializeError>> initialize(std::map<NodeId, Node> voters) {
    return driver_->initialize(std::move(voters));
  }
  asio::awaitable<Result<VoteResponse, RaftError<>>> vote(VoteRequest req) {
    return driver_->vote(std::move(req));
  }
  asio::awaitable<Result<AppendEntriesResponse, RaftError<>>> append_entries(
      AppendEntriesRequest<C> req) {
    return driver_->append_entries(std::move(req));
  }
  asio::awaitable<Result<InstallSnapshotResponse, RaftError<SnapshotMismatch>>> install_snapshot(
      InstallSnapshotRequest req) {
    return driver_->install_snapshot(std::move(req));
  }
  WatchReceiver<RaftMetrics> metrics() const { return driver_->metrics(); }
  // The timer switch: off stops this node's heartbeats, election timeout and replication until
  // it is switched on again (which starts a fresh election timeout).
  void enable_tick(bool on) { driver_->enable_tick(on); }
  // Stops the node: refuses new calls, answers every waiter Stopped, joins every task. It cannot
  // fail.
  asio::awaitable<void> shutdown() { return driver_->shutdown(); }

 private:
  explicit Raft(std::shared_ptr<detail::EngineDriver<C>> driver) : driver_(std::move(driver)) {}
  std::shared_ptr<detail::EngineDriver<C>> driver_;
};

}  // namespace vorn::raft
