// The per-task state machine: one step looks at a task's desired state, its current status and
// its controller, makes the single next move (a bookkeeping state change, or one controller
// operation) and answers the next status. States never move backwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "vorn-agent/worker/task_controller.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-core/task.hpp"

namespace vorn::agent {

inline constexpr std::string_view kStepTarget = "vorn_agent::do_step";

struct StepOutcome {
  enum class Kind { Stepped, Idle, Retry };
  Kind kind = Kind::Idle;
  core::TaskStatus status;  // Stepped and Retry: the status to persist and report

  static StepOutcome stepped(core::TaskStatus status) { return {Kind::Stepped, std::move(status)}; }
  static StepOutcome idle() { return {}; }
  static StepOutcome retry(core::TaskStatus status) { return {Kind::Retry, std::move(status)}; }
};

// The only place a status changes state: refuses a lower state (Idle, with the ERROR), clears
// `err` unless the new state is failed or rejected, appends the limits note, refreshes the
// container and port parts and logs the transition.
StepOutcome transition(const core::Task& task, core::TaskStatus status,
                       const TaskController& controller, core::TaskState next,
                       std::string_view message);

// One step. Abandoning it (cancelling the awaiting coroutine) abandons the controller operation
// in flight; the caller's status is never touched.
boost::asio::awaitable<StepOutcome> do_step(const core::Task& task, const core::TaskStatus& status,
                                            TaskController& controller, const Clock& clock);

}  // namespace vorn::agent
