#include "vorn-cluster/log/lmdb_env.hpp"

#include <lmdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "vorn-base/memory.hpp"

namespace vorn::cluster {
namespace {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "u64 tables use MDB_INTEGERKEY with size_t keys");

// The process-wide registry of open environments, keyed by canonical path.
struct Registry {
  std::mutex mu;
  std::condition_variable closed;
  std::map<std::string, std::weak_ptr<LmdbEnv>> envs;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: environments may outlive statics
  return *r;
}

MDB_val val_of(std::span<const std::uint8_t> bytes) {
  return MDB_val{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

MDB_val val_of(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

std::span<const std::uint8_t> span_of(const MDB_val& v) {
  return {static_cast<const std::uint8_t*>(v.mv_data), v.mv_size};
}

std::uint64_t u64_of(const MDB_val& v) {
  std::uint64_t k = 0;
  std::memcpy(&k, v.mv_data, sizeof k);
  return k;
}

// Less than a megabyte free: too little for any commit of the log.
bool file_system_full(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return false;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < (std::uint64_t{1} << 20);
}

// Refuses a data file that is shorter than its newest header says: the header pages are read
// when the environment opens, the pages they point to only by transactions, which would touch
// the mapping past the end of the file. Runs before any transaction.
void check_file_length(MDB_env* env, const std::string& path) {
  MDB_envinfo info{};
  MDB_stat stat{};
  if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &stat) != 0) return;
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const std::uint64_t needed = (static_cast<std::uint64_t>(info.me_last_pgno) + 1) *
                               static_cast<std::uint64_t>(stat.ms_psize);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length >= needed) return;
  throw LmdbTruncated(fmt::format(
      "the file is {} bytes long, but its header says its pages take {} bytes: it was cut short",
      length, needed));
}

class Cursor {
 public:
  Cursor(MDB_txn* txn, MDB_dbi dbi) {
    const int rc = mdb_cursor_open(txn, dbi, &cursor_);
    if (rc != 0) throw LmdbError(rc);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { mdb_cursor_close(cursor_); }
  MDB_cursor* get() const { return cursor_; }

 private:
  MDB_cursor* cursor_ = nullptr;
};

}  // namespace

LmdbError::LmdbError(int code) : Error(mdb_strerror(code)), code_(code) {}

bool LmdbError::map_full() const noexcept { return code_ == MDB_MAP_FULL; }
bool LmdbError::disk_full() const noexcept { return code_ == ENOSPC || code_ == EDQUOT; }
bool LmdbError::damaged() const noexcept {
  return code_ == MDB_INVALID || code_ == MDB_CORRUPTED || code_ == MDB_VERSION_MISMATCH ||
         code_ == MDB_PAGE_NOTFOUND;
}

// ---- transactions -------------------------------------------------------------------------------

LmdbTxn::LmdbTxn(LmdbEnv& env, bool write) : env_(env), write_(write), resize_guard_(env.resize_) {
  int rc = mdb_txn_begin(env_.env_, nullptr, write ? 0 : MDB_RDONLY, &txn_);
  if (rc == MDB_MAP_RESIZED) {
    // Another process grew the map: adopt its size and try once more.
    resize_guard_.unlock();
    {
      std::unique_lock exclusive(env_.resize_);
      mdb_env_set_mapsize(env_.env_, 0);
    }
    resize_guard_.lock();
    rc = mdb_txn_begin(env_.env_, nullptr, write ? 0 : MDB_RDONLY, &txn_);
  }
  if (rc != 0) {
    txn_ = nullptr;
    throw LmdbError(rc);
  }
}

LmdbTxn::~LmdbTxn() {
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

void LmdbTxn::check(int rc) {
  if (rc == 0) return;
  if (rc == MDB_MAP_FULL) map_full_ = true;
  throw LmdbError(rc);
}

std::optional<std::span<const std::uint8_t>> LmdbTxn::get(TableId table, std::uint64_t key) {
  std::size_t k = key;
  MDB_val kv{sizeof k, &k};
  MDB_val v{};
  const int rc = mdb_get(txn_, table, &kv, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  check(rc);
  return span_of(v);
}

std::optional<std::span<const std::uint8_t>> LmdbTxn::get(TableId table, std::string_view key) {
  MDB_val kv = val_of(key);
  MDB_val v{};
  const int rc = mdb_get(txn_, table, &kv, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  check(rc);
  return span_of(v);
}

void LmdbTxn::for_range(
    TableId table, std::uint64_t lo, std::optional<std::uint64_t> hi_inclusive,
    const std::function<bool(std::uint64_t, std::span<const std::uint8_t>)>& visit) {
  if (hi_inclusive && *hi_inclusive < lo) return;
  Cursor cursor(txn_, table);
  std::size_t start = lo;
  MDB_val k{sizeof start, &start};
  MDB_val v{};
  int rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_SET_RANGE);
  while (rc == 0) {
    const std::uint64_t key = u64_of(k);
    if (hi_inclusive && key > *hi_inclusive) return;
    if (!visit(key, span_of(v))) return;
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) check(rc);
}

std::optional<std::pair<std::uint64_t, std::span<const std::uint8_t>>> LmdbTxn::last(
    TableId table) {
  Cursor cursor(txn_, table);
  MDB_val k{};
  MDB_val v{};
  const int rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_LAST);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  check(rc);
  return std::pair{u64_of(k), span_of(v)};
}

void LmdbTxn::put(TableId table, std::uint64_t key, std::span<const std::uint8_t> value) {
  std::size_t k = key;
  MDB_val kv{sizeof k, &k};
  MDB_val v = val_of(value);
  check(mdb_put(txn_, table, &kv, &v, 0));
}

void LmdbTxn::put(TableId table, std::string_view key, std::span<const std::uint8_t> value) {
  MDB_val kv = val_of(key);
  MDB_val v = val_of(value);
  check(mdb_put(txn_, table, &kv, &v, 0));
}

std::size_t LmdbTxn::delete_from(TableId table, std::uint64_t from) {
  Cursor cursor(txn_, table);
  std::size_t start = from;
  MDB_val k{sizeof start, &start};
  MDB_val v{};
  std::size_t n = 0;
  int rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_SET_RANGE);
  while (rc == 0) {
    check(mdb_cursor_del(cursor.get(), 0));
    ++n;
    // After a delete the cursor already stands on the following row; MDB_NEXT returns it.
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) check(rc);
  return n;
}

std::size_t LmdbTxn::delete_upto(TableId table, std::uint64_t upto) {
  Cursor cursor(txn_, table);
  MDB_val k{};
  MDB_val v{};
  std::size_t n = 0;
  int rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_FIRST);
  while (rc == 0 && u64_of(k) <= upto) {
    check(mdb_cursor_del(cursor.get(), 0));
    ++n;
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_NEXT);
  }
  if (rc != 0 && rc != MDB_NOTFOUND) check(rc);
  return n;
}

void LmdbTxn::commit() {
  MDB_txn* txn = std::exchange(txn_, nullptr);
  int rc = mdb_txn_commit(txn);  // the handle is freed whether or not the commit succeeded
  // LMDB answers a short write with EIO, which is what a full file system gives it: when the
  // database's file system has (next to) no room left, the error says so.
  if (rc == EIO && file_system_full(env_.path())) rc = ENOSPC;
  check(rc);
}

// ---- environments -------------------------------------------------------------------------------

LmdbEnv::LmdbEnv(std::filesystem::path path, MDB_env* env, const LmdbOptions& options)
    : path_(std::move(path)), env_(env), options_(options) {}

LmdbEnv::~LmdbEnv() {
  give_back_.reset();  // waits for a drop in progress: the map goes with the close
  mdb_env_close(env_);
}

void LmdbEnv::drop_resident_pages() noexcept {
#if defined(__linux__)
  // Under the resize guard the map stays where it is: a resize unmaps it, and dropping the
  // pages of whatever took its addresses meanwhile would lose their contents.
  std::shared_lock guard(resize_);
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  const std::string& file = path_.native();
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, maps) > 0) {
    // "start-end perms offset dev inode   path"
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) < 3 ||
        path_at == 0)
      continue;
    std::string_view path(line + path_at);
    if (!path.empty() && path.back() == '\n') path.remove_suffix(1);
    // Only the data file's read-only shared map: its pages are the file's own, never changed
    // through it (the lock file's reader table is written through its map).
    if (path != file || perms[1] == 'w' || perms[3] != 's') continue;
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  std::free(line);
  std::fclose(maps);
#endif
}

std::shared_ptr<LmdbEnv> LmdbEnv::open(const std::filesystem::path& path,
                                       const LmdbOptions& options) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) throw Error::format("resolving {}: {}", path.string(), ec.message());
  const std::string key = canonical.string();

  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  while (true) {
    auto it = reg.envs.find(key);
    if (it == reg.envs.end()) break;
    if (auto live = it->second.lock()) return live;
    // The last user is closing it right now; LMDB must be closed before it is opened again.
    reg.closed.wait(lock);
  }

  MDB_env* raw = nullptr;
  int rc = mdb_env_create(&raw);
  if (rc != 0) throw LmdbError(rc);
  rc = mdb_env_set_maxdbs(raw, 4);
  if (rc == 0) rc = mdb_env_set_mapsize(raw, options.initial_map_size);
  if (rc == 0) rc = mdb_env_open(raw, key.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) {
    mdb_env_close(raw);
    throw LmdbError(rc);
  }
  try {
    check_file_length(raw, key);
  } catch (...) {
    mdb_env_close(raw);
    throw;
  }

  std::shared_ptr<LmdbEnv> env(new LmdbEnv(canonical, raw, options), [key](LmdbEnv* p) {
    Registry& r = registry();
    {
      std::lock_guard guard(r.mu);
      delete p;  // closes LMDB while no one can open the file again
      auto it = r.envs.find(key);
      if (it != r.envs.end() && it->second.expired()) r.envs.erase(it);
    }
    r.closed.notify_all();
  });
  env->give_back_ = add_give_back([raw = env.get()] { raw->drop_resident_pages(); });
  reg.envs[key] = env;
  return env;
}

std::size_t LmdbEnv::map_size() const {
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

unsigned LmdbEnv::flags() const {
  unsigned f = 0;
  mdb_env_get_flags(env_, &f);
  return f;
}

bool LmdbEnv::grow(std::size_t seen_size) {
  std::unique_lock exclusive(resize_);
  const std::size_t now = map_size();
  if (now > seen_size) return true;  // someone else grew it meanwhile
  if (now >= options_.max_map_size) return false;
  const std::size_t next = std::min(now * 2, options_.max_map_size);
  const int rc = mdb_env_set_mapsize(env_, next);
  if (rc != 0) throw LmdbError(rc);
  return true;
}

std::unique_ptr<LmdbTxn> LmdbEnv::begin_read() {
  return std::unique_ptr<LmdbTxn>(new LmdbTxn(*this, false));
}

std::unique_ptr<LmdbTxn> LmdbEnv::begin_write() {
  return std::unique_ptr<LmdbTxn>(new LmdbTxn(*this, true));
}

void LmdbEnv::ensure_tables(std::span<const std::pair<std::string_view, KeyType>> tables) {
  std::lock_guard guard(tables_mu_);
  std::vector<std::pair<std::string, TableId>> opened;
  write([&](LmdbTxn& txn) {
    opened.clear();
    for (const auto& [name, type] : tables) {
      MDB_dbi dbi = 0;
      const std::string n(name);
      const unsigned key_flag = type == KeyType::U64 ? MDB_INTEGERKEY : 0;
      txn.check(mdb_dbi_open(txn.txn_, n.c_str(), MDB_CREATE | key_flag, &dbi));
      // LMDB keeps the flags a table was created with and ignores the ones given here, so a
      // table with another key type is caught by comparing them.
      unsigned stored = 0;
      txn.check(mdb_dbi_flags(txn.txn_, dbi, &stored));
      if ((stored & (MDB_INTEGERKEY | MDB_DUPSORT)) != key_flag) txn.check(MDB_INCOMPATIBLE);
      opened.emplace_back(n, dbi);
    }
    txn.commit();
    return 0;
  });
  for (auto& [name, dbi] : opened) tables_[name] = dbi;
}

TableId LmdbEnv::table(std::string_view name) const {
  std::lock_guard guard(tables_mu_);
  auto it = tables_.find(name);
  if (it == tables_.end()) throw Error::format("LMDB table {} was never opened", name);
  return it->second;
}

}  // namespace vorn::cluster
