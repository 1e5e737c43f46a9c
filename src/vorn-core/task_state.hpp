// Task states, desired states and task status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"

namespace vorn::core {

// The state a task has reached; the codes are fixed numbers that order the states along a task's
// life (a higher code is later).
enum class TaskState : std::uint16_t {
  New = 0,
  Pending = 64,
  Assigned = 192,
  Accepted = 256,
  Preparing = 320,
  Ready = 384,
  Starting = 448,
  Running = 512,
  Complete = 576,
  Shutdown = 640,
  Failed = 704,
  Rejected = 768,
  Remove = 800,
  Orphaned = 832,
};
constexpr auto enum_table(rec::tag<TaskState>) {
  using S = TaskState;
  return rec::enum_names<S>("TaskState", {{S::New, "new", "New"},
                                          {S::Pending, "pending", "Pending"},
                                          {S::Assigned, "assigned", "Assigned"},
                                          {S::Accepted, "accepted", "Accepted"},
                                          {S::Preparing, "preparing", "Preparing"},
                                          {S::Ready, "ready", "Ready"},
                                          {S::Starting, "starting", "Starting"},
                                          {S::Running, "running", "Running"},
                                          {S::Complete, "complete", "Complete"},
                                          {S::Shutdown, "shutdown", "Shutdown"},
                                          {S::Failed, "failed", "Failed"},
                                          {S::Rejected, "rejected", "Rejected"},
                                          {S::Remove, "remove", "Remove"},
                                          {S::Orphaned, "orphaned", "Orphaned"}});
}
constexpr std::string_view to_string(TaskState s) { return rec::enum_name(s); }
constexpr std::uint16_t code(TaskState s) { return static_cast<std::uint16_t>(s); }
// The state of a code, or none for a number that is no state.
std::optional<TaskState> task_state_from_code(std::uint16_t code);
// complete, shutdown, failed, rejected and orphaned.
bool is_terminal(TaskState s);
// A move to a lower code is refused; the same state or a later one is fine.
tl::expected<void, InvalidTransition> check_transition(TaskState from, TaskState to);

// The state the orchestrators want a task to reach; only ever raised.
enum class DesiredState : std::uint8_t {
  Ready = 0,
  Running = 1,
  Complete = 2,
  Shutdown = 3,
  Remove = 4,
};
constexpr auto enum_table(rec::tag<DesiredState>) {
  using S = DesiredState;
  return rec::enum_names<S>("DesiredState", {{S::Ready, "ready", "Ready"},
                                             {S::Running, "running", "Running"},
                                             {S::Complete, "complete", "Complete"},
                                             {S::Shutdown, "shutdown", "Shutdown"},
                                             {S::Remove, "remove", "Remove"}});
}
constexpr std::string_view to_string(DesiredState s) { return rec::enum_name(s); }
constexpr std::uint8_t code(DesiredState s) { return static_cast<std::uint8_t>(s); }
// The task state of the same name (ready 384, running 512, complete 576, shutdown 640,
// remove 800), for comparing a desired state with a task's state.
TaskState as_task_state(DesiredState s);

struct ContainerStatus {
  std::optional<std::string> jail_id;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> exit_code;  // exit status, or 128 plus the signal number
  // When the container's process was started (wall-clock time); absent when not known.
  std::optional<Timestamp> started_at = std::nullopt;
  bool operator==(const ContainerStatus&) const = default;
};
constexpr auto fields(rec::tag<ContainerStatus>) {
  using T = ContainerStatus;
  return rec::record("ContainerStatus", rec::field("jail_id", &T::jail_id),
                     rec::field("pid", &T::pid), rec::field("exit_code", &T::exit_code),
                     rec::field("started_at", &T::started_at));
}

struct TaskStatus {
  Timestamp timestamp;
  TaskState state = TaskState::New;
  std::string message;
  std::optional<std::string> err;
  std::optional<ContainerStatus> container;
  std::vector<PortConfig> port_status;
  std::optional<Id> applied_by;
  std::optional<Timestamp> applied_at;
  bool operator==(const TaskStatus&) const = default;
};
constexpr auto fields(rec::tag<TaskStatus>) {
  using T = TaskStatus;
  return rec::record(
      "TaskStatus", rec::field("timestamp", &T::timestamp), rec::field("state", &T::state),
      rec::field("message", &T::message), rec::field("err", &T::err),
      rec::field("container", &T::container), rec::field("port_status", &T::port_status),
      rec::field("applied_by", &T::applied_by), rec::field("applied_at", &T::applied_at));
}

}  // namespace vorn::core

VORN_CBOR_EXTERN(vorn::core::ContainerStatus);
VORN_CBOR_EXTERN(vorn::core::TaskStatus);
