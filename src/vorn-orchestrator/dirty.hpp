// Whether an existing task is out of date with its service, and whether a node satisfies a list
// of placement constraints. Pure: only node_satisfies logs.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vorn-core/node.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kDirtyTarget = "vorn_orchestrator::dirty";

// Whether `spec` equals the service's task specification; for a live task a difference in the
// container's pull options alone does not count.
bool specs_match(const core::TaskSpec& spec, const core::Service& service, bool live);

// True when the task must be replaced to follow its service. A new specification version alone,
// a placement change the task's node still satisfies, and a resources change alone do not count,
// unless the change brings limits the task's node cannot enforce (its resource accounting is
// off): the replacement then waits for a node that can. `node` is the task's node when it exists.
bool is_task_dirty(const core::Service& service, const core::Task& task, const core::Node* node);

// Every constraint holds on the node (an empty list holds everywhere, also without a node). A list
// with an unparseable text counts as satisfied, with a warning.
bool node_satisfies(std::span<const std::string> constraints, const core::Node* node);

}  // namespace vorn::orchestrator
