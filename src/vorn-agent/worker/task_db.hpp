// The node-local task database: one record file per task assigned to this node under
// <state_dir>/worker/tasks, each holding the task as the node last received it and the last
// status the node recorded for it. Writers replace a record by writing a ".tmp-" staging file in
// the same directory and renaming it over the record, so a reader sees the old record or the new
// one, never a partial one. The staging file reaches the disk before the rename and the
// directory after it (Durability::file_and_folder), so a power loss leaves one or the other too; a
// record file left empty (by a writer that did not sync) reads as absent. A record that does not
// decode (a damaged disk, a stray write) is set aside into <state_dir>/worker/tasks-set-aside
// under a name of its own, named in one ERROR line, and reads as absent: the task is then taken
// from what the manager assigns, and no other task waits on it. Within the process, every write
// of a record and every setting aside is serialised per task, so an older status is never put
// back on disk after a newer one, and a record is never set aside after it was written anew.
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

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/task.hpp"
#include "vorn-core/task_state.hpp"
#include "vorn-node/tasks.hpp"

namespace vorn::agent {

inline constexpr std::string_view kTaskDbTarget = "vorn_agent::db";
// Names that begin so are staging files of a write in progress (or left by a crash).
inline constexpr std::string_view kStagingPrefix = ".tmp-";
// The ERROR line of a record that did not decode and was moved out of the way.
inline constexpr std::string_view kSetAsideMessage =
    "set aside a corrupt task record; the task is taken from what the manager assigns";

struct TaskRecord {
  core::Task task;
  core::TaskStatus status;
  bool operator==(const TaskRecord&) const = default;
};

constexpr auto fields(rec::tag<TaskRecord>) {
  using T = TaskRecord;
  return rec::record("TaskRecord", rec::field("task", &T::task), rec::field("status", &T::status));
}

class DbError : public node::TaskRecordsError {
 public:
  enum class Kind { Io, Encode, Decode };
  // "task db: encoding the record for task {} failed: {}"
  static DbError encode(std::string_view task_id, std::string_view reason);

  // "task db: {what} failed at {path}: {error}"
  static DbError io(std::string_view what, const std::filesystem::path& path,
                    std::error_code error);
  // "task db: record {path} is corrupt and was ignored: {reason}"
  static DbError decode(const std::filesystem::path& path, std::string_view reason);

  Kind kind() const noexcept { return kind_; }

 private:
  DbError(Kind kind, std::string message)
      : node::TaskRecordsError(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The steps an Io error names.
inline constexpr std::string_view kCreatingDir = "creating the task db directory";
inline constexpr std::string_view kReadingRecord = "reading a task record";
inline constexpr std::string_view kListing = "listing the task db";
inline constexpr std::string_view kWritingStaging = "writing the staging record";
inline constexpr std::string_view kRenamingStaging = "renaming the staging record into place";
inline constexpr std::string_view kRemovingRecord = "removing a task record";

// ".tmp-<task id>-<pid>-<n>": this process's next staging name for the task.
std::string next_staging_name(const core::Id& task_id);

// Decodes one record file's content (data after the first item is ignored); `path` only serves
// the error. Throws DbError::decode.
TaskRecord decode(const std::filesystem::path& path, std::span<const std::uint8_t> content);

// Holds only the directory: no cache, no open files, so any number of holders may share one.
class TaskDb final : public node::TaskRecords {
 public:
  // <state_dir>/worker/tasks, created with its missing parents, as is the folder records are set
  // aside into (made here, so that setting one aside on a full disk needs no new folder). Throws
  // DbError::io.
  static TaskDb open(const std::filesystem::path& state_dir);

  const std::filesystem::path& dir() const noexcept { return dir_; }
  // Where records that do not decode are moved (<state_dir>/worker/tasks-set-aside).
  const std::filesystem::path& set_aside_dir() const noexcept { return set_aside_dir_; }
  std::filesystem::path path_for(const core::Id& task_id) const { return dir_ / task_id.str(); }

  // The task's record, none when it has no record file or its record did not decode (it is set
  // aside then). Throws DbError::io when the file cannot be read.
  boost::asio::awaitable<std::optional<TaskRecord>> get(const core::Id& task_id) const;
  // The same for a caller already on a blocking thread; every failure gives none, without a log,
  // and nothing is set aside.
  std::optional<TaskRecord> get_blocking(const core::Id& task_id) const;
  // Every readable record, sorted by task id. Staging files are never read as records; those of
  // other processes (left by a crash) are deleted (a failure is a WARN), this process's own are
  // left alone, since a write of ours is about to rename it. A corrupt record is set aside (one
  // ERROR); a record removed while the listing runs is skipped. Throws DbError::io when the
  // directory or a record cannot be read.
  boost::asio::awaitable<std::vector<TaskRecord>> list() const;

  // The node's records as its readers take them: list, get and get_blocking.
  boost::asio::awaitable<std::vector<node::TaskRecord>> records() const override;
  boost::asio::awaitable<std::optional<node::TaskRecord>> record(
      const core::Id& task_id) const override;
  std::optional<node::TaskRecord> record_blocking(const core::Id& task_id) const override;

  // Replaces the task's record. Throws DbError.
  boost::asio::awaitable<void> put(TaskRecord record) const;
  // Replaces only the status of an existing record: false (nothing written) when there is none.
  // Throws DbError.
  boost::asio::awaitable<bool> put_status(core::Id task_id, core::TaskStatus status) const;
  // Writes the task with the status already recorded for it (the task's own status when there
  // is no record) and answers that status. Throws DbError.
  boost::asio::awaitable<core::TaskStatus> put_keeping_status(core::Task task) const;
  // Deletes the record; one already gone is fine. Throws DbError::io ("removing a task record").
  boost::asio::awaitable<void> remove(core::Id task_id) const;

 private:
  TaskDb(std::filesystem::path dir, std::filesystem::path set_aside_dir)
      : dir_(std::move(dir)), set_aside_dir_(std::move(set_aside_dir)) {}
  // The record at `path` (its task's lock held); a corrupt one is set aside and reads as none.
  boost::asio::awaitable<std::optional<TaskRecord>> read_locked(std::filesystem::path path) const;
  boost::asio::awaitable<void> write_locked(TaskRecord record) const;

  std::filesystem::path dir_;
  std::filesystem::path set_aside_dir_;
};

}  // namespace vorn::agent

VORN_CBOR_EXTERN(vorn::agent::TaskRecord);
