/*
 * Writes the log events of the assignment applier that need more than a fixed set of fields or are
 * shared by its templates. Keeping them here as ordinary functions lets the templates in the
 * header call them for any sink type. They only read their arguments and change no applier state.
 */
#include "vorn-dispatcher/applier.hpp"

namespace vorn::dispatcher::detail {

void log_applying_task(const logging::Span& span, const core::Task& task,
                       const std::optional<core::DesiredState>& from) {
  // Returns before any id or state is turned into text when the event would not be logged.
  if (!logging::enabled(logging::Level::info, kAgentTarget)) return;
  logging::Event event(logging::Level::info, kAgentTarget);
  (void)std::move(event).in(span).field("task_id", task.id.str());
  if (task.service_id) (void)std::move(event).field("service_id", task.service_id->str());
  if (from) (void)std::move(event).field("from", core::to_string(*from));
  (void)std::move(event)
      .field("to", core::to_string(task.desired_state))
      .field("observed", core::to_string(task.status.state));
  std::move(event).message("applying an assigned task");
}

void log_reprogramming_network(const logging::Span& span, const NetworkAssignment& network,
                               const NetworkAssignment& previous) {
  // The counts compare the new assignment with the one recorded before it.
  const EndpointChanges changes = network.endpoint_changes(previous);
  VORN_INFO(kAgentTarget)
      .in(span)
      .field("network_id", network.network.id.str())
      .field("endpoints", network.endpoints.size())
      .field("added", changes.added.size())
      .field("removed", changes.removed.size())
      .field("moved", changes.moved.size())
      .message("re-programming a network: its endpoint table moved");
}

void log_change_without_object(const logging::Span& span, const AssignmentChange& change,
                               std::string_view message) {
  VORN_WARN(kAgentTarget)
      .in(span)
      .field("kind", debug_name(change.kind))
      .field("id", change.id.str())
      .message("{}", message);
}

}  // namespace vorn::dispatcher::detail
