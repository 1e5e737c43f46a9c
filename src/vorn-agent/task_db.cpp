#include "vorn-agent/task_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tl/expected.hpp>

#include "vorn-base/cbor.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"

VORN_CBOR_INSTANTIATE(vorn::agent::TaskRecord);

namespace vorn::agent {

namespace fs = std::filesystem;

DbError DbError::io(std::string_view what, const fs::path& path, std::error_code error) {
  return DbError(Kind::Io,
                 fmt::format("task db: {} failed at {}: {}", what, path.string(), error.message()));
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

// The whole file, or none when it does not exist; other failures as the error code.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path, std::error_code& error) {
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
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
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
  if (!content) return std::nullopt;
  return decode(path, *content);
}

std::vector<TaskRecord> list_blocking(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) throw DbError::io(kListing, dir, error);
  std::vector<TaskRecord> records;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) throw DbError::io(kListing, dir, error);
    const fs::path& path = it->path();
    if (path.filename().string().starts_with(kStagingPrefix)) continue;
    std::error_code read_error;
    auto content = read_file(path, read_error);
    if (read_error) throw DbError::io(kReadingRecord, path, read_error);
    if (!content) continue;  // removed after the directory named it
    try {
      records.push_back(decode(path, *content));
    } catch (const DbError& e) {
      VORN_ERROR(kTaskDbTarget)
          .field("error", e.message())
          .message("skipping a corrupt task record");
    }
  }
  if (error) throw DbError::io(kListing, dir, error);
  std::stable_sort(records.begin(), records.end(), [](const TaskRecord& a, const TaskRecord& b) {
    return a.task.id.str() < b.task.id.str();
  });
  return records;
}

}  // namespace

TaskDb TaskDb::open(const fs::path& state_dir) {
  fs::path dir = state_dir / "worker" / "tasks";
  std::error_code error;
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
  auto read = [path = path_for(task_id)] { return read_record(path); };
  co_return co_await blocking(std::move(read), std::string("task db read"));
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
  co_return co_await blocking(std::move(list), std::string("task db listing"));
}

}  // namespace vorn::agent
