// The sealed log store as the consensus library's log storage: every call goes to LogStore, and
// every LogStoreError comes back as the library's storage error with the same subject, verb and
// message.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vorn-cluster/log/log_store.hpp"
#include "vorn-raft/storage.hpp"

namespace vorn::cluster {

template <raft::RaftTypes C>
class RaftLogStorage final : public raft::LogStorage<C> {
 public:
  using Entry = raft::Entry<C>;
  template <class T>
  using SResult = raft::SResult<T>;

  explicit RaftLogStorage(LogStore<C> store) : store_(std::move(store)) {}

  const LogStore<C>& store() const noexcept { return store_; }

  SResult<std::vector<Entry>> try_get_log_entries(raft::Index first,
                                                  raft::Index last_exclusive) override {
    auto r = co_await store_.try_get_log_entries(first, last_exclusive);
    co_return convert(std::move(r));
  }

  SResult<raft::LogState> get_log_state() override {
    auto r = co_await store_.get_log_state();
    if (!r) co_return raft::err(to_storage_error(r.error()));
    co_return raft::LogState{r->last_purged_log_id, r->last_log_id};
  }

  SResult<void> save_vote(const raft::Vote& vote) override {
    auto r = co_await store_.save_vote(vote);
    co_return convert(std::move(r));
  }

  SResult<std::optional<raft::Vote>> read_vote() override {
    auto r = co_await store_.read_vote();
    co_return convert(std::move(r));
  }

  // A failure is logged here: the save a graceful stop makes is never answered to the engine.
  SResult<void> save_committed(std::optional<raft::LogId> committed) override {
    auto r = co_await store_.save_committed(committed);
    if (!r) {
      VORN_WARN(kLogStoreTarget)
          .field("committed", raft::to_string(committed))
          .field("error", r.error().message())
          .message("saving the committed log id failed");
    }
    co_return convert(std::move(r));
  }

  SResult<std::optional<raft::LogId>> read_committed() override {
    auto r = co_await store_.read_committed();
    co_return convert(std::move(r));
  }

  // The notification is signalled with success after the durable commit, and with the write's
  // error when a write that held these entries failed (this append may have returned already);
  // otherwise a failed append drops it, which the library takes as a failed flush. Not a
  // coroutine: the append takes its place in the order here, when called.
  SResult<void> append(std::vector<Entry> ascending, raft::LogFlushed flushed) override {
    auto shared = std::make_shared<raft::LogFlushed>(std::move(flushed));
    return converted(
        store_.append(std::move(ascending), flush_callback(shared), failure_callback(shared)));
  }
  bool orders_appends() const override { return true; }

  SResult<void> truncate(raft::LogId since) override {
    auto r = co_await store_.truncate(since);
    co_return convert(std::move(r));
  }

  SResult<void> purge(raft::LogId upto) override {
    auto r = co_await store_.purge(upto);
    co_return convert(std::move(r));
  }

 private:
  // Built outside the coroutine (no lambda temporaries inside coroutine bodies).
  static typename LogStore<C>::Flushed flush_callback(std::shared_ptr<raft::LogFlushed> shared) {
    return [shared] { shared->done(raft::Result<void, raft::StorageError>()); };
  }
  static typename LogStore<C>::Failed failure_callback(std::shared_ptr<raft::LogFlushed> shared) {
    return [shared](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const LogStoreError& e) {
        shared->done(raft::err(to_storage_error(e)));
      } catch (...) {
        // Any other failure leaves the notification to report itself as dropped.
      }
    };
  }

  static SResult<void> converted(boost::asio::awaitable<tl::expected<void, LogStoreError>> job) {
    auto r = co_await std::move(job);
    co_return convert(std::move(r));
  }

  template <class T>
  static raft::Result<T, raft::StorageError> convert(tl::expected<T, LogStoreError> r) {
    if (!r) return raft::err(to_storage_error(r.error()));
    return std::move(*r);
  }
  static raft::Result<void, raft::StorageError> convert(tl::expected<void, LogStoreError> r) {
    if (!r) return raft::err(to_storage_error(r.error()));
    return {};
  }

  LogStore<C> store_;
};

}  // namespace vorn::cluster
