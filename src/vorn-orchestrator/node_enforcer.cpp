/*
 * Reports a misplaced task by ruling out the exempt cases first and matching the constraints last.
 */
#include "vorn-orchestrator/node_enforcer.hpp"

#include "vorn-orchestrator/dirty.hpp"

namespace vorn::orchestrator {

// The caller passes the node that task.node_id names; the ids are not compared here.
bool constraints_unmet(const core::TaskSpec& spec, const core::Task& task, const core::Node& node) {
  if (!task.node_id) return false;
  if (task.desired_state != core::DesiredState::Ready &&
      task.desired_state != core::DesiredState::Running) {
    return false;
  }
  if (core::is_terminal(task.status.state)) return false;
  if (node.spec.availability != core::Availability::Active) return false;
  return !node_satisfies(spec.placement.constraints, &node);
}

}  // namespace vorn::orchestrator
