/*
 * Maps between state numbers, task states and desired states, and decides which moves are legal;
 * the comparisons rest on the enumerators' numeric codes.
 */
#include "vorn-core/task_state.hpp"

namespace vorn::core {

std::optional<TaskState> task_state_from_code(std::uint16_t c) {
  // The name table doubles as the list of valid codes, so a state missing from it would not be
  // found here.
  for (const auto& e : rec::enum_table_of<TaskState>().entries) {
    if (code(e.value) == c) return e.value;
  }
  return std::nullopt;
}

bool is_terminal(TaskState s) {
  // A range test would not do: Remove (800) lies between Rejected (768) and Orphaned (832) but is
  // not terminal.
  switch (s) {
    case TaskState::Complete:
    case TaskState::Shutdown:
    case TaskState::Failed:
    case TaskState::Rejected:
    case TaskState::Orphaned:
      return true;
    default:
      return false;
  }
}

tl::expected<void, InvalidTransition> check_transition(TaskState from, TaskState to) {
  if (code(to) < code(from)) return tl::unexpected(InvalidTransition(from, to));
  return {};
}

TaskState as_task_state(DesiredState s) {
  switch (s) {
    case DesiredState::Ready:
      return TaskState::Ready;
    case DesiredState::Running:
      return TaskState::Running;
    case DesiredState::Complete:
      return TaskState::Complete;
    case DesiredState::Shutdown:
      return TaskState::Shutdown;
    case DesiredState::Remove:
      return TaskState::Remove;
  }
  // Reached for a value outside the enumerators.
  return TaskState::Remove;
}

}  // namespace vorn::core

VORN_CBOR_INSTANTIATE(vorn::core::ContainerStatus);
VORN_CBOR_INSTANTIATE(vorn::core::TaskStatus);
