// The consensus log database: one LMDB file in the consensus directory with the tables "logs"
// (u64 log index -> sealed entry) and "meta" ("vote", "committed", "last_purged" -> sealed value).
//
// Every value is sealed on its own with the node's Dek (fresh nonce per value), so any row opens
// without the others. This layer works on sealed bytes going in and opened plaintext coming out;
// the CBOR forms of entries and metadata values are the log store's codecs, applied around it.
// Every operation here blocks and belongs on the blocking pool. Each write operation is one
// transaction with a fully durable commit; a failure abandons the whole transaction. A write
// that fails for want of space first gives up the room kept for it (space_reserve.hpp), and is
// then tried again until it succeeds (write_stall.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-cluster/log/lmdb_env.hpp"
#include "vorn-cluster/log/ordered_writes.hpp"
#include "vorn-cluster/log/space_reserve.hpp"
#include "vorn-cluster/log/write_stall.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-raft/errors.hpp"

namespace vorn::cluster {

// The database file's name inside the consensus directory.
inline constexpr std::string_view kLogDbFile = "raft.mdb";

// The subjects of storage failures, in the consensus library's vocabulary (raft::ErrorSubject with
// raft::ErrorVerb), which a failure is handed to the library in unchanged.
namespace storage_subject {
raft::ErrorSubject store();  // the log store as a whole
raft::ErrorSubject vote();   // the vote
raft::ErrorSubject logs();   // the log as a whole
// One log entry, by index.
raft::ErrorSubject log_index(std::uint64_t index);
// One log entry, by its log id.
raft::ErrorSubject log(std::uint64_t term, std::uint64_t node_id, std::uint64_t index);
}  // namespace storage_subject

// A failure of a log store operation, as the consensus library receives it: subject, verb and
// message text.
class LogStoreError : public Error {
 public:
  LogStoreError(raft::ErrorSubject subject, raft::ErrorVerb verb, std::string message,
                std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), subject_(subject), verb_(verb) {}

  const raft::ErrorSubject& subject() const noexcept { return subject_; }
  raft::ErrorVerb verb() const noexcept { return verb_; }

 private:
  raft::ErrorSubject subject_;
  raft::ErrorVerb verb_;
};

// One bound of a range of log indexes.
struct IndexBound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::uint64_t value = 0;

  static IndexBound included(std::uint64_t v) { return {Kind::Included, v}; }
  static IndexBound excluded(std::uint64_t v) { return {Kind::Excluded, v}; }
  static IndexBound unbounded() { return {}; }
};

// An opened row of "logs": its index and the entry's plaintext.
struct LogRow {
  std::uint64_t index = 0;
  Bytes plain;
  bool operator==(const LogRow&) const = default;
};

// What the log state is read from: the opened purge watermark and the opened last row.
struct RawLogState {
  std::optional<Bytes> last_purged;
  std::optional<LogRow> last;
};

class LogDb {
 public:
  // Opens or creates the database in `dir` and makes sure both tables exist, in one committed
  // write transaction (which writes nothing to an existing database). Throws NodeError::LogStore.
  static LogDb open(const std::filesystem::path& dir, const Dek& key,
                    const LmdbOptions& options = {});

  const std::filesystem::path& path() const noexcept { return *path_; }
  const Dek& key() const noexcept { return key_; }
  const LmdbEnv& env() const noexcept { return *env_; }
  // The writes' stall while the disk is full; shared by every copy of this LogDb.
  const std::shared_ptr<WriteStall>& stall() const noexcept { return stall_; }
  // The room kept beside the database for the writes that free space (space_reserve.hpp).
  const std::shared_ptr<SpaceReserve>& reserve() const noexcept { return reserve_; }

  // Seals a plaintext value with this store's key.
  Bytes seal(std::span<const std::uint8_t> plain) const { return key_.seal(plain); }
  std::vector<Bytes> seal_each(std::span<const Bytes> plains) const {
    return key_.seal_each(plains);
  }

  // Writes the sealed rows (index, sealed entry), in order, in one transaction, replacing rows
  // with the same index; after the durable commit calls `flushed` (also for an empty list). A
  // failure stores nothing and never calls `flushed`. Throws LogStoreError.
  void append_blocking(const std::vector<std::pair<std::uint64_t, Bytes>>& rows,
                       const std::function<void()>& flushed) const;

  // Appends in a fixed order: a place is taken when the append is asked for, and the sealed
  // rows are handed over later (OrderedWrites: appends ready together share one transaction,
  // and none is written before the ones placed earlier). Shared by every copy of this LogDb.
  OrderedWrites::Place take_append_place() const { return OrderedWrites::take(writes_); }
  // Writes the rows at `place` as append_blocking does, in place order. Throws LogStoreError,
  // or Error when an append placed earlier failed; `failed` is told the failed write's error
  // when these rows will never be written.
  void append_in_order_blocking(OrderedWrites::Place place, OrderedWrites::Rows rows,
                                std::function<void()> flushed,
                                OrderedWrites::Failed failed = {}) const;

  // Visits the rows within the bounds in ascending index order, opened. Throws LogStoreError (an
  // unopenable row names its index) and anything `on_row` throws.
  void read_range_blocking(IndexBound start, IndexBound end,
                           const std::function<void(LogRow)>& on_row) const;
  std::vector<LogRow> read_range_blocking(IndexBound start, IndexBound end) const;

  // The opened purge watermark and the opened row with the highest index.
  RawLogState log_state_blocking() const;

  // Deletes every row at or after `index`. Metadata untouched.
  void truncate_blocking(std::uint64_t index) const;

  // Stores the sealed purge watermark and deletes every row at or before `index`, in one
  // transaction.
  void purge_blocking(std::uint64_t index, const Bytes& sealed_watermark) const;

  // The opened value under a "meta" key, or nothing when absent.
  std::optional<Bytes> read_meta_blocking(std::string_view key) const;
  // Stores a sealed "meta" value, replacing the earlier one.
  void write_meta_blocking(std::string_view key, const Bytes& sealed) const;

  // Error builders, with the texts the consensus library shows.
  // "{op} (database {path}): {store error}"
  LogStoreError db_err(raft::ErrorSubject subject, raft::ErrorVerb verb, std::string_view op,
                       const Error& store_error) const;
  // "{message} (database {path})"; subject the vote for "vote", else the store.
  LogStoreError meta_err(std::string_view key, raft::ErrorVerb verb,
                         std::string_view message) const;
  // "decode log entry {index} in {path}: {reader error}", for the entry codec's failures.
  LogStoreError decode_entry_err(std::uint64_t index, const Error& reader_error) const;
  // "decode meta {key}: {reader error}" passed through meta_err.
  LogStoreError decode_meta_err(std::string_view key, const Error& reader_error) const;
  // "encode meta {key}: {writer error}" passed through meta_err.
  LogStoreError encode_meta_err(std::string_view key, const Error& writer_error) const;

 private:
  LogDb(std::shared_ptr<LmdbEnv> env, std::shared_ptr<const std::filesystem::path> path,
        const Dek& key);
  Bytes open_row(std::uint64_t index, std::span<const std::uint8_t> sealed) const;
  void write_rows_blocking(const std::vector<std::pair<std::uint64_t, Bytes>>& rows) const;
  // Runs a write transaction (`attempt`, given the step to name in its error), again while it
  // fails for want of space, until it succeeds or the stall is stopped. Throws LogStoreError.
  template <class Attempt>
  void retrying(Attempt attempt) const;

  std::shared_ptr<LmdbEnv> env_;
  std::shared_ptr<const std::filesystem::path> path_;
  Dek key_;
  std::shared_ptr<OrderedWrites> writes_ = OrderedWrites::create();
  std::shared_ptr<WriteStall> stall_ = std::make_shared<WriteStall>();
  std::shared_ptr<SpaceReserve> reserve_;
  TableId logs_ = 0;
  TableId meta_ = 0;
};

}  // namespace vorn::cluster
