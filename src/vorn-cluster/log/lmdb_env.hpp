// A thin, safe layer over LMDB for the consensus log database.
//
// - One database file per environment (MDB_NOSUBDIR), its lock file beside it ("<file>-lock").
// - Read transactions do not hold a per-thread reader slot (MDB_NOTLS), so the many threads of
//   the blocking pool share the reader table freely. Each transaction still begins and ends on
//   one thread (it holds a shared lock that guards map resizing).
// - Every commit is fully durable: no relaxed sync flag is ever set.
// - The memory map is large and sparse; when a write runs out of it (MDB_MAP_FULL) the
//   transaction is abandoned, the map is doubled and the write is run again from the start.
// - LMDB forbids opening one file twice in a process (its POSIX locks are per process), so
//   environments are shared through a process-wide registry keyed by the canonical path.
// - Table handles are opened once per environment and cached: LMDB does not allow mdb_dbi_open
//   in concurrent transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-base/error.hpp"

struct MDB_env;
struct MDB_txn;
struct MDB_cursor;

namespace vorn::cluster {

// An LMDB failure: the return code and the library's own text.
class LmdbError : public Error {
 public:
  explicit LmdbError(int code);
  int code() const noexcept { return code_; }
  bool map_full() const noexcept;
  // The file system has no room left (ENOSPC, EDQUOT): the write may succeed once space is back.
  bool disk_full() const noexcept;
  // The file is no LMDB database of this version, or its pages are damaged: trying again cannot
  // help.
  bool damaged() const noexcept;

 private:
  int code_;
};

// A database file shorter than its header says its pages are (cut short by a copy, a restore or
// a full disk of another program): it is refused when opened, since reading a page past the end
// of a mapped file kills the process with SIGBUS.
class LmdbTruncated : public Error {
 public:
  using Error::Error;
};

struct LmdbOptions {
  // The first map size. Only address space is reserved; the file grows as pages are written.
  std::size_t initial_map_size = std::size_t{64} << 30;  // 64 GiB
  // Upper bound for growth on MDB_MAP_FULL.
  std::size_t max_map_size = std::size_t{1} << 40;  // 1 TiB
};

enum class KeyType { U64, Text };

using TableId = unsigned int;  // an LMDB dbi

class LmdbEnv;

// A transaction. Read transactions see the last committed state; a write transaction sees its own
// changes. Abandoned (aborted) unless committed.
class LmdbTxn {
 public:
  LmdbTxn(const LmdbTxn&) = delete;
  LmdbTxn& operator=(const LmdbTxn&) = delete;
  ~LmdbTxn();

  // The value under a key, or nothing. The span stays valid until the transaction ends.
  std::optional<std::span<const std::uint8_t>> get(TableId table, std::uint64_t key);
  std::optional<std::span<const std::uint8_t>> get(TableId table, std::string_view key);

  // Visits the rows of a u64 table with lo <= key (< or <=) hi, ascending. `visit` returns false
  // to stop early.
  void for_range(TableId table, std::uint64_t lo, std::optional<std::uint64_t> hi_inclusive,
                 const std::function<bool(std::uint64_t, std::span<const std::uint8_t>)>& visit);
  // The row with the highest key of a u64 table.
  std::optional<std::pair<std::uint64_t, std::span<const std::uint8_t>>> last(TableId table);

  // Writes (write transactions only).
  void put(TableId table, std::uint64_t key, std::span<const std::uint8_t> value);
  void put(TableId table, std::string_view key, std::span<const std::uint8_t> value);
  // Deletes the rows with key >= from; returns how many.
  std::size_t delete_from(TableId table, std::uint64_t from);
  // Deletes the rows with key <= upto; returns how many.
  std::size_t delete_upto(TableId table, std::uint64_t upto);

  // Commits (write transactions) or ends (read transactions). Throws LmdbError.
  void commit();

 private:
  friend class LmdbEnv;
  LmdbTxn(LmdbEnv& env, bool write);
  void check(int rc);

  LmdbEnv& env_;
  MDB_txn* txn_ = nullptr;
  bool write_;
  bool map_full_ = false;
  std::shared_lock<std::shared_mutex> resize_guard_;
};

class LmdbEnv {
 public:
  // Opens the database file at `path` (creating it, mode 0600, when absent or empty), or returns
  // the environment already open for that file in this process (its options then stay). Throws
  // LmdbError, or vorn::Error when the path cannot be resolved.
  static std::shared_ptr<LmdbEnv> open(const std::filesystem::path& path,
                                       const LmdbOptions& options = {});

  LmdbEnv(const LmdbEnv&) = delete;
  LmdbEnv& operator=(const LmdbEnv&) = delete;
  ~LmdbEnv();

  // The canonical path of the database file.
  const std::filesystem::path& path() const noexcept { return path_; }
  std::size_t map_size() const;
  // The environment's LMDB flags (MDB_NOSUBDIR, MDB_NOTLS, ...).
  unsigned flags() const;

  // Opens (creating when absent) the named tables in one committed write transaction and caches
  // their handles. A table that exists with another key type fails (MDB_INCOMPATIBLE).
  void ensure_tables(std::span<const std::pair<std::string_view, KeyType>> tables);
  // The cached handle of a table made by ensure_tables.
  TableId table(std::string_view name) const;

  // Begins a read transaction. Throws LmdbError.
  std::unique_ptr<LmdbTxn> begin_read();

  // Runs `body` in a write transaction that `body` commits. When LMDB runs out of map space in a
  // put or the commit, the transaction is abandoned, the map grown, and `body` run again with a
  // new transaction; `body` must therefore be repeatable. A failure to begin the transaction is
  // thrown as LmdbError before `body` runs. Returns what `body` returns.
  template <typename Body>
  auto write(Body&& body) -> decltype(body(std::declval<LmdbTxn&>()));

 private:
  LmdbEnv(std::filesystem::path path, MDB_env* env, const LmdbOptions& options);
  std::unique_ptr<LmdbTxn> begin_write();
  // Doubles the map size (bounded by the maximum); false when it is already at the maximum.
  bool grow(std::size_t seen_size);
  // Drops this process's hold on the map's pages (they stay in the page cache and are read
  // again when touched): the store's memory given back after a large removal includes what its
  // reads of the file left mapped. Linux only; nothing elsewhere.
  void drop_resident_pages() noexcept;
  friend class LmdbTxn;

  std::filesystem::path path_;
  MDB_env* env_;
  LmdbOptions options_;
  // Held shared by every live transaction, exclusively while the map is resized.
  std::shared_mutex resize_;
  mutable std::mutex tables_mu_;
  std::map<std::string, TableId, std::less<>> tables_;
  // drop_resident_pages, run with every give-back of the process's free memory.
  std::shared_ptr<void> give_back_;
};

template <typename Body>
auto LmdbEnv::write(Body&& body) -> decltype(body(std::declval<LmdbTxn&>())) {
  while (true) {
    const std::size_t size_before = map_size();
    std::unique_ptr<LmdbTxn> txn = begin_write();
    try {
      return body(*txn);
    } catch (...) {
      const bool full = txn->map_full_;
      txn.reset();  // abandons the transaction and releases the resize guard
      if (!full || !grow(size_before)) throw;
    }
  }
}

}  // namespace vorn::cluster
