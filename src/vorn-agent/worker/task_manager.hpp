// One task's manager: a coroutine that owns the task, its status and its controller, steps the
// task, persists every new status in the task database and then reports it, and takes commands
// from the worker. A command that arrives while a step runs abandons the step; the current step
// runs again after the command. A status the disk refuses (a full disk) is reported all the same,
// and the record is written again, whole, after the task's teardown (which may free the room),
// when the task idles, and with the next status: the task is driven first and recorded after.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn-agent/worker/task_controller.hpp"
#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/async/async_queue.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-core/task.hpp"

namespace vorn::agent {

inline constexpr std::string_view kManagerTarget = "vorn_agent::task_manager";

// Whoever tells the dispatcher about statuses (the dispatcher session's reporter).
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual boost::asio::awaitable<void> report(core::Id task_id, core::TaskStatus status) = 0;
};

enum class ManagerExit { Removed, Closed };
// "Removed", "Closed".
std::string_view manager_exit_name(ManagerExit exit) noexcept;

struct ManagerCommand {
  enum class Kind { Update, Remove, Close };
  Kind kind = Kind::Close;
  std::optional<core::Task> task;  // Update
  // Update: the worker could not write the task's record (a full disk); the manager writes it
  // whole with its next status.
  bool unrecorded = false;
};

struct ManagerParts {
  core::Task task;
  core::TaskStatus status;
  std::unique_ptr<TaskController> controller;
  TaskDb db;
  std::shared_ptr<StatusReporter> reporter;
  std::shared_ptr<Clock> clock;
  // The task's record on disk is missing or older than `task` and `status` (its write failed):
  // the manager writes it whole as soon as it can.
  bool unrecorded = false;
};

class TaskManager {
 public:
  // Starts the manager's coroutine on `executor`.
  static TaskManager spawn(const boost::asio::any_io_executor& executor, ManagerParts parts);

  const core::Id& task_id() const noexcept { return task_id_; }
  // The highest desired state forwarded so far.
  core::DesiredState highest_desired() const noexcept { return highest_; }
  // Forwards a newer definition; false (dropped) when its desired state is lower than one
  // already forwarded (a WARN) or the manager no longer takes commands. `unrecorded`: the
  // definition did not reach the task's record.
  bool update(core::Task task, bool unrecorded = false);
  // Asks the manager to end and waits for it; a manager already gone, or one that failed,
  // answers the exit the command asks for at once.
  static boost::asio::awaitable<ManagerExit> finish(TaskManager manager, ManagerCommand::Kind kind);
  static boost::asio::awaitable<ManagerExit> remove(TaskManager manager) {
    return finish(std::move(manager), ManagerCommand::Kind::Remove);
  }
  static boost::asio::awaitable<ManagerExit> close_and_wait(TaskManager manager) {
    return finish(std::move(manager), ManagerCommand::Kind::Close);
  }

 private:
  TaskManager(core::Id task_id, AsyncQueue<ManagerCommand>::Sender commands,
              JoinHandle<ManagerExit> handle, core::DesiredState highest)
      : task_id_(std::move(task_id)),
        commands_(std::move(commands)),
        handle_(std::move(handle)),
        highest_(highest) {}

  core::Id task_id_;
  AsyncQueue<ManagerCommand>::Sender commands_;
  JoinHandle<ManagerExit> handle_;
  core::DesiredState highest_;
};

}  // namespace vorn::agent
