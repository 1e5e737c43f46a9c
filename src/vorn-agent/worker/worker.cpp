/*
 * Keeps one task manager per driven task in a map keyed by task id, and hands assignments and
 * removals to it. At start-up init_from_disk goes through the recorded tasks and gives each a
 * manager or cleans it up. Later, apply writes the record before it looks at the map, and remove
 * takes the manager out of the map before it waits for its end. The mutex guards only the map: it
 * is not held during database access, container calls or the ending of a manager, so a slow task
 * does not hold up the others.
 */
#include "vorn-agent/worker/worker.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"

namespace vorn::agent {

namespace {

// What init_from_disk does with one recorded task. `pid` counts only for Reattach; the default,
// Resume, is what a live task gets when its record is not at Running.
struct Decision {
  enum class Kind { Remove, Reattach, DiedWhileDown, Resume };
  Kind kind = Kind::Resume;
  std::int32_t pid = 0;
  // DiedWhileDown: the jail was there, stopped or without a process.
  bool jail_found = false;
  std::string debug() const {
    switch (kind) {
      case Kind::Remove:
        return "Remove";
      case Kind::Reattach:
        return fmt::format("Reattach {{ pid: {} }}", pid);
      case Kind::DiedWhileDown:
        return "DiedWhileDown";
      case Kind::Resume:
        return "Resume";
    }
    // Reached only by a value outside the enum; it gives every path a result.
    return "Resume";
  }
};

// Builds a fresh status, so nothing but the container details carries over from the record. The
// timestamp is the moment of discovery, as the time the container ended is not known.
core::TaskStatus died_while_down_status(const core::TaskStatus& recorded, bool jail_found,
                                        const Clock& clock) {
  core::TaskStatus status;
  status.timestamp = Timestamp::from_system_clock(clock.wall_now());
  status.state = core::TaskState::Failed;
  status.message = "failed";
  status.err = std::string(jail_found ? kStoppedWhileDown : kDiedWhileDown);
  status.container = recorded.container;
  return status;
}

}  // namespace

// Starts the manager but does not enter it in `managers_`; the caller does that under the lock.
TaskManager Worker::spawn_manager(const core::Task& task, core::TaskStatus status,
                                  std::optional<std::int32_t> pid, bool unrecorded) {
  return TaskManager::spawn(parts_.executor,
                            ManagerParts{task, std::move(status), parts_.controllers(task, pid),
                                         parts_.db, parts_.reporter, parts_.clock, unrecorded});
}

// Used when the record could not be written, as an older record may still be readable. If that one
// says Running, the manager starts from Running and not from the status the assignment carries.
boost::asio::awaitable<core::TaskStatus> Worker::recorded_status(const core::Task& task) const {
  std::optional<TaskRecord> record;
  try {
    record = co_await parts_.db.get(task.id);
  } catch (const DbError&) {
    // Unreadable as well: the task's own status is all there is.
  }
  co_return record ? record->status : task.status;
}

boost::asio::awaitable<void> Worker::resume(const core::Task& task, core::TaskStatus status,
                                            std::optional<std::int32_t> pid) {
  TaskManager manager = spawn_manager(task, std::move(status), pid);
  auto guard = co_await mutex_.lock();
  // TaskManager has no default constructor, so `managers_[id]` would not compile; this call also
  // replaces an entry already there.
  managers_.insert_or_assign(task.id.str(), std::move(manager));
}

// Cleans up a task that has no manager. A failing step is logged and the next one still runs. The
// record goes last, so a daemon that stops midway finds it at the next start and can repeat the
// cleanup. `record` is a reference and must outlive the whole coroutine.
boost::asio::awaitable<void> Worker::remove_record(const TaskRecord& record) {
  const std::string id = record.task.id.str();
  auto controller = parts_.controllers(record.task, std::nullopt);
  if (!core::is_terminal(record.status.state)) {
    try {
      co_await controller->shutdown();
    } catch (const ControllerError& e) {
      VORN_WARN(kWorkerTarget)
          .field("task_id", id)
          .field("error", std::string(e.what()))
          .message("shutdown before removal failed");
    }
  }
  try {
    co_await controller->remove();
  } catch (const ControllerError& e) {
    VORN_ERROR(kWorkerTarget)
        .field("task_id", id)
        .field("error", std::string(e.what()))
        .message("task cleanup failed");
  }
  try {
    co_await parts_.db.remove(record.task.id);
  } catch (const DbError& e) {
    VORN_ERROR(kWorkerTarget)
        .field("task_id", id)
        .field("error", std::string(e.what()))
        .message("cannot delete the task record");
  }
}

boost::asio::awaitable<InitReport> Worker::init_from_disk(std::set<std::string> live) {
  const logging::Span span("init_from_disk", {{"live", live.size()}});
  std::vector<TaskRecord> records;
  try {
    records = co_await parts_.db.list();
  } catch (const DbError& e) {
    throw WorkerError(e);
  }
  InitReport report;
  for (const TaskRecord& record : records) {
    const core::Task& task = record.task;
    const std::string id = task.id.str();
    Decision decision;
    if (!live.contains(id)) {
      decision.kind = Decision::Kind::Remove;
    } else if (record.status.state == core::TaskState::Running) {
      // Assumes the worst until the runtime shows a live container. Created or Running with pid
      // 812 becomes Reattach to 812; a container that is found but stopped keeps this kind with
      // `jail_found` set; a RuntimeError leaves the flag false.
      decision.kind = Decision::Kind::DiedWhileDown;
      try {
        const auto state = co_await parts_.runtime->state(id);
        decision.jail_found = true;
        if (state.pid && (state.status == runtime::RuntimeStatus::Created ||
                          state.status == runtime::RuntimeStatus::Running)) {
          decision = Decision{Decision::Kind::Reattach, *state.pid};
        }
      } catch (const runtime::RuntimeError&) {
        // No such container: it died with the host or was removed meanwhile.
      }
    }
    VORN_INFO(kWorkerTarget)
        .in(span)
        .field("task_id", id)
        .field("state", std::string(core::to_string(record.status.state)))
        .field("decision", logging::Display{decision.debug()})
        .message("resuming task from the local db");
    // All kinds but Remove end with a manager below, DiedWhileDown included, so all of them are
    // listed as driven.
    if (decision.kind != Decision::Kind::Remove) {
      report.driving[id] = {task.desired_state, task.spec.resources,
                            task.spec.container.stop_signal};
    }
    switch (decision.kind) {
      case Decision::Kind::Remove:
        co_await remove_record(record);
        report.removed.push_back(task.id);
        break;
      case Decision::Kind::Resume:
        co_await resume(task, record.status, std::nullopt);
        report.resumed.push_back(task.id);
        break;
      case Decision::Kind::Reattach:
        co_await resume(task, record.status, decision.pid);
        report.reattached.push_back(task.id);
        break;
      case Decision::Kind::DiedWhileDown: {
        core::TaskStatus failed =
            died_while_down_status(record.status, decision.jail_found, *parts_.clock);
        // Written first, then reported, then handed to a manager. If the daemon stops after the
        // write, the next start finds Failed instead of Running and, for a live task, simply
        // resumes it. A failed write holds back neither the report nor the manager.
        try {
          co_await parts_.db.put_status(task.id, failed);
        } catch (const DbError& e) {
          VORN_ERROR(kWorkerTarget)
              .field("task_id", id)
              .field("error", std::string(e.what()))
              .message("cannot persist the failure");
        }
        co_await parts_.reporter->report(task.id, failed);
        co_await resume(task, std::move(failed), std::nullopt);
        report.died_while_down.push_back(task.id);
        break;
      }
    }
  }
  co_return report;
}

boost::asio::awaitable<void> Worker::apply(core::Task task) {
  const logging::Span span(
      "apply",
      {{"task_id", task.id.str()}, {"desired", std::string(core::to_string(task.desired_state))}});
  core::TaskStatus status;
  // C++ allows no co_await inside a catch handler, so the handler only sets this flag and the
  // recorded status is read after it.
  bool unrecorded = false;
  try {
    status = co_await parts_.db.put_keeping_status(task);
  } catch (const DbError& e) {
    // The task is driven all the same: a stop or a kill must not wait for room on the disk, and
    // no other task waits for this one's record. Its manager writes the record after.
    unrecorded = true;
    VORN_ERROR(kWorkerTarget)
        .in(span)
        .field("task_id", task.id.str())
        .field("error", std::string(e.what()))
        .message(kUnrecordedMessage);
  }
  if (unrecorded) status = co_await recorded_status(task);
  // Held from the lookup to the emplace, so two assignments of the same task cannot both find no
  // manager and start one each.
  auto guard = co_await mutex_.lock();
  const std::string id = task.id.str();
  if (auto found = managers_.find(id); found != managers_.end()) {
    // Worked out before `task` is moved away. update() refuses for two reasons, and this tells
    // them apart: Running proposed after Shutdown is lower, which the handle has already logged as
    // a warning, so only a manager that takes no more commands is an ERROR here.
    const bool lower = core::code(task.desired_state) < core::code(found->second.highest_desired());
    const std::string desired(core::to_string(task.desired_state));
    if (!found->second.update(std::move(task), unrecorded) && !lower) {
      VORN_ERROR(kWorkerTarget)
          .in(span)
          .field("task_id", id)
          .field("desired", desired)
          .message("the task manager is not accepting updates; this task is no longer driven");
    }
    // A manager already running keeps its own status; the one fetched above serves only a manager
    // started below.
    co_return;
  }
  VORN_INFO(kWorkerTarget)
      .in(span)
      .field("state", std::string(core::to_string(status.state)))
      .message("starting task manager");
  managers_.emplace(id, spawn_manager(task, std::move(status), std::nullopt, unrecorded));
}

boost::asio::awaitable<void> Worker::remove(core::Id task_id) {
  const logging::Span span("remove", {{"task_id", task_id.str()}});
  std::optional<TaskManager> manager;
  {
    auto guard = co_await mutex_.lock();
    if (auto found = managers_.find(task_id.str()); found != managers_.end()) {
      // Moved out under the lock and awaited after it is released, since ending a task may take a
      // full container shutdown.
      manager.emplace(std::move(found->second));
      managers_.erase(found);
    }
  }
  if (manager) {
    co_await TaskManager::remove(std::move(*manager));
    co_return;
  }
  std::optional<TaskRecord> record;
  try {
    record = co_await parts_.db.get(task_id);
  } catch (const DbError& e) {
    throw WorkerError(e);
  }
  // An unknown task is no failure, so a repeated removal succeeds.
  if (!record) {
    VORN_DEBUG(kWorkerTarget).in(span).message("nothing known about this task; nothing to remove");
    co_return;
  }
  co_await remove_record(*record);
}

// Lists tasks that have a manager; a record on disk without one does not appear.
boost::asio::awaitable<std::set<std::string>> Worker::task_ids() {
  auto guard = co_await mutex_.lock();
  std::set<std::string> ids;
  for (const auto& [id, manager] : managers_) ids.insert(id);
  co_return ids;
}

// False means that no manager drives the task. The signal goes straight to the runtime, under the
// task id, and not through the manager. The lock is released first, so the task may end in
// between.
boost::asio::awaitable<bool> Worker::signal_task(std::string task_id, int signal) {
  {
    auto guard = co_await mutex_.lock();
    if (!managers_.contains(task_id)) co_return false;
  }
  co_await parts_.runtime->kill(task_id, signal);
  co_return true;
}

boost::asio::awaitable<void> Worker::shutdown() {
  std::map<std::string, TaskManager> taken;
  {
    auto guard = co_await mutex_.lock();
    // Emptying the map in one step lets the managers be awaited without the lock, one after
    // another; a second call finds none and returns at once.
    taken.swap(managers_);
  }
  for (auto& [id, manager] : taken) co_await TaskManager::close_and_wait(std::move(manager));
}

}  // namespace vorn::agent
