#include "vorn-agent/worker/task_db.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <tl/expected.hpp>

#include "vorn-base/async/async_mutex.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-core/state_layout.hpp"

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
    return cbor::decode<TaskRecord>(content);
  } catch (const cbor::DecodeError& e) {
    throw DbError::decode(path, e.message());
  }
}

namespace {

// The most a record file is read with: one task with its spec and status.
constexpr std::size_t kRecordFileBytes = 64 * 1024 * 1024;

std::optional<TaskRecord> read_record(const fs::path& path) {
  auto content = read_file_bytes(path, kRecordFileBytes);
  if (!content) {
    if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw DbError::io(kReadingRecord, path, content.error());
  }
  // Empty: a record whose rename outlived its bytes (written by an older vornd, which did not
  // sync them first) holds no task.
  if (content->empty()) return std::nullopt;
  return decode(path, *content);
}

// The process-wide staging counter: no two writes of this process share a staging name.
std::atomic<std::uint64_t> TMP_COUNTER{0};

// The pid field of a staging name ".tmp-<id>-<pid>-<n>", none when the name has another form.
std::optional<long> staging_pid(std::string_view name) {
  name.remove_prefix(kStagingPrefix.size());
  const auto last = name.rfind('-');
  if (last == std::string_view::npos) return std::nullopt;
  const auto before = name.substr(0, last).rfind('-');
  if (before == std::string_view::npos) return std::nullopt;
  const std::string pid(name.substr(before + 1, last - before - 1));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stol(pid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A staging file of another process (or of none): left by a crash, never renamed now.
void remove_foreign_staging(const fs::path& path) {
  const auto pid = staging_pid(path.filename().string());
  if (pid && *pid == static_cast<long>(::getpid())) return;
  std::error_code error;
  if (!fs::remove(path, error) && error) {
    VORN_WARN(kTaskDbTarget)
        .field("path", path.string())
        .field("error", error.message())
        .message("cannot remove a stale task db staging file");
  }
}

// Moves a record that does not decode out of the records' folder, under its name and the time
// it was moved, so that no reader meets it again and the task's next write starts afresh; kept
// there for inspection, never deleted by vornd. One ERROR line names both places, or says why
// the record stays (it reads as absent then, and the task's next write replaces it).
void set_aside_blocking(const fs::path& path, const fs::path& aside_dir, const DbError& why) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const fs::path aside =
      aside_dir / fmt::format("{}.{}", path.filename().string(),
                              std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::error_code error;
  fs::create_directories(aside_dir, error);
  if (!error) fs::rename(path, aside, error);
  if (error) {
    VORN_ERROR(kTaskDbTarget)
        .field("path", path.string())
        .field("error", why.message())
        .field("set_aside_error", error.message())
        .message(
            "a corrupt task record could not be set aside; it reads as absent, the task is taken "
            "from what the manager assigns and its next record replaces this one");
    return;
  }
  VORN_ERROR(kTaskDbTarget)
      .field("path", path.string())
      .field("set_aside_as", aside.string())
      .field("error", why.message())
      .message(kSetAsideMessage);
}

// The record at `path`; one that does not decode is set aside and reads as none. Throws
// DbError::io.
std::optional<TaskRecord> read_or_set_aside(const fs::path& path, const fs::path& aside_dir) {
  try {
    return read_record(path);
  } catch (const DbError& e) {
    if (e.kind() != DbError::Kind::Decode) throw;
    set_aside_blocking(path, aside_dir, e);
    return std::nullopt;
  }
}

struct Listing {
  std::vector<TaskRecord> records;
  // Records that did not decode: set aside under their task's lock, after the listing.
  std::vector<fs::path> corrupt;
};

Listing list_blocking(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) throw DbError::io(kListing, dir, error);
  Listing listing;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) throw DbError::io(kListing, dir, error);
    const fs::path& path = it->path();
    if (path.filename().string().starts_with(kStagingPrefix)) {
      remove_foreign_staging(path);
      continue;
    }
    try {
      if (auto record = read_record(path)) listing.records.push_back(std::move(*record));
    } catch (const DbError& e) {
      if (e.kind() == DbError::Kind::Io) throw;
      listing.corrupt.push_back(path);
    }
  }
  if (error) throw DbError::io(kListing, dir, error);
  return listing;
}

void sort_by_task_id(std::vector<TaskRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const TaskRecord& a, const TaskRecord& b) {
    return a.task.id.str() < b.task.id.str();
  });
}

// On disk before the rename, which a power loss could otherwise keep without the bytes (the
// record's name would then hold nothing), and the folder after it.
void write_staging_and_rename(const fs::path& staging, const fs::path& final_path,
                              const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto written =
      write_file(final_path, text, Durability::file_and_folder, {.mode = {}, .staging = staging});
  if (!written) {
    const FileWriteError& e = written.error();
    const bool renaming = e.at == WriteFailedAt::rename || e.at == WriteFailedAt::flush_folder;
    throw DbError::io(renaming ? kRenamingStaging : kWritingStaging, e.path, e.code);
  }
}

// One async lock per record path in the process, alive while someone holds or waits for it.
class RecordLocks {
 public:
  std::shared_ptr<AsyncMutex> for_path(const fs::path& path) {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[path.string()];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<AsyncMutex>();
      slot = held;
    }
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    return held;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<AsyncMutex>> locks_;
};

RecordLocks& record_locks() {
  static RecordLocks locks;
  return locks;
}

}  // namespace

std::string next_staging_name(const core::Id& task_id) {
  const std::uint64_t n = TMP_COUNTER.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}{}-{}-{}", kStagingPrefix, task_id.str(), ::getpid(), n);
}

TaskDb TaskDb::open(const fs::path& state_dir) {
  const core::StateLayout layout(state_dir);
  fs::path dir = layout.task_records();
  fs::path aside = layout.task_records_set_aside();
  for (const fs::path& folder : {dir, aside}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw DbError::io(kCreatingDir, folder, error);
  }
  return TaskDb(std::move(dir), std::move(aside));
}

namespace {

// Runs `fn` on the blocking pool; a DbError it throws reaches the caller as itself (the pool
// would report any exception as a failed job).
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> blocking(Fn fn, std::string what) {
  using T = std::invoke_result_t<Fn&>;
  // Named, not temporaries of the co_await (docs/conventions.md).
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

boost::asio::awaitable<std::optional<TaskRecord>> TaskDb::read_locked(fs::path path) const {
  auto read = [path = std::move(path), aside = set_aside_dir_] {
    return read_or_set_aside(path, aside);
  };
  co_return co_await blocking(std::move(read), std::string("task db read"));
}

boost::asio::awaitable<std::optional<TaskRecord>> TaskDb::get(const core::Id& task_id) const {
  const fs::path path = path_for(task_id);
  auto lock = record_locks().for_path(path);
  auto guard = co_await lock->lock();
  co_return co_await read_locked(path);
}

std::optional<TaskRecord> TaskDb::get_blocking(const core::Id& task_id) const {
  try {
    return read_record(path_for(task_id));
  } catch (const DbError&) {
    return std::nullopt;
  }
}

boost::asio::awaitable<std::vector<TaskRecord>> TaskDb::list() const {
  auto list = [dir = dir_] { return list_blocking(dir); };
  Listing listing = co_await blocking(std::move(list), std::string("task db listing"));
  // Read again under the task's lock: a write may have replaced the record since, and that one
  // is kept.
  for (const fs::path& path : listing.corrupt) {
    auto lock = record_locks().for_path(path);
    auto guard = co_await lock->lock();
    if (auto record = co_await read_locked(path)) listing.records.push_back(std::move(*record));
  }
  sort_by_task_id(listing.records);
  co_return std::move(listing.records);
}

boost::asio::awaitable<void> TaskDb::put(TaskRecord record) const {
  auto lock = record_locks().for_path(path_for(record.task.id));
  auto guard = co_await lock->lock();
  co_await write_locked(std::move(record));
}

boost::asio::awaitable<void> TaskDb::write_locked(TaskRecord record) const {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = cbor::encode(record);
  } catch (const std::exception& e) {
    throw DbError::encode(record.task.id.str(), e.what());
  }
  const fs::path staging = dir_ / next_staging_name(record.task.id);
  auto write = [staging, final_path = path_for(record.task.id), bytes = std::move(bytes)] {
    write_staging_and_rename(staging, final_path, bytes);
    return true;
  };
  co_await blocking(std::move(write), std::string("task db write"));
}

boost::asio::awaitable<bool> TaskDb::put_status(core::Id task_id, core::TaskStatus status) const {
  const fs::path path = path_for(task_id);
  auto lock = record_locks().for_path(path);
  auto guard = co_await lock->lock();
  auto record = co_await read_locked(path);
  if (!record) co_return false;
  record->status = std::move(status);
  co_await write_locked(std::move(*record));
  co_return true;
}

boost::asio::awaitable<core::TaskStatus> TaskDb::put_keeping_status(core::Task task) const {
  const fs::path path = path_for(task.id);
  auto lock = record_locks().for_path(path);
  auto guard = co_await lock->lock();
  auto existing = co_await read_locked(path);
  core::TaskStatus status = existing ? existing->status : task.status;
  // Named first (docs/conventions.md).
  TaskRecord record{std::move(task), status};
  co_await write_locked(std::move(record));
  co_return status;
}

boost::asio::awaitable<void> TaskDb::remove(core::Id task_id) const {
  auto lock = record_locks().for_path(path_for(task_id));
  auto guard = co_await lock->lock();
  auto job = [path = path_for(task_id)] {
    std::error_code error;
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
