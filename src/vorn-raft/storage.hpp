// The storage the engine runs on, supplied by the embedding code: the log storage (with its flush
// notification) and the state machine (with its snapshot builder).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vorn-raft/errors.hpp"
#include "vorn-raft/records.hpp"
#include "vorn-raft/result.hpp"

namespace vorn::raft {

namespace asio = boost::asio;

template <class T>
using SResult = asio::awaitable<Result<T, StorageError>>;

struct LogState {
  std::optional<LogId> last_purged_log_id;
  std::optional<LogId> last_log_id;  // the purge watermark when the log is empty
  bool operator==(const LogState&) const = default;
};

// One-shot notification that an append is durable. Thread-safe; may be signalled from a pool
// thread. Dropping it unsignalled reports a failure, so that a lost flush never looks like
// success.
class LogFlushed {
 public:
  using Callback = std::function<void(Result<void, StorageError>)>;
  explicit LogFlushed(Callback cb) : state_(std::make_shared<State>(std::move(cb))) {}
  LogFlushed(LogFlushed&&) noexcept = default;
  LogFlushed& operator=(LogFlushed&&) noexcept = default;
  LogFlushed(const LogFlushed&) = delete;
  LogFlushed& operator=(const LogFlushed&) = delete;
  ~LogFlushed() {
    if (state_) {
      state_->fire(
          err(StorageError{StorageIOError{subject_of(ErrorSubject::Kind::Logs), ErrorVerb::Write,
                                          "append dropped its flush notification"}}));
    }
  }

  void done(Result<void, StorageError> r) {
    if (state_) std::exchange(state_, nullptr)->fire(std::move(r));
  }

 private:
  struct State {
    explicit State(Callback c) : cb(std::move(c)) {}
    void fire(Result<void, StorageError> r) {
      if (!fired.exchange(true)) cb(std::move(r));
    }
    Callback cb;
    std::atomic<bool> fired{false};
  };
  std::shared_ptr<State> state_;
};

template <RaftTypes C>
class LogReader {
 public:
  virtual ~LogReader() = default;
  // Entries with first <= index < last_exclusive that exist, ascending.
  virtual SResult<std::vector<Entry<C>>> try_get_log_entries(Index first, Index last_exclusive) = 0;
};

template <RaftTypes C>
class LogStorage : public LogReader<C> {
 public:
  virtual SResult<LogState> get_log_state() = 0;
  virtual SResult<void> save_vote(const Vote& v) = 0;  // durable on return
  virtual SResult<std::optional<Vote>> read_vote() = 0;
  virtual SResult<void> save_committed(std::optional<LogId> c) = 0;
  virtual SResult<std::optional<LogId>> read_committed() = 0;
  // One transaction; `flushed` is signalled once the entries are durable.
  virtual SResult<void> append(std::vector<Entry<C>> ascending, LogFlushed flushed) = 0;
  // True when appends may overlap: the storage takes an append's place in the order when
  // append() is called (before its awaitable first runs), writes overlapping appends in that
  // order (it may join them in one transaction) and signals their flushes in that order; an
  // append that fails fails every append placed after it and not yet durable. The driver then
  // hands over the next append without waiting for the last one. Otherwise appends are called
  // one at a time.
  virtual bool orders_appends() const { return false; }
  virtual SResult<void> truncate(LogId since) = 0;  // deletes index >= since.index
  virtual SResult<void> purge(LogId upto) = 0;      // deletes index <= upto.index
};

template <RaftTypes C>
class SnapshotBuilder {
 public:
  virtual ~SnapshotBuilder() = default;
  virtual SResult<Snapshot> build_snapshot() = 0;
};

template <RaftTypes C>
class StateMachine {
 public:
  virtual ~StateMachine() = default;
  virtual SResult<std::pair<std::optional<LogId>, StoredMembership>> applied_state() = 0;
  // Applies committed entries in log order: one response per entry.
  virtual SResult<std::vector<typename C::R>> apply(std::vector<Entry<C>> committed) = 0;
  virtual std::unique_ptr<SnapshotBuilder<C>> get_snapshot_builder() = 0;
  virtual asio::awaitable<std::shared_ptr<SnapshotData>> begin_receiving_snapshot() = 0;
  virtual SResult<void> install_snapshot(const SnapshotMeta& meta,
                                         std::shared_ptr<SnapshotData> data) = 0;
  virtual SResult<std::optional<Snapshot>> get_current_snapshot() = 0;
};

}  // namespace vorn::raft
