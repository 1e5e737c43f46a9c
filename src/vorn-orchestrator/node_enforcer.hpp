// Whether a task that should run sits on an active node that no longer satisfies its service's
// placement constraints. Paused and drained nodes are never reported: draining has its own
// handling in the restart supervisor.
#pragma once

#include "vorn-core/node.hpp"
#include "vorn-core/task.hpp"

namespace vorn::orchestrator {

bool constraints_unmet(const core::TaskSpec& spec, const core::Task& task, const core::Node& node);

}  // namespace vorn::orchestrator
