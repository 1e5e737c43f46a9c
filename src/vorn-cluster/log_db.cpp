/*
 * Keeps the consensus log and a few metadata values in one LMDB database. Values arrive already
 * sealed and are stored as given, while reads unseal them with the held key, so callers pass
 * ciphertext in and get plaintext back. Each change runs its puts, deletes and commit in a single
 * write transaction, so a failure before the commit leaves the tables as they were. Methods update
 * a Step as they go, and their handlers turn an LmdbError into a LogStoreError naming the step
 * reached. LogDb::open has to come first, because it sets up the tables and looks up the ids used
 * by the rest.
 */
#include "vorn-cluster/log_db.hpp"

#include <array>
#include <limits>

#include "vorn-cluster/node_error.hpp"

namespace vorn::cluster {
namespace {

// Table names live in the database itself, so renaming one here leaves the data written under the
// old name unread.
constexpr std::string_view kLogsTable = "logs";
constexpr std::string_view kMetaTable = "meta";

// The store step under way, for the error a failure of it becomes.
struct Step {
  // Views a string literal wherever it is set in this file, so it stays valid when the handler
  // reads it after the transaction has unwound.
  std::string_view op;
  StorageSubject subject;
  StorageVerb verb;
};

// The inclusive index range of two bounds; nothing when it is empty.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> inclusive_range(
    IndexBound start, IndexBound end) {
  // An unbounded start keeps this 0, the lowest index. Included 3 to Excluded 7 becomes lo 3 and
  // hi 6.
  std::uint64_t lo = 0;
  switch (start.kind) {
    case IndexBound::Kind::Included:
      lo = start.value;
      break;
    case IndexBound::Kind::Excluded:
      // Nothing lies above the largest index, and adding one would wrap to 0 and select the whole
      // log.
      if (start.value == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
      lo = start.value + 1;
      break;
    case IndexBound::Kind::Unbounded:
      break;
  }
  // Left empty for an unbounded end, which the scan receives as having no upper limit.
  std::optional<std::uint64_t> hi;
  switch (end.kind) {
    case IndexBound::Kind::Included:
      hi = end.value;
      break;
    case IndexBound::Kind::Excluded:
      // No index is below 0, and subtracting one would wrap to the maximum.
      if (end.value == 0) return std::nullopt;
      hi = end.value - 1;
      break;
    case IndexBound::Kind::Unbounded:
      break;
  }
  // Catches crossed bounds, also those that only cross after conversion: Excluded 4 to Excluded 5
  // gives lo 5 and hi 4.
  if (hi && *hi < lo) return std::nullopt;
  return std::pair{lo, hi};
}

StorageSubject meta_subject(std::string_view key) {
  // Only the vote has a subject of its own; another key, such as "last_purged", is reported
  // against the store as a whole.
  return key == "vote" ? StorageSubject::vote() : StorageSubject::store();
}

}  // namespace

LogDb::LogDb(std::shared_ptr<LmdbEnv> env, std::shared_ptr<const std::filesystem::path> path,
             const Dek& key)
    : env_(std::move(env)), path_(std::move(path)), key_(key) {}

// Opens the environment, ensures both tables exist and only then caches their ids. The two try
// blocks separate a database that cannot be opened from one whose tables cannot be set up, as
// different NodeError kinds. The path is shared, so the handlers can still name it and the
// finished object can keep it for its own messages.
LogDb LogDb::open(const std::filesystem::path& dir, const Dek& key, const LmdbOptions& options) {
  auto path = std::make_shared<const std::filesystem::path>(dir / kLogDbFile);
  std::shared_ptr<LmdbEnv> env;
  try {
    env = LmdbEnv::open(*path, options);
  } catch (const Error& e) {
    throw NodeError::log_store(NodeError::LogStoreKind::Open, *path, e);
  }
  try {
    const std::array<std::pair<std::string_view, KeyType>, 2> tables{{
        {kLogsTable, KeyType::U64},
        {kMetaTable, KeyType::Text},
    }};
    env->ensure_tables(tables);
  } catch (const LmdbError& e) {
    throw NodeError::log_store(NodeError::LogStoreKind::TableSetup, *path, e);
  }
  LogDb db(std::move(env), std::move(path), key);
  // These lookups rely on ensure_tables having succeeded. Later transactions use the cached ids
  // instead of looking the names up again.
  db.logs_ = db.env_->table(kLogsTable);
  db.meta_ = db.env_->table(kMetaTable);
  return db;
}

Bytes LogDb::open_row(std::uint64_t index, std::span<const std::uint8_t> sealed) const {
  // A failed unseal comes back as a value, not an exception, and is turned into a read error for
  // this one index.
  auto plain = key_.open(sealed);
  if (!plain) {
    throw LogStoreError(StorageSubject::log_index(index), StorageVerb::Read,
                        fmt::format("unseal log entry {} in {}: {}", index, path_->string(),
                                    plain.error().message()));
  }
  return std::move(*plain);
}

void LogDb::append_blocking(const std::vector<std::pair<std::uint64_t, Bytes>>& rows,
                            const std::function<void()>& flushed) const {
  // Lives outside the try and is captured by reference, so the handler sees the last step begun.
  // If rows 5 and 6 are appended and the put of 6 fails, the error names log index 6 and "append
  // log entry".
  Step step{};
  try {
    step = {"begin write transaction", StorageSubject::logs(), StorageVerb::Write};
    env_->write([&](LmdbTxn& txn) {
      step = {"open logs table", StorageSubject::logs(), StorageVerb::Write};
      const TableId logs = logs_;
      for (const auto& [index, sealed] : rows) {
        step = {"append log entry", StorageSubject::log_index(index), StorageVerb::Write};
        txn.put(logs, index, sealed);
      }
      step = {"commit append", StorageSubject::logs(), StorageVerb::Write};
      txn.commit();
      return 0;
    });
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
  // The commit is durable: the entries are on stable storage now.
  flushed();
}

void LogDb::read_range_blocking(IndexBound start, IndexBound end,
                                const std::function<void(LogRow)>& on_row) const {
  const auto range = inclusive_range(start, end);
  Step step{"begin read transaction", StorageSubject::logs(), StorageVerb::Read};
  try {
    auto txn = env_->begin_read();
    step.op = "open logs table";
    // The check waits until a read transaction has begun, so a store that cannot be read still
    // reports its error even for an empty range.
    if (!range) return;
    step.op = "range logs";
    txn->for_range(logs_, range->first, range->second,
                   [&](std::uint64_t index, std::span<const std::uint8_t> sealed) {
                     // Unseals and delivers one row at a time while the read transaction is open.
                     // A slow callback therefore keeps that transaction, and the old pages it
                     // pins, alive for longer.
                     on_row(LogRow{index, open_row(index, sealed)});
                     step.op = "iterate logs";
                     return true;
                   });
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
}

std::vector<LogRow> LogDb::read_range_blocking(IndexBound start, IndexBound end) const {
  std::vector<LogRow> rows;
  // Gathers the whole range in memory before returning; the callback overload handles rows one by
  // one.
  read_range_blocking(start, end, [&](LogRow row) { rows.push_back(std::move(row)); });
  return rows;
}

RawLogState LogDb::log_state_blocking() const {
  RawLogState state;
  state.last_purged = read_meta_blocking("last_purged");
  Step step{"begin read transaction", StorageSubject::logs(), StorageVerb::Read};
  try {
    auto txn = env_->begin_read();
    step.op = "open logs table";
    step.op = "read last log";
    // An empty log leaves state.last unset. In that case last_purged, if there is one, is the only
    // trace of earlier entries.
    if (auto last = txn->last(logs_)) {
      state.last = LogRow{last->first, open_row(last->first, last->second)};
    }
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
  return state;
}

void LogDb::truncate_blocking(std::uint64_t index) const {
  Step step{"begin write transaction", StorageSubject::logs(), StorageVerb::Delete};
  try {
    env_->write([&](LmdbTxn& txn) {
      step.op = "open logs table";
      step.op = "delete truncated entries";
      // The deletion takes effect only with the commit below, so a failure in between keeps the
      // old tail of the log whole.
      txn.delete_from(logs_, index);
      step.op = "commit truncate";
      txn.commit();
      return 0;
    });
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
}

void LogDb::purge_blocking(std::uint64_t index, const Bytes& sealed_watermark) const {
  Step step{};
  try {
    step = {"begin write transaction", StorageSubject::logs(), StorageVerb::Delete};
    env_->write([&](LmdbTxn& txn) {
      step = {"open meta table", StorageSubject::logs(), StorageVerb::Write};
      step = {"write purge watermark", StorageSubject::logs(), StorageVerb::Write};
      // The watermark and the deletion share one transaction. Split in two, a crash between them
      // could leave entries gone with no record of the purge, or a watermark that claims entries
      // still present.
      txn.put(meta_, std::string_view("last_purged"), sealed_watermark);
      step = {"open logs table", StorageSubject::logs(), StorageVerb::Delete};
      step = {"delete purged entries", StorageSubject::logs(), StorageVerb::Delete};
      txn.delete_upto(logs_, index);
      step = {"commit purge", StorageSubject::logs(), StorageVerb::Delete};
      txn.commit();
      return 0;
    });
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
}

std::optional<Bytes> LogDb::read_meta_blocking(std::string_view key) const {
  Step step{"begin read transaction", StorageSubject::store(), StorageVerb::Read};
  std::optional<Bytes> sealed;
  try {
    auto txn = env_->begin_read();
    step.op = "open meta table";
    step.op = "read meta";
    // Copies the value out, because LMDB data is valid only while its transaction lasts and the
    // unsealing happens after this one has closed.
    if (auto v = txn->get(meta_, key)) sealed.emplace(v->begin(), v->end());
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
  // A key never written yields nullopt, while a value that fails to unseal throws, so damage is
  // not mistaken for absence.
  if (!sealed) return std::nullopt;
  auto plain = key_.open(*sealed);
  if (!plain) {
    throw meta_err(key, StorageVerb::Read,
                   fmt::format("unseal meta {}: {}", key, plain.error().message()));
  }
  return std::move(*plain);
}

void LogDb::write_meta_blocking(std::string_view key, const Bytes& sealed) const {
  Step step{"begin write transaction", meta_subject(key), StorageVerb::Write};
  try {
    env_->write([&](LmdbTxn& txn) {
      step.op = "open meta table";
      step.op = "write meta";
      // Stores the bytes untouched. They must already be sealed under the same key, or
      // read_meta_blocking will fail to open them.
      txn.put(meta_, key, sealed);
      step.op = "commit meta write";
      txn.commit();
      return 0;
    });
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
}

LogStoreError LogDb::db_err(StorageSubject subject, StorageVerb verb, std::string_view op,
                            const Error& store_error) const {
  return LogStoreError(
      subject, verb,
      fmt::format("{} (database {}): {}", op, path_->string(), store_error.message()),
      std::make_exception_ptr(store_error));
}

// Serves the metadata failures that have no LmdbError behind them: unsealing, decoding and
// encoding. No cause is attached, so the message has to carry the detail.
LogStoreError LogDb::meta_err(std::string_view key, StorageVerb verb,
                              std::string_view message) const {
  return LogStoreError(meta_subject(key), verb,
                       fmt::format("{} (database {})", message, path_->string()));
}

// LogDb hands out unsealed bytes without decoding them. Building the error here lets a decoding
// failure name the database path like the others do.
LogStoreError LogDb::decode_entry_err(std::uint64_t index, const Error& reader_error) const {
  return LogStoreError(
      StorageSubject::log_index(index), StorageVerb::Read,
      fmt::format("decode log entry {} in {}: {}", index, path_->string(), reader_error.message()));
}

LogStoreError LogDb::decode_meta_err(std::string_view key, const Error& reader_error) const {
  return meta_err(key, StorageVerb::Read,
                  fmt::format("decode meta {}: {}", key, reader_error.message()));
}

LogStoreError LogDb::encode_meta_err(std::string_view key, const Error& writer_error) const {
  return meta_err(key, StorageVerb::Write,
                  fmt::format("encode meta {}: {}", key, writer_error.message()));
}

}  // namespace vorn::cluster
