// The consensus library's log storage: log entries, the vote and the committed position kept in
// the sealed log database (log_db.hpp), in their CBOR forms.
//
// Encoding and sealing of metadata run on the calling coroutine; log entries are encoded and
// sealed on the blocking pool with their write; all database work, and opening and decoding of
// stored values, run on the blocking pool. Every failure is a LogStoreError (subject, verb,
// message), returned as a value, never thrown; an operation either completes whole or fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/assert.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/log/log_db.hpp"
#include "vorn-cluster/log/log_entry.hpp"
#include "vorn-raft/errors.hpp"
#include "vorn-raft/records.hpp"

namespace vorn::cluster {

inline constexpr std::string_view kLogStoreTarget = "vorn_cluster::log_store";

// The metadata values' CBOR forms (vote; log id; log id or null).
Bytes encode_vote(const raft::Vote& vote);
raft::Vote decode_vote(std::span<const std::uint8_t> plain);
Bytes encode_log_id(const raft::LogId& id);
raft::LogId decode_log_id(std::span<const std::uint8_t> plain);
Bytes encode_optional_log_id(const std::optional<raft::LogId>& id);
std::optional<raft::LogId> decode_optional_log_id(std::span<const std::uint8_t> plain);

// The consensus library's form of a log store failure (same subject, verb and message).
raft::StorageError to_storage_error(const LogStoreError& error);

// The purge watermark and the last log id.
struct LogState {
  std::optional<raft::LogId> last_purged_log_id;
  std::optional<raft::LogId> last_log_id;
  bool operator==(const LogState&) const = default;
};

// The cluster runs it over ClusterRaftTypes (entries carry their proposal's bytes); any entry
// type with a CBOR form will do (tests store decoded proposals).
template <raft::RaftTypes C>
class LogStore {
 public:
  using Entry = raft::Entry<C>;
  template <class T>
  using Result = tl::expected<T, LogStoreError>;
  using Pool = vorn::BlockingExecutor;
  // Signalled with success once appended entries are on stable storage (from the pool thread
  // that committed them). Never called when the append fails.
  using Flushed = std::function<void()>;
  // Told the write's error when an append's entries will never be written (see OrderedWrites).
  using Failed = OrderedWrites::Failed;

  // Opens (or creates) the log database in the consensus directory. Blocking: run it on the
  // blocking pool. Throws NodeError::LogStore.
  static LogStore open(const std::filesystem::path& dir, const Dek& key, Pool pool,
                       const LmdbOptions& options = {}) {
    return LogStore(LogDb::open(dir, key, options), pool);
  }

  const std::filesystem::path& path() const noexcept { return db_.path(); }
  // The writes' stall while the disk is full (shared by every copy).
  const std::shared_ptr<WriteStall>& stall() const noexcept { return db_.stall(); }
  // The room kept for the writes that free space (shared by every copy).
  const std::shared_ptr<SpaceReserve>& reserve() const noexcept { return db_.reserve(); }

  // The CBOR form of an entry, before sealing.
  Result<Bytes> encode_entry(const Entry& entry) const {
    try {
      return cbor::encode(entry);
    } catch (const Error& e) {
      const auto& id = entry.log_id;
      return tl::make_unexpected(
          LogStoreError(storage_subject::log(id.leader_id.term, id.leader_id.node_id, id.index),
                        raft::ErrorVerb::Write, e.message()));
    }
  }

  // Reads a stored entry's plaintext. Throws LogStoreError naming the row's index. An entry
  // whose own index differs from the row it was stored under (rows moved around on disk: the
  // sealed form does not bind a value to its key) is refused rather than handed on.
  Entry decode_entry(std::uint64_t index, std::span<const std::uint8_t> plain) const {
    Entry entry;
    try {
      entry = cbor::decode<Entry>(plain);
    } catch (const Error& e) {
      throw db_.decode_entry_err(index, e);
    }
    if (entry.log_id.index != index) {
      throw db_.decode_entry_err(
          index, Error::format("the stored entry carries index {}", entry.log_id.index));
    }
    return entry;
  }

  // Writes the entries durably and then signals `flushed`. The append takes its place in the
  // order of appends when called, not when awaited: appends may overlap, and are written in the
  // order they were called, those ready together in one transaction (a failed one fails the
  // appends called after it). The entries are encoded and sealed on the blocking pool, beside a
  // running write; the awaitable may end before the flush when another append's thread writes
  // the entries.
  boost::asio::awaitable<Result<void>> append(std::vector<Entry> entries, Flushed flushed,
                                              Failed failed = {}) const {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      VORN_ASSERT(entries[i - 1].log_id.index < entries[i].log_id.index,
                  "an append's entries ascend: index {} follows {}", entries[i].log_id.index,
                  entries[i - 1].log_id.index);
    }
    return append_at(db_.take_append_place(), std::move(entries), std::move(flushed),
                     std::move(failed));
  }

  // The entries within the bounds, ascending; missing indexes are simply absent.
  boost::asio::awaitable<Result<std::vector<Entry>>> read_entries(IndexBound start,
                                                                  IndexBound end) const {
    auto job = [self = *this, start, end] {
      std::vector<Entry> out;
      self.db_.read_range_blocking(
          start, end, [&](LogRow row) { out.push_back(self.decode_entry(row.index, row.plain)); });
      return out;
    };
    auto result = co_await blocking<std::vector<Entry>>("read log entries", std::move(job));
    co_return result;
  }
  // The half-open form the consensus library asks with.
  boost::asio::awaitable<Result<std::vector<Entry>>> try_get_log_entries(
      raft::Index first, raft::Index last_exclusive) const {
    return read_entries(IndexBound::included(first), IndexBound::excluded(last_exclusive));
  }

  // The purge watermark and the last log id (the watermark when the log holds no entry).
  boost::asio::awaitable<Result<LogState>> get_log_state() const {
    auto job = [self = *this] {
      const RawLogState raw = self.db_.log_state_blocking();
      LogState state;
      if (raw.last_purged) {
        state.last_purged_log_id = self.decode_meta(
            "last_purged", *raw.last_purged, [](auto plain) { return decode_log_id(plain); });
      }
      state.last_log_id =
          raw.last ? std::optional(self.decode_entry(raw.last->index, raw.last->plain).log_id)
                   : state.last_purged_log_id;
      return state;
    };
    auto result = co_await blocking<LogState>("read log state", std::move(job));
    co_return result;
  }

  // Deletes every entry at or after `since.index`.
  boost::asio::awaitable<Result<void>> truncate(raft::LogId since) const {
    VORN_DEBUG(kLogStoreTarget)
        .field("index", since.index)
        .message("truncating raft log from index (inclusive)");
    auto job = [db = db_, index = since.index] { db.truncate_blocking(index); };
    auto result = co_await blocking<void>("truncate log", std::move(job));
    co_return result;
  }

  // Deletes every entry at or before `upto.index` and records `upto` as the purge watermark, in
  // one transaction.
  boost::asio::awaitable<Result<void>> purge(raft::LogId upto) const {
    VORN_DEBUG(kLogStoreTarget)
        .field("index", upto.index)
        .message("purging raft log up to index (inclusive)");
    auto sealed = encode_meta("last_purged", [&] { return encode_log_id(upto); });
    if (!sealed) co_return tl::make_unexpected(std::move(sealed.error()));
    auto job = purge_job(upto.index, std::move(*sealed));
    auto result = co_await blocking<void>("purge log", std::move(job));
    co_return result;
  }

  boost::asio::awaitable<Result<void>> save_vote(const raft::Vote& vote) const {
    auto sealed = encode_meta("vote", [&] { return encode_vote(vote); });
    if (!sealed) co_return tl::make_unexpected(std::move(sealed.error()));
    auto job = write_meta_job("vote", std::move(*sealed));
    auto result = co_await blocking<void>("save vote", std::move(job));
    co_return result;
  }

  boost::asio::awaitable<Result<std::optional<raft::Vote>>> read_vote() const {
    auto job = [self = *this] {
      auto plain = self.db_.read_meta_blocking("vote");
      if (!plain) return std::optional<raft::Vote>();
      return std::optional(self.decode_meta("vote", *plain, [](auto p) { return decode_vote(p); }));
    };
    auto result = co_await blocking<std::optional<raft::Vote>>("read vote", std::move(job));
    co_return result;
  }

  boost::asio::awaitable<Result<void>> save_committed(std::optional<raft::LogId> committed) const {
    auto sealed = encode_meta("committed", [&] { return encode_optional_log_id(committed); });
    if (!sealed) co_return tl::make_unexpected(std::move(sealed.error()));
    auto job = write_meta_job("committed", std::move(*sealed));
    auto result = co_await blocking<void>("save committed", std::move(job));
    co_return result;
  }

  // The saved committed log id; none when never saved or saved as none.
  boost::asio::awaitable<Result<std::optional<raft::LogId>>> read_committed() const {
    auto job = [self = *this] {
      auto plain = self.db_.read_meta_blocking("committed");
      if (!plain) return std::optional<raft::LogId>();
      return self.decode_meta("committed", *plain,
                              [](auto p) { return decode_optional_log_id(p); });
    };
    auto result = co_await blocking<std::optional<raft::LogId>>("read committed", std::move(job));
    co_return result;
  }

  // A clone sharing the database, for reading entries outside the library's main task.
  LogStore get_log_reader() const { return *this; }

  // Runs `work` on the blocking pool. A LogStoreError it throws is the result; any other escape,
  // or a pool that dropped the job, is the "failed or was cancelled" error.
  template <class T, class Work>
  boost::asio::awaitable<Result<T>> blocking(std::string_view op, Work work) const {
    // The work runs as a local, so its captures (an append's flush notification among them) are
    // destroyed before the result travels back: a notification the work dropped has reported its
    // failure before the caller resumes.
    auto job = [work = std::move(work)]() mutable -> Result<T> {
      Work local = std::move(work);
      try {
        if constexpr (std::is_void_v<T>) {
          local();
          return {};
        } else {
          return local();
        }
      } catch (const LogStoreError& e) {
        return tl::make_unexpected(e);
      }
    };
    std::string what = fmt::format("blocking task for {} on {}", op, db_.path().string());
    std::optional<Result<T>> out;
    try {
      out.emplace(co_await run_blocking(pool_, std::move(job), std::move(what)));
    } catch (const BlockingTaskError& e) {
      out.emplace(tl::make_unexpected(
          LogStoreError(storage_subject::store(), raft::ErrorVerb::Write, e.message(), e.cause())));
    }
    co_return std::move(*out);
  }

 private:
  LogStore(LogDb db, Pool pool) : db_(std::move(db)), pool_(pool) {}

  boost::asio::awaitable<Result<void>> append_at(OrderedWrites::Place place,
                                                 std::vector<Entry> entries, Flushed flushed,
                                                 Failed failed) const {
    auto job =
        append_job(std::move(place), std::move(entries), std::move(flushed), std::move(failed));
    auto result = co_await blocking<void>("append log entries", std::move(job));
    co_return result;
  }

  // Jobs are named locals, never temporaries inside a co_await (docs/conventions.md).
  auto append_job(OrderedWrites::Place place, std::vector<Entry> entries, Flushed flushed,
                  Failed failed) const {
    return [self = *this, place = std::move(place), entries = std::move(entries),
            flushed = std::move(flushed), failed = std::move(failed)]() mutable {
      std::vector<Bytes> plains;
      plains.reserve(entries.size());
      for (const Entry& entry : entries) {
        auto plain = self.encode_entry(entry);
        if (!plain) throw std::move(plain.error());
        plains.push_back(std::move(*plain));
      }
      std::vector<Bytes> sealed = self.db_.seal_each(plains);
      std::vector<std::pair<std::uint64_t, Bytes>> rows;
      rows.reserve(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        rows.emplace_back(entries[i].log_id.index, std::move(sealed[i]));
      }
      self.db_.append_in_order_blocking(std::move(place), std::move(rows), std::move(flushed),
                                        std::move(failed));
    };
  }
  auto purge_job(std::uint64_t index, Bytes sealed) const {
    return [db = db_, index, sealed = std::move(sealed)] { db.purge_blocking(index, sealed); };
  }
  auto write_meta_job(std::string_view key, Bytes sealed) const {
    return [db = db_, key, sealed = std::move(sealed)] { db.write_meta_blocking(key, sealed); };
  }

  template <class Encode>
  Result<Bytes> encode_meta(std::string_view key, Encode encode) const {
    try {
      return db_.seal(encode());
    } catch (const Error& e) {
      return tl::make_unexpected(db_.encode_meta_err(key, e));
    }
  }

  template <class Decode>
  auto decode_meta(std::string_view key, const Bytes& plain, Decode decode) const {
    try {
      return decode(std::span<const std::uint8_t>(plain));
    } catch (const LogStoreError&) {
      throw;
    } catch (const Error& e) {
      throw db_.decode_meta_err(key, e);
    }
  }

  LogDb db_;
  Pool pool_;
};

}  // namespace vorn::cluster
