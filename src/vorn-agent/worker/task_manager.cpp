#include "vorn-agent/worker/task_manager.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "vorn-agent/worker/step.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::agent {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Receiver = AsyncQueue<ManagerCommand>::Receiver;

// A retryable failure is stepped again after a pause that doubles with each one in a row, from
// one second to eight: a registry that keeps failing is not asked every second for ever.
constexpr Clock::duration kFirstRetryPause = std::chrono::seconds(1);
constexpr Clock::duration kLongestRetryPause = std::chrono::seconds(8);

// The manager's own state: what it was made with, and its command queue.
struct ManagerState : ManagerParts {
  Receiver commands;
  // The ended task's node resources were taken down (or that was tried).
  bool torn_down = false;
};

// Writes the status into the task's record: the status alone while the record holds the task
// (a record deleted meanwhile stays deleted), the whole record when the worker's write of the
// task or an earlier status write failed. A failure is logged and leaves the record to be
// written whole later; it never holds the task back.
boost::asio::awaitable<void> persist(ManagerState& m) {
  const std::string id = m.task.id.str();
  try {
    if (m.unrecorded) {
      // Named first (docs/conventions.md).
      TaskRecord record{m.task, m.status};
      co_await m.db.put(std::move(record));
      m.unrecorded = false;
    } else if (!co_await m.db.put_status(m.task.id, m.status)) {
      VORN_DEBUG(kManagerTarget)
          .field("task_id", id)
          .message("task record is gone; status not persisted");
    }
  } catch (const DbError& e) {
    m.unrecorded = true;
    VORN_ERROR(kManagerTarget)
        .field("task_id", id)
        .field("error", std::string(e.what()))
        .message("cannot persist task status");
  }
}

boost::asio::awaitable<void> publish(ManagerState& m) {
  co_await persist(m);
  co_await m.reporter->report(m.task.id, m.status);
}

// An ended task keeps its record and its logs for the history, but nothing it ran on: its
// address, jail, mounts and root file system go as soon as its end is reported. True when it
// was taken down now.
boost::asio::awaitable<bool> tear_down_ended(ManagerState& m) {
  if (m.torn_down || !core::is_terminal(m.status.state)) co_return false;
  m.torn_down = true;
  try {
    co_await m.controller->teardown();
  } catch (const ControllerError& e) {
    VORN_WARN(kManagerTarget)
        .field("task_id", m.task.id.str())
        .field("error", std::string(e.what()))
        .message("taking down an ended task failed; its removal tries again");
  }
  co_return true;
}

enum class Next { Continue, Remove, Close };

Next apply_command(ManagerState& m, std::optional<ManagerCommand> command) {
  if (!command || command->kind == ManagerCommand::Kind::Close) return Next::Close;
  if (command->kind == ManagerCommand::Kind::Remove) return Next::Remove;
  if (command->unrecorded) m.unrecorded = true;
  core::Task& next = *command->task;
  if (core::code(next.desired_state) < core::code(m.task.desired_state)) {
    VORN_WARN(kManagerTarget)
        .field("task_id", m.task.id.str())
        .field("current", std::string(core::to_string(m.task.desired_state)))
        .field("proposed", std::string(core::to_string(next.desired_state)))
        .message("dropping a desired-state regression");
    return Next::Continue;
  }
  VORN_DEBUG(kManagerTarget)
      .field("task_id", m.task.id.str())
      .field("desired", std::string(core::to_string(next.desired_state)))
      .message("task definition updated");
  m.task = std::move(next);
  m.controller->update(m.task);
  return Next::Continue;
}

// Waits for the next command without taking anything from the queue (a race loser takes
// nothing), then takes it.
boost::asio::awaitable<std::optional<ManagerCommand>> next_command(Receiver& commands) {
  for (;;) {
    if (auto taken = commands.try_recv()) co_return std::move(*taken);
    co_await commands.ready();
  }
}

boost::asio::awaitable<void> remove_task(ManagerState& m) {
  const std::string id = m.task.id.str();
  if (!core::is_terminal(m.status.state)) {
    try {
      co_await m.controller->shutdown();
    } catch (const ControllerError& e) {
      VORN_WARN(kManagerTarget)
          .field("task_id", id)
          .field("error", std::string(e.what()))
          .message("shutdown before removal failed");
    }
  }
  try {
    co_await m.controller->remove();
  } catch (const ControllerError& e) {
    VORN_ERROR(kManagerTarget)
        .field("task_id", id)
        .field("error", std::string(e.what()))
        .message("task cleanup failed");
  }
  try {
    co_await m.db.remove(m.task.id);
  } catch (const DbError& e) {
    VORN_ERROR(kManagerTarget)
        .field("task_id", id)
        .field("error", std::string(e.what()))
        .message("cannot delete the task record");
  }
}

// Steps until a command ends the loop.
boost::asio::awaitable<Next> drive(ManagerState& m) {
  Clock::duration retry_pause = kFirstRetryPause;
  for (;;) {
    auto raced =
        co_await (do_step(m.task, m.status, *m.controller, *m.clock) || m.commands.ready());
    if (raced.index() == 1) {
      const Next next = apply_command(m, co_await next_command(m.commands));
      if (next != Next::Continue) co_return next;
      continue;
    }
    StepOutcome outcome = std::move(std::get<0>(raced));
    if (outcome.kind == StepOutcome::Kind::Idle) {
      co_await tear_down_ended(m);
      // Idle, the task waits only for a command: its record is written now if it could not be.
      if (m.unrecorded) co_await persist(m);
      const Next next = apply_command(m, co_await next_command(m.commands));
      if (next != Next::Continue) co_return next;
      continue;
    }
    m.status = std::move(outcome.status);
    co_await publish(m);
    // The teardown gave up the task's root file system: a record that met a full disk may fit.
    if (co_await tear_down_ended(m) && m.unrecorded) co_await persist(m);
    if (outcome.kind != StepOutcome::Kind::Retry) {
      retry_pause = kFirstRetryPause;
      continue;
    }
    auto paused = co_await (m.clock->sleep(retry_pause) || m.commands.ready());
    retry_pause = std::min(retry_pause * 2, kLongestRetryPause);
    if (paused.index() == 1) {
      const Next next = apply_command(m, co_await next_command(m.commands));
      if (next != Next::Continue) co_return next;
    }
  }
}

boost::asio::awaitable<ManagerExit> run_manager(ManagerState m) {
  const Next next = co_await drive(m);
  ManagerExit exit = ManagerExit::Closed;
  if (next == Next::Remove) {
    co_await remove_task(m);
    exit = ManagerExit::Removed;
  }
  VORN_INFO(kManagerTarget)
      .field("task_id", m.task.id.str())
      .field("exit", std::string(manager_exit_name(exit)))
      .message("task manager stopped");
  co_return exit;
}

}  // namespace

std::string_view manager_exit_name(ManagerExit exit) noexcept {
  return exit == ManagerExit::Removed ? "Removed" : "Closed";
}

TaskManager TaskManager::spawn(const boost::asio::any_io_executor& executor, ManagerParts parts) {
  auto [sender, receiver] = AsyncQueue<ManagerCommand>::unbounded();
  const core::Id id = parts.task.id;
  const core::DesiredState desired = parts.task.desired_state;
  ManagerState state{std::move(parts.task), std::move(parts.status),   std::move(parts.controller),
                     std::move(parts.db),   std::move(parts.reporter), std::move(parts.clock),
                     parts.unrecorded,      std::move(receiver)};
  auto handle = vorn::spawn(executor, run_manager(std::move(state)));
  return TaskManager(id, std::move(sender), std::move(handle), desired);
}

bool TaskManager::update(core::Task task, bool unrecorded) {
  if (core::code(task.desired_state) < core::code(highest_)) {
    VORN_WARN(kManagerTarget)
        .field("task_id", task_id_.str())
        .field("current", std::string(core::to_string(highest_)))
        .field("proposed", std::string(core::to_string(task.desired_state)))
        .message("ignoring a task update that would move the desired state backwards");
    return false;
  }
  const core::DesiredState desired = task.desired_state;
  if (!commands_.push(ManagerCommand{ManagerCommand::Kind::Update, std::move(task), unrecorded})) {
    return false;
  }
  highest_ = desired;
  return true;
}

boost::asio::awaitable<ManagerExit> TaskManager::finish(TaskManager manager,
                                                        ManagerCommand::Kind kind) {
  const ManagerExit asked =
      kind == ManagerCommand::Kind::Remove ? ManagerExit::Removed : ManagerExit::Closed;
  if (!manager.commands_.push(ManagerCommand{kind, std::nullopt})) co_return asked;
  auto joined = co_await manager.handle_.join();
  if (!joined) {
    VORN_ERROR(kManagerTarget)
        .field("task_id", manager.task_id_.str())
        .field("error", std::string(joined.error().what()))
        .message("task manager threw");
    co_return asked;
  }
  co_return *joined;
}

}  // namespace vorn::agent
