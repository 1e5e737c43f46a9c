/*
 * Stores each task as one CBOR file named by its id and reads such files back. The coroutine
 * methods pack their file work into jobs that own what they need and run them on the blocking pool
 * through blocking(), which carries a DbError back to the awaiting caller. A read goes through
 * read_file and decode; a write goes to a staging file, is synced, then renamed over the record,
 * so readers need no lock. The two methods that read a record and write it back also hold a
 * process-wide lock for its path, so that neither overwrites what the other has just stored.
 */
#include "vorn-agent/task_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <tl/expected.hpp>

#include "vorn-base/async/async_mutex.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/atomic_file.hpp"
#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/log/log.hpp"

VORN_CBOR_INSTANTIATE(vorn::agent::TaskRecord);

namespace vorn::agent {

namespace fs = std::filesystem;

DbError DbError::io(std::string_view what, const fs::path& path, std::error_code error) {
  return DbError(Kind::Io,
                 fmt::format("task db: {} failed at {}: {}", what, path.string(), error.message()));
}

DbError DbError::encode(std::string_view task_id, std::string_view reason) {
  return DbError(Kind::Encode, fmt::format("task db: encoding the record for task {} failed: {}",
                                           task_id, reason));
}

DbError DbError::decode(const fs::path& path, std::string_view reason) {
  return DbError(Kind::Decode, fmt::format("task db: record {} is corrupt and was ignored: {}",
                                           path.string(), reason));
}

TaskRecord decode(const fs::path& path, std::span<const std::uint8_t> content) {
  try {
    // The codec's error becomes a DbError because callers rely on that type: blocking() passes it
    // through as itself, and list_blocking skips a record by its kind.
    return cbor::decode<TaskRecord>(content);
  } catch (const cbor::DecodeError& e) {
    throw DbError::decode(path, e.message());
  }
}

namespace {

// The whole file, or none when it does not exist; other failures as the error code.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path, std::error_code& error) {
  // None with a clear error means no file, none with an error set means a failure, and an empty
  // vector means a file without bytes. Callers must check the error first.
  error.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Only a read of 0 ends the file, not a short one: 40000 bytes come as 16384, 16384 and 7232,
    // then 0.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      error = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

std::optional<TaskRecord> read_record(const fs::path& path) {
  std::error_code error;
  auto content = read_file(path, error);
  if (error) throw DbError::io(kReadingRecord, path, error);
  // Empty: a record whose rename outlived its bytes (written by an older vornd, which did not
  // sync them first) holds no task.
  if (!content || content->empty()) return std::nullopt;
  return decode(path, *content);
}

// The process-wide staging counter: no two writes of this process share a staging name.
std::atomic<std::uint64_t> TMP_COUNTER{0};

// The pid field of a staging name ".tmp-<id>-<pid>-<n>", none when the name has another form.
std::optional<long> staging_pid(std::string_view name) {
  // The name must start with the staging prefix, as list_blocking checks. Fields are then cut from
  // the right, so an id may hold dashes itself: ".tmp-a-b-412-7" loses its prefix, the last dash
  // cuts off 7, the one before it cuts off "a-b", and 412 is left.
  name.remove_prefix(kStagingPrefix.size());
  const auto last = name.rfind('-');
  if (last == std::string_view::npos) return std::nullopt;
  const auto before = name.substr(0, last).rfind('-');
  if (before == std::string_view::npos) return std::nullopt;
  const std::string pid(name.substr(before + 1, last - before - 1));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    // Digits alone can still exceed a long; stol then throws and the name counts as having no pid.
    return std::stol(pid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A staging file of another process (or of none): left by a crash, never renamed now.
void remove_foreign_staging(const fs::path& path) {
  const auto pid = staging_pid(path.filename().string());
  // A file with this process's pid may belong to a write still running, whose rename would fail
  // without it. A name without a readable pid is removed like a foreign one.
  if (pid && *pid == static_cast<long>(::getpid())) return;
  std::error_code error;
  if (!fs::remove(path, error) && error) {
    VORN_WARN(kTaskDbTarget)
        .field("path", path.string())
        .field("error", error.message())
        .message("cannot remove a stale task db staging file");
  }
}

std::vector<TaskRecord> list_blocking(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) throw DbError::io(kListing, dir, error);
  std::vector<TaskRecord> records;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) throw DbError::io(kListing, dir, error);
    const fs::path& path = it->path();
    if (path.filename().string().starts_with(kStagingPrefix)) {
      remove_foreign_staging(path);
      continue;
    }
    try {
      // None is normal here: the record may have been removed since the directory was read, or its
      // file may be empty.
      if (auto record = read_record(path)) records.push_back(std::move(*record));
    } catch (const DbError& e) {
      // A read failure ends the whole listing, so the caller never takes a partial list for a full
      // one; a corrupt record costs only itself.
      if (e.kind() == DbError::Kind::Io) throw;
      VORN_ERROR(kTaskDbTarget)
          .field("error", e.message())
          .message("skipping a corrupt task record");
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop like a
  // finished listing; this check tells the two apart.
  if (error) throw DbError::io(kListing, dir, error);
  std::stable_sort(records.begin(), records.end(), [](const TaskRecord& a, const TaskRecord& b) {
    // Ids compare as text, so "10" sorts before "9".
    return a.task.id.str() < b.task.id.str();
  });
  return records;
}

void write_staging_and_rename(const fs::path& staging, const fs::path& final_path,
                              const std::vector<std::uint8_t>& bytes) {
  // O_TRUNC clears what an earlier process with the same pid and counter may have left under this
  // name.
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw DbError::io(kWritingStaging, staging, {errno, std::generic_category()});
  std::size_t done = 0;
  // A write may take fewer bytes than asked: if 4096 of 5000 are taken, the next starts at offset
  // 4096 with 904 to go.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 sets no errno, so it is reported as EIO rather than tried again forever.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw DbError::io(kWritingStaging, staging, {error, std::generic_category()});
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename, which a power loss could otherwise keep without the bytes: the
  // record's name would then hold nothing.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw DbError::io(kWritingStaging, staging, {error, std::generic_category()});
  }
  ::close(fd);
  if (::rename(staging.c_str(), final_path.c_str()) != 0) {
    throw DbError::io(kRenamingStaging, final_path, {errno, std::generic_category()});
  }
  // Syncing the directory makes the rename itself last through a power loss. When this fails the
  // caller gets an error although readers already see the new record.
  if (const auto error = sync_parent_directory(final_path)) {
    throw DbError::io(kRenamingStaging, final_path, error);
  }
}

// One async lock per record path in the process, alive while someone holds or waits for it.
class RecordLocks {
 public:
  // The map holds weak pointers, so a lock lives as long as its callers keep the returned pointer.
  // mutex_ guards just the map and is released before anyone waits for the record's lock.
  std::shared_ptr<AsyncMutex> for_path(const fs::path& path) {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[path.string()];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<AsyncMutex>();
      slot = held;
    }
    // Sweeps out paths nobody uses any more, so the map does not grow with every task ever seen.
    // The entry just asked for survives because held already owns its lock.
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    return held;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<AsyncMutex>> locks_;
};

// One instance for the process, so separate TaskDb objects on one directory share locks. The key
// is the path's text: two spellings of the same directory would give two locks.
RecordLocks& record_locks() {
  static RecordLocks locks;
  return locks;
}

}  // namespace

// Task t1 in process 412 with the counter at 7 gives ".tmp-t1-412-7". staging_pid reads the pid
// back from this form, so the two must change together.
std::string next_staging_name(const core::Id& task_id) {
  // Relaxed order is enough: the atomic increment alone makes each number unique, and no other
  // data depends on it.
  const std::uint64_t n = TMP_COUNTER.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}{}-{}-{}", kStagingPrefix, task_id.str(), ::getpid(), n);
}

TaskDb TaskDb::open(const fs::path& state_dir) {
  fs::path dir = state_dir / "worker" / "tasks";
  std::error_code error;
  // A directory that already exists is no error, so opening again after a restart works.
  fs::create_directories(dir, error);
  if (error) throw DbError::io(kCreatingDir, dir, error);
  return TaskDb(std::move(dir));
}

namespace {

// Runs `fn` on the blocking pool; a DbError it throws reaches the caller as itself (the pool
// would report any exception as a panicked job).
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> blocking(Fn fn, std::string what) {
  using T = std::invoke_result_t<Fn&>;
  // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice.
  auto job = [fn = std::move(fn)]() mutable -> tl::expected<T, DbError> {
    try {
      return fn();
    } catch (const DbError& e) {
      return tl::make_unexpected(e);
    }
  };
  auto outcome = co_await run_blocking(std::move(job), std::move(what));
  if (!outcome) throw outcome.error();
  co_return std::move(*outcome);
}

}  // namespace

boost::asio::awaitable<std::optional<TaskRecord>> TaskDb::get(const core::Id& task_id) const {
  // The job owns its path, since it may run on after a cancelled wait has ended this coroutine and
  // its caller.
  auto read = [path = path_for(task_id)] { return read_record(path); };
  co_return co_await blocking(std::move(read), std::string("task db read"));
}

std::optional<TaskRecord> TaskDb::get_blocking(const core::Id& task_id) const {
  try {
    return read_record(path_for(task_id));
  } catch (const DbError&) {
    // Corrupt and unreadable records look the same as a missing one here; a caller that must tell
    // them apart needs get.
    return std::nullopt;
  }
}

boost::asio::awaitable<std::vector<TaskRecord>> TaskDb::list() const {
  auto list = [dir = dir_] { return list_blocking(dir); };
  co_return co_await blocking(std::move(list), std::string("task db listing"));
}

boost::asio::awaitable<void> TaskDb::put(TaskRecord record) const {
  std::vector<std::uint8_t> bytes;
  try {
    // Encoded before any file is touched, so a record that cannot be encoded leaves the stored one
    // as it was.
    bytes = cbor::encode(record);
  } catch (const std::exception& e) {
    throw DbError::encode(record.task.id.str(), e.what());
  }
  const fs::path staging = dir_ / next_staging_name(record.task.id);
  auto write = [staging, final_path = path_for(record.task.id), bytes = std::move(bytes)] {
    write_staging_and_rename(staging, final_path, bytes);
    // blocking() carries a value back from each job, so a job without a result returns true.
    return true;
  };
  co_await blocking(std::move(write), std::string("task db write"));
}

boost::asio::awaitable<bool> TaskDb::put_status(core::Id task_id, core::TaskStatus status) const {
  // The pointer stays in this frame until the end: were it dropped early, for_path could hand the
  // next caller a fresh lock for the same record. Declared before guard, it is also destroyed
  // after it.
  auto lock = record_locks().for_path(path_for(task_id));
  auto guard = co_await lock->lock();
  auto record = co_await get(task_id);
  // A status for a task without a record writes nothing, so it cannot create a record that lacks
  // its task.
  if (!record) co_return false;
  record->status = std::move(status);
  co_await put(std::move(*record));
  co_return true;
}

boost::asio::awaitable<core::TaskStatus> TaskDb::put_keeping_status(core::Task task) const {
  auto lock = record_locks().for_path(path_for(task.id));
  auto guard = co_await lock->lock();
  auto existing = co_await get(task.id);
  // The stored status wins over the one the task brings: with A on disk and B in the task, the
  // record keeps A and A is returned; B counts only for a first record. A corrupt record makes get
  // throw, and nothing is written.
  core::TaskStatus status = existing ? existing->status : task.status;
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  TaskRecord record{std::move(task), status};
  co_await put(std::move(record));
  co_return status;
}

boost::asio::awaitable<void> TaskDb::remove(core::Id task_id) const {
  auto job = [path = path_for(task_id)] {
    std::error_code error;
    // A record that is already gone counts as removed, so removing twice succeeds.
    if (!fs::remove(path, error) && error && error != std::errc::no_such_file_or_directory) {
      throw DbError::io(kRemovingRecord, path, error);
    }
    return true;
  };
  co_await blocking(std::move(job), std::string("task db removal"));
}

namespace {

node::TaskRecord as_node_record(TaskRecord record) {
  return node::TaskRecord{std::move(record.task), std::move(record.status)};
}

}  // namespace

boost::asio::awaitable<std::vector<node::TaskRecord>> TaskDb::records() const {
  std::vector<TaskRecord> listed = co_await list();
  std::vector<node::TaskRecord> out;
  out.reserve(listed.size());
  // Each record is moved out of the list, which is dropped afterwards; the order by id stays.
  for (auto& record : listed) out.push_back(as_node_record(std::move(record)));
  co_return out;
}

boost::asio::awaitable<std::optional<node::TaskRecord>> TaskDb::record(
    const core::Id& task_id) const {
  std::optional<TaskRecord> found = co_await get(task_id);
  if (!found) co_return std::nullopt;
  co_return as_node_record(std::move(*found));
}

std::optional<node::TaskRecord> TaskDb::record_blocking(const core::Id& task_id) const {
  std::optional<TaskRecord> found = get_blocking(task_id);
  if (!found) return std::nullopt;
  return as_node_record(std::move(*found));
}

}  // namespace vorn::agent
