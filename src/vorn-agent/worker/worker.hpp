// The node agent's task set: one task manager per task this node drives. The worker persists
// what it is given, starts, updates and finishes managers, and at start-up decides for every
// recorded task whether it is resumed, re-attached to its still-running container, failed because
// its container died while the daemon was down, or removed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorn-agent/worker/task_manager.hpp"
#include "vorn-base/async/async_mutex.hpp"
#include "vorn-node/agent.hpp"
#include "vorn-runtime/runtime.hpp"

namespace vorn::agent {

inline constexpr std::string_view kWorkerTarget = "vorn_agent::worker";
inline constexpr std::string_view kDiedWhileDown =
    "container died while vornd was down (no jail found for the task at startup)";
// An assignment whose record the disk refused (ERROR).
inline constexpr std::string_view kUnrecordedMessage =
    "cannot record the assigned task; it is driven all the same and its manager records it once "
    "the disk takes the write";
// The same, when the jail was there but its container had ended.
inline constexpr std::string_view kStoppedWhileDown =
    "container died while vornd was down (its jail was found stopped at startup)";

// The error of the worker's fallible operations: a task database failure, shown as it is.
class WorkerError : public Error {
 public:
  explicit WorkerError(const DbError& error)
      : Error(error.message(), std::make_exception_ptr(error)) {}
};

// What the worker drives of a task it took from its database.
struct DrivenTask {
  core::DesiredState desired = core::DesiredState::Ready;
  core::ResourceRequirements resources;
  std::optional<std::string> stop_signal;
};

struct InitReport {
  std::vector<core::Id> resumed;
  std::vector<core::Id> reattached;
  std::vector<core::Id> died_while_down;
  std::vector<core::Id> removed;
  std::map<std::string, DrivenTask> driving;
};

// Builds a task's controller; with a pid, one re-attached to that running container.
using ControllerFactory = std::function<std::unique_ptr<TaskController>(
    const core::Task& task, std::optional<std::int32_t> pid)>;

struct WorkerParts {
  TaskDb db;
  std::shared_ptr<StatusReporter> reporter;
  // Asked for a recorded running task's container at start-up.
  std::shared_ptr<runtime::Runtime> runtime;
  ControllerFactory controllers;
  boost::asio::any_io_executor executor;
  std::shared_ptr<Clock> clock = Clock::system();
};

class Worker final : public node::Worker {
 public:
  explicit Worker(WorkerParts parts) : parts_(std::move(parts)) {}

  // Rebuilds the task set from the task database; `live` holds the ids of the assignment
  // snapshot. Throws WorkerError.
  boost::asio::awaitable<InitReport> init_from_disk(std::set<std::string> live);
  // Persists the assigned task (keeping a recorded status) and hands it to its manager,
  // starting one when there is none. A record the disk refuses is logged and left to the
  // manager to write after: the task is driven either way.
  boost::asio::awaitable<void> apply(core::Task task);
  // Ends the task's manager, or cleans up after a record without one. Throws WorkerError.
  boost::asio::awaitable<void> remove(core::Id task_id);
  boost::asio::awaitable<std::set<std::string>> task_ids() override;
  boost::asio::awaitable<bool> signal_task(std::string task_id, int signal) override;
  // Closes every manager in task id order; containers and records stay.
  boost::asio::awaitable<void> shutdown();
  boost::asio::awaitable<void> finish_task_managers() override { return shutdown(); }
  const std::shared_ptr<StatusReporter>& reporter() const noexcept { return parts_.reporter; }

 private:
  TaskManager spawn_manager(const core::Task& task, core::TaskStatus status,
                            std::optional<std::int32_t> pid, bool unrecorded = false);
  // The status recorded for the task, else the task's own.
  boost::asio::awaitable<core::TaskStatus> recorded_status(const core::Task& task) const;
  boost::asio::awaitable<void> resume(const core::Task& task, core::TaskStatus status,
                                      std::optional<std::int32_t> pid);
  boost::asio::awaitable<void> remove_record(const TaskRecord& record);

  WorkerParts parts_;
  AsyncMutex mutex_;
  std::map<std::string, TaskManager> managers_;
};

}  // namespace vorn::agent
