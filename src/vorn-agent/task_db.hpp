// The node-local task database, read side: one record file per task assigned to this node under
// <state_dir>/worker/tasks, each holding the task as the node last received it and the last
// status the node recorded for it. Writers replace a record by writing a ".tmp-" staging file in
// the same directory and renaming it over the record, so a reader sees the old record or the new
// one, never a partial one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-base/cbor_record.hpp"
#include "vorn-base/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/state.hpp"
#include "vorn-core/task.hpp"

namespace vorn::agent {

inline constexpr std::string_view kTaskDbTarget = "vorn_agent::db";
// Names that begin so are staging files of a write in progress (or left by a crash).
inline constexpr std::string_view kStagingPrefix = ".tmp-";

struct TaskRecord {
  core::Task task;
  core::TaskStatus status;
  bool operator==(const TaskRecord&) const = default;
};

constexpr auto fields(rec::tag<TaskRecord>) {
  using T = TaskRecord;
  return rec::record("TaskRecord", rec::field("task", &T::task), rec::field("status", &T::status));
}

class DbError : public Error {
 public:
  enum class Kind { Io, Encode, Decode };

  // "task db: {what} failed at {path}: {error}"
  static DbError io(std::string_view what, const std::filesystem::path& path,
                    std::error_code error);
  // "task db: record {path} is corrupt and was ignored: {reason}"
  static DbError decode(const std::filesystem::path& path, std::string_view reason);

  Kind kind() const noexcept { return kind_; }

 private:
  DbError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The steps an Io error names.
inline constexpr std::string_view kCreatingDir = "creating the task db directory";
inline constexpr std::string_view kReadingRecord = "reading a task record";
inline constexpr std::string_view kListing = "listing the task db";

// Decodes one record file's content (data after the first item is ignored); `path` only serves
// the error. Throws DbError::decode.
TaskRecord decode(const std::filesystem::path& path, std::span<const std::uint8_t> content);

// Holds only the directory: no cache, no open files, so any number of holders may share one.
class TaskDb {
 public:
  // <state_dir>/worker/tasks, created with its missing parents. Throws DbError::io.
  static TaskDb open(const std::filesystem::path& state_dir);

  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path path_for(const core::Id& task_id) const { return dir_ / task_id.str(); }

  // The task's record, none when it has no record file. Throws DbError (read failure, corrupt
  // record).
  boost::asio::awaitable<std::optional<TaskRecord>> get(const core::Id& task_id) const;
  // The same for a caller already on a blocking thread; every failure gives none, without a log.
  std::optional<TaskRecord> get_blocking(const core::Id& task_id) const;
  // Every readable record, sorted by task id. Staging files are skipped and left alone: a
  // writer's staging file is about to be renamed, and removing it would lose that write (stale
  // ones are the agent's to clear when it starts). A corrupt record is skipped with an ERROR and
  // left on disk; a record removed while the listing runs is skipped. Throws DbError::io when
  // the directory or a record cannot be read.
  boost::asio::awaitable<std::vector<TaskRecord>> list() const;

 private:
  explicit TaskDb(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace vorn::agent

VORN_CBOR_EXTERN(vorn::agent::TaskRecord);
