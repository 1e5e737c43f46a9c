/*
 * Stores the consensus log and its metadata in LMDB, and turns storage failures into errors that
 * name the step under way. Write operations run through retrying, which repeats the whole
 * transaction when the disk is full, so their bodies must be repeatable. Reads use one read
 * transaction and no retry, and unseal each value before handing it out. A Step filled in just
 * ahead of each LMDB call carries the operation, subject and verb to the catch block. Copies of a
 * LogDb share the environment, append order, stall and reserve through shared pointers.
 */
#include "vorn-cluster/log/log_db.hpp"

#include <array>
#include <limits>

#include "vorn-cluster/node/node_error.hpp"

namespace vorn::cluster {
namespace {

// These names are stored in the database file. With a changed name, ensure_tables would create a
// new empty table, and rows under the old one would no longer be found.
constexpr std::string_view kLogsTable = "logs";
constexpr std::string_view kMetaTable = "meta";

// The store step under way, for the error a failure of it becomes.
struct Step {
  // A view, not a copy: give it text that outlives the attempt, such as the string literals used
  // below.
  std::string_view op;
  raft::ErrorSubject subject;
  raft::ErrorVerb verb;
};

// The inclusive index range of two bounds; nothing when it is empty.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> inclusive_range(
    IndexBound start, IndexBound end) {
  // Excluded bounds become inclusive ones by moving one index inwards: excluded 4 to excluded 9
  // gives 5 to 8. An unbounded start stays at 0, and an unbounded end leaves `hi` empty, which
  // means no upper limit.
  std::uint64_t lo = 0;
  switch (start.kind) {
    case IndexBound::Kind::Included:
      lo = start.value;
      break;
    case IndexBound::Kind::Excluded:
      // No index lies above the maximum. Adding 1 would wrap to 0 and select the log from its
      // beginning.
      if (start.value == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
      lo = start.value + 1;
      break;
    case IndexBound::Kind::Unbounded:
      break;
  }
  std::optional<std::uint64_t> hi;
  switch (end.kind) {
    case IndexBound::Kind::Included:
      hi = end.value;
      break;
    case IndexBound::Kind::Excluded:
      // Nothing lies below 0, and subtracting 1 would wrap to the largest index.
      if (end.value == 0) return std::nullopt;
      hi = end.value - 1;
      break;
    case IndexBound::Kind::Unbounded:
      break;
  }
  // Catches crossed bounds, including those that cross only after the adjustment: excluded 5 to
  // excluded 6 gives lo 6 and hi 5.
  if (hi && *hi < lo) return std::nullopt;
  return std::pair{lo, hi};
}

// Only the vote has a subject of its own; "committed" and "last_purged" are reported against the
// store.
raft::ErrorSubject meta_subject(std::string_view key) {
  return key == "vote" ? storage_subject::vote() : storage_subject::store();
}

}  // namespace

namespace storage_subject {

raft::ErrorSubject store() { return raft::subject_of(raft::ErrorSubject::Kind::Store); }
raft::ErrorSubject vote() { return raft::subject_of(raft::ErrorSubject::Kind::Vote); }
raft::ErrorSubject logs() { return raft::subject_of(raft::ErrorSubject::Kind::Logs); }

raft::ErrorSubject log_index(std::uint64_t index) {
  raft::ErrorSubject s = raft::subject_of(raft::ErrorSubject::Kind::LogIndex);
  s.index = index;
  return s;
}

raft::ErrorSubject log(std::uint64_t term, std::uint64_t node_id, std::uint64_t index) {
  raft::ErrorSubject s = raft::subject_of(raft::ErrorSubject::Kind::Log);
  s.log_id = raft::LogId{raft::LeaderId{term, node_id}, index};
  return s;
}

}  // namespace storage_subject

// Leaves the reserve null and both table handles 0; open fills them in before anyone gets the
// object.
LogDb::LogDb(std::shared_ptr<LmdbEnv> env, std::shared_ptr<const std::filesystem::path> path,
             const Dek& key)
    : env_(std::move(env)), path_(std::move(path)), key_(key) {}

LogDb LogDb::open(const std::filesystem::path& dir, const Dek& key, const LmdbOptions& options) {
  auto path = std::make_shared<const std::filesystem::path>(dir / kLogDbFile);
  std::shared_ptr<LmdbEnv> env;
  // The handlers go from specific to general: LmdbTruncated and LmdbError both derive from Error,
  // so an earlier Error handler would take them and lose the Damaged kind.
  try {
    env = LmdbEnv::open(*path, options);
  } catch (const LmdbTruncated& e) {
    throw NodeError::log_store(NodeError::LogStoreKind::Damaged, *path, e);
  } catch (const LmdbError& e) {
    throw NodeError::log_store(
        e.damaged() ? NodeError::LogStoreKind::Damaged : NodeError::LogStoreKind::Open, *path, e);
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
  db.reserve_ = std::make_shared<SpaceReserve>(dir.string());
  // The handles come from the cache that ensure_tables filled, so this lookup has to follow it.
  db.logs_ = db.env_->table(kLogsTable);
  db.meta_ = db.env_->table(kMetaTable);
  return db;
}

Bytes LogDb::open_row(std::uint64_t index, std::span<const std::uint8_t> sealed) const {
  // A failed unseal throws LogStoreError, which the readers' LmdbError handlers let through, so
  // the message naming the row reaches the caller unchanged.
  auto plain = key_.open(sealed);
  if (!plain) {
    throw LogStoreError(storage_subject::log_index(index), raft::ErrorVerb::Read,
                        fmt::format("unseal log entry {} in {}: {}", index, path_->string(),
                                    plain.error().message()));
  }
  return std::move(*plain);
}

void LogDb::append_blocking(const std::vector<std::pair<std::uint64_t, Bytes>>& rows,
                            const std::function<void()>& flushed) const {
  // `flushed` stays outside the retried part, so an exception from it cannot cause the rows to be
  // written again.
  write_rows_blocking(rows);
  // The commit is durable: the entries are on stable storage now.
  flushed();
}

void LogDb::append_in_order_blocking(OrderedWrites::Place place, OrderedWrites::Rows rows,
                                     std::function<void()> flushed,
                                     OrderedWrites::Failed failed) const {
  try {
    // `joined` may hold the rows of several appends that were ready together; they go through the
    // same single transaction as a plain append.
    writes_->submit(
        std::move(place), std::move(rows), std::move(flushed),
        [this](const OrderedWrites::Rows& joined) { write_rows_blocking(joined); },
        std::move(failed));
  } catch (const OrderedWrites::EarlierFailed& e) {
    throw db_err(storage_subject::logs(), raft::ErrorVerb::Write, "append log entries", e);
  }
}

void LogDb::write_rows_blocking(const std::vector<std::pair<std::uint64_t, Bytes>>& rows) const {
  retrying([&](Step& step) {
    step = {"begin write transaction", storage_subject::logs(), raft::ErrorVerb::Write};
    env_->write([&](LmdbTxn& txn) {
      step = {"open logs table", storage_subject::logs(), raft::ErrorVerb::Write};
      const TableId logs = logs_;
      for (const auto& [index, sealed] : rows) {
        // Set for each row, so a failed put names the index it stopped at. The rows put before it
        // are abandoned with the transaction.
        step = {"append log entry", storage_subject::log_index(index), raft::ErrorVerb::Write};
        txn.put(logs, index, sealed);
      }
      step = {"commit append", storage_subject::logs(), raft::ErrorVerb::Write};
      txn.commit();
      return 0;
    });
  });
}

// `on_row` runs while the read transaction is open and holds the resize guard. It must not write
// to this database, since a write that has to grow the map would wait for that guard.
void LogDb::read_range_blocking(IndexBound start, IndexBound end,
                                const std::function<void(LogRow)>& on_row) const {
  const auto range = inclusive_range(start, end);
  Step step{"begin read transaction", storage_subject::logs(), raft::ErrorVerb::Read};
  try {
    auto txn = env_->begin_read();
    step.op = "open logs table";
    // An empty range is a success with no visits, but a failure to begin the transaction is still
    // reported.
    if (!range) return;
    step.op = "range logs";
    txn->for_range(logs_, range->first, range->second,
                   [&](std::uint64_t index, std::span<const std::uint8_t> sealed) {
                     on_row(LogRow{index, open_row(index, sealed)});
                     // From the first delivered row on, an LMDB failure is one of moving to the
                     // next row, not of finding the start.
                     step.op = "iterate logs";
                     return true;
                   });
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
}

std::vector<LogRow> LogDb::read_range_blocking(IndexBound start, IndexBound end) const {
  std::vector<LogRow> rows;
  read_range_blocking(start, end, [&](LogRow row) { rows.push_back(std::move(row)); });
  return rows;
}

RawLogState LogDb::log_state_blocking() const {
  RawLogState state;
  state.last_purged = read_meta_blocking("last_purged");
  Step step{"begin read transaction", storage_subject::logs(), raft::ErrorVerb::Read};
  try {
    auto txn = env_->begin_read();
    step.op = "open logs table";
    step.op = "read last log";
    // The row is unsealed here because its span is valid only during the transaction. After a
    // purge of the whole log `last` is empty while `last_purged` still holds the watermark.
    if (auto last = txn->last(logs_)) {
      state.last = LogRow{last->first, open_row(last->first, last->second)};
    }
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
  return state;
}

// The row at `index` goes too: with rows 3 to 7, truncating at 5 leaves 3 and 4.
void LogDb::truncate_blocking(std::uint64_t index) const {
  retrying([&](Step& step) {
    step = {"begin write transaction", storage_subject::logs(), raft::ErrorVerb::Delete};
    env_->write([&](LmdbTxn& txn) {
      step.op = "open logs table";
      step.op = "delete truncated entries";
      txn.delete_from(logs_, index);
      step.op = "commit truncate";
      txn.commit();
      return 0;
    });
  });
}

void LogDb::purge_blocking(std::uint64_t index, const Bytes& sealed_watermark) const {
  retrying([&](Step& step) {
    step = {"begin write transaction", storage_subject::logs(), raft::ErrorVerb::Delete};
    env_->write([&](LmdbTxn& txn) {
      step = {"open meta table", storage_subject::logs(), raft::ErrorVerb::Write};
      step = {"write purge watermark", storage_subject::logs(), raft::ErrorVerb::Write};
      // Sharing one commit with the deletion means a crash cannot leave entries gone without the
      // watermark that accounts for them. The watermark is sealed and is not compared with
      // `index`, so the caller must pass a matching pair.
      txn.put(meta_, std::string_view("last_purged"), sealed_watermark);
      step = {"open logs table", storage_subject::logs(), raft::ErrorVerb::Delete};
      step = {"delete purged entries", storage_subject::logs(), raft::ErrorVerb::Delete};
      // Inclusive: with rows 3 to 7, purging at 5 leaves 6 and 7.
      txn.delete_upto(logs_, index);
      step = {"commit purge", storage_subject::logs(), raft::ErrorVerb::Delete};
      txn.commit();
      return 0;
    });
  });
}

std::optional<Bytes> LogDb::read_meta_blocking(std::string_view key) const {
  Step step{"begin read transaction", storage_subject::store(), raft::ErrorVerb::Read};
  std::optional<Bytes> sealed;
  try {
    auto txn = env_->begin_read();
    step.op = "open meta table";
    step.op = "read meta";
    // Copies the sealed bytes out of the map, so the transaction can end before the value is
    // unsealed below.
    if (auto v = txn->get(meta_, key)) sealed.emplace(v->begin(), v->end());
  } catch (const LmdbError& e) {
    throw db_err(step.subject, step.verb, step.op, e);
  }
  // An absent key is a normal answer, not an error; a value that is present but cannot be unsealed
  // throws.
  if (!sealed) return std::nullopt;
  auto plain = key_.open(*sealed);
  if (!plain) {
    throw meta_err(key, raft::ErrorVerb::Read,
                   fmt::format("unseal meta {}: {}", key, plain.error().message()));
  }
  return std::move(*plain);
}

void LogDb::write_meta_blocking(std::string_view key, const Bytes& sealed) const {
  retrying([&](Step& step) {
    step = {"begin write transaction", meta_subject(key), raft::ErrorVerb::Write};
    env_->write([&](LmdbTxn& txn) {
      step.op = "open meta table";
      step.op = "write meta";
      txn.put(meta_, key, sealed);
      step.op = "commit meta write";
      txn.commit();
      return 0;
    });
  });
}

// Only LmdbError is handled here; anything else leaves at once. Running out of map space is dealt
// with inside LmdbEnv::write, and once the map cannot grow further it is thrown without waiting
// for disk space.
template <class Attempt>
void LogDb::retrying(Attempt attempt) const {
  while (true) {
    Step step{};
    try {
      attempt(step);
      stall_->write_succeeded();
      // Runs after every successful write, not just after a retry.
      if (reserve_) reserve_->keep();
      return;
    } catch (const LmdbError& e) {
      LogStoreError error = db_err(step.subject, step.verb, step.op, e);
      if (!e.disk_full()) throw error;
      // The room kept for this moment goes first; only then does the write wait for space.
      if (reserve_ && reserve_->give_up()) continue;
      // Blocks this thread between attempts. A false result ends the loop with the error of the
      // latest attempt.
      if (!stall_->wait_before_retry(error.message())) throw error;
    }
  }
}

// The cause is copied as a plain Error, so the LMDB code must be examined before this conversion's
// result is passed on, as retrying does with disk_full.
LogStoreError LogDb::db_err(raft::ErrorSubject subject, raft::ErrorVerb verb, std::string_view op,
                            const Error& store_error) const {
  return LogStoreError(
      subject, verb,
      fmt::format("{} (database {}): {}", op, path_->string(), store_error.message()),
      std::make_exception_ptr(store_error));
}

LogStoreError LogDb::meta_err(std::string_view key, raft::ErrorVerb verb,
                              std::string_view message) const {
  return LogStoreError(meta_subject(key), verb,
                       fmt::format("{} (database {})", message, path_->string()));
}

LogStoreError LogDb::decode_entry_err(std::uint64_t index, const Error& reader_error) const {
  return LogStoreError(
      storage_subject::log_index(index), raft::ErrorVerb::Read,
      fmt::format("decode log entry {} in {}: {}", index, path_->string(), reader_error.message()));
}

// meta_err appends the database path, so the text here leaves it out, unlike decode_entry_err,
// which builds its whole message itself.
LogStoreError LogDb::decode_meta_err(std::string_view key, const Error& reader_error) const {
  return meta_err(key, raft::ErrorVerb::Read,
                  fmt::format("decode meta {}: {}", key, reader_error.message()));
}

LogStoreError LogDb::encode_meta_err(std::string_view key, const Error& writer_error) const {
  return meta_err(key, raft::ErrorVerb::Write,
                  fmt::format("encode meta {}: {}", key, writer_error.message()));
}

}  // namespace vorn::cluster
