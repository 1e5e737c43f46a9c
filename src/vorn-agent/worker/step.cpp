/*
 * Turns one look at a task into at most one forward move, reported as a StepOutcome. do_step works
 * on a copy of the status and picks a branch from the desired and the current state; controller
 * operations run through attempt or finish_wait, which hand a ControllerError to fatal. Successful
 * moves and final failures both end in transition, which sets the message and has harvest refresh
 * the container and port data. A retryable failure bypasses transition and keeps its state, so a
 * later step from that state repeats the operation.
 */
#include "vorn-agent/worker/step.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"

namespace vorn::agent {

namespace {

using core::TaskState;

std::string optional_id_text(const std::optional<core::Id>& id) { return id ? id->str() : ""; }

// Old values give way only to reported ones: when the controller has no container or no ports to
// show, what the status already holds stays.
void harvest(core::TaskStatus& status, const TaskController& controller) {
  if (core::code(status.state) < core::code(TaskState::Starting)) return;
  if (auto container = controller.container_status()) {
    // A controller that did not start the process itself (an adopted container) does not know
    // when it started; the time recorded before stays.
    if (!container->started_at && status.container) {
      container->started_at = status.container->started_at;
    }
    status.container = std::move(container);
  }
  if (auto ports = controller.port_status(); !ports.empty()) status.port_status = std::move(ports);
}

// A controller failure: retried in place when transient, else final. A final failure from
// starting on leaves a container behind that may still run and hold its host ports while a
// replacement starts; unless it was already stopped (an unhealthy container is, by its wait) or
// the failing operation was the stop itself, it is stopped first.
boost::asio::awaitable<StepOutcome> fatal(const core::Task& task, core::TaskStatus status,
                                          TaskController& controller, const ControllerError& error,
                                          bool stopping) {
  status.err = std::string(error.what());
  const bool started = core::code(status.state) >= core::code(TaskState::Starting);
  // A retry returns without passing through transition, so the container data has to be collected
  // here to reach the caller.
  if (started) harvest(status, controller);
  if (error.is_retryable()) {
    VORN_WARN(kStepTarget)
        .field("task_id", task.id.str())
        .field("state", std::string(core::to_string(status.state)))
        .field("error", std::string(error.what()))
        .message("retryable task failure");
    co_return StepOutcome::retry(std::move(status));
  }
  // An image error while Preparing gives Rejected; the same error while Starting gives Failed.
  const TaskState next = started ? TaskState::Failed : TaskState::Rejected;
  VORN_ERROR(kStepTarget)
      .field("task_id", task.id.str())
      .field("from", std::string(core::to_string(status.state)))
      .field("to", std::string(core::to_string(next)))
      .field("error", std::string(error.what()))
      .message("fatal task failure");
  if (started && !stopping && error.kind() != ControllerError::Kind::Unhealthy) {
    // A failing stop is only logged: status.err keeps the first error and the task still moves to
    // its final state.
    try {
      co_await controller.shutdown();
    } catch (const ControllerError& stop_error) {
      VORN_WARN(kStepTarget)
          .field("task_id", task.id.str())
          .field("error", std::string(stop_error.what()))
          .message("stopping the container of a failed task failed");
    }
  }
  co_return transition(task, std::move(status), controller, next, core::to_string(next));
}

enum class Operation { Prepare, Start, Wait, Shutdown };

// Runs one controller operation; its error, when there is one.
template <typename Fn>
boost::asio::awaitable<std::optional<ControllerError>> attempt(Fn operation) {
  // C++ does not allow co_await inside a catch handler, so the error goes back as a value and the
  // caller awaits fatal afterwards. Exceptions of other types pass on to whoever awaits the step.
  try {
    co_await operation();
  } catch (const ControllerError& e) {
    co_return e;
  }
  co_return std::nullopt;
}

// The task's end is the time its process was seen to end, not the start of the wait for it.
boost::asio::awaitable<StepOutcome> finish_wait(const core::Task& task, core::TaskStatus status,
                                                TaskController& controller, const Clock& clock) {
  ExitOutcome outcome;
  if (auto recorded = controller.exit_outcome()) {
    outcome = *recorded;
  } else {
    std::optional<ControllerError> error;
    try {
      outcome = co_await controller.wait();
    } catch (const ControllerError& e) {
      error = e;
    }
    if (error) co_return co_await fatal(task, std::move(status), controller, *error, false);
  }
  // Replaces the timestamp do_step took before the wait; an outcome without an end time gets the
  // clock's present reading.
  status.timestamp = Timestamp::from_system_clock(outcome.ended_at.value_or(clock.wall_now()));
  // An empty exit code never equals 0, so a process ended by a signal goes on to Failed: with
  // signal 9 and no code, err becomes "container was killed by signal 9".
  if (outcome.exit_code == 0) {
    co_return transition(task, std::move(status), controller, TaskState::Complete, "finished");
  }
  status.err = outcome.describe();
  co_return transition(task, std::move(status), controller, TaskState::Failed, "failed");
}

TaskState target_of(core::DesiredState desired) {
  switch (desired) {
    case core::DesiredState::Ready:
      return TaskState::Ready;
    case core::DesiredState::Running:
      return TaskState::Running;
    default:
      return TaskState::Complete;
  }
}

}  // namespace

StepOutcome transition(const core::Task& task, core::TaskStatus status,
                       const TaskController& controller, TaskState next, std::string_view message) {
  if (auto checked = core::check_transition(status.state, next); !checked) {
    VORN_ERROR(kStepTarget)
        .field("task_id", task.id.str())
        .field("error", std::string(checked.error().what()))
        .message("refusing a task state regression (agent bug)");
    return StepOutcome::idle();
  }
  const TaskState from = status.state;
  status.state = next;
  status.message = std::string(message);
  // Drops the error an earlier retry left behind; fatal relies on its own err surviving for these
  // two states.
  if (next != TaskState::Failed && next != TaskState::Rejected) status.err.reset();
  if (auto note = controller.limits_note()) status.message = fmt::format("{} ({})", message, *note);
  // Must follow the change of state, because harvest tests the new one: a move from Ready to
  // Starting already collects, one from Accepted to Preparing does not.
  harvest(status, controller);
  VORN_INFO(kStepTarget)
      .field("task_id", task.id.str())
      .field("service_id", optional_id_text(task.service_id))
      .field("node_id", optional_id_text(task.node_id))
      .field("from", std::string(core::to_string(from)))
      .field("to", std::string(core::to_string(next)))
      .field("desired", std::string(core::to_string(task.desired_state)))
      .field("message", status.message)
      .message("task state transition");
  return StepOutcome::stepped(std::move(status));
}

// The task, controller and clock are held by reference across each co_await, so they must outlive
// the whole step; `current` is copied when the coroutine first runs and must live until then.
boost::asio::awaitable<StepOutcome> do_step(const core::Task& task, const core::TaskStatus& current,
                                            TaskController& controller, const Clock& clock) {
  core::TaskStatus status = current;
  status.timestamp = Timestamp::from_system_clock(clock.wall_now());
  status.applied_by.reset();
  status.applied_at.reset();
  const TaskState state = status.state;
  const auto c = core::code(state);
  // Tested before the per-state branches, so a Running task is stopped and not waited for. A task
  // still in Preparing gets the shutdown call too, while a Complete or Failed one answers Idle
  // without it.
  if (core::code(task.desired_state) >= core::code(core::DesiredState::Shutdown)) {
    if (c >= core::code(TaskState::Complete)) co_return StepOutcome::idle();
    if (auto error = co_await attempt([&] { return controller.shutdown(); })) {
      co_return co_await fatal(task, std::move(status), controller, *error, true);
    }
    co_return transition(task, std::move(status), controller, TaskState::Shutdown, "shutdown");
  }
  const auto target = core::code(target_of(task.desired_state));
  if (state == TaskState::Preparing && c <= target) {
    if (auto error = co_await attempt([&] { return controller.prepare(); })) {
      co_return co_await fatal(task, std::move(status), controller, *error, false);
    }
    co_return transition(task, std::move(status), controller, TaskState::Ready, "prepared");
  }
  if (state == TaskState::Starting && c <= target) {
    if (auto error = co_await attempt([&] { return controller.start(); })) {
      co_return co_await fatal(task, std::move(status), controller, *error, false);
    }
    // The first reading predates the start operation; Running is stamped with the time after it.
    status.timestamp = Timestamp::from_system_clock(clock.wall_now());
    co_return transition(task, std::move(status), controller, TaskState::Running, "started");
  }
  // With desired Running the task is already at its target, yet its exit must still be awaited, so
  // this test allows equality and stands before the idle test below. With desired Ready a Running
  // task is past the target and falls through to Idle.
  if (state == TaskState::Running && c <= target) {
    co_return co_await finish_wait(task, std::move(status), controller, clock);
  }
  if (c >= target) co_return StepOutcome::idle();
  // These moves run no controller operation; they record the next state, and the work follows in a
  // later step.
  switch (state) {
    case TaskState::New:
    case TaskState::Pending:
    case TaskState::Assigned:
      co_return transition(task, std::move(status), controller, TaskState::Accepted, "accepted");
    case TaskState::Accepted:
      co_return transition(task, std::move(status), controller, TaskState::Preparing, "preparing");
    case TaskState::Ready:
      co_return transition(task, std::move(status), controller, TaskState::Starting, "starting");
    default:
      co_return StepOutcome::idle();
  }
}

}  // namespace vorn::agent
