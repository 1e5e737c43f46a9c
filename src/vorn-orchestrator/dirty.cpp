/*
 * Decides whether a task must be replaced by comparing its own specification, its endpoint ports
 * and its node with what the service asks for now. is_task_dirty first looks for a difference that
 * can be accepted in place, by patching that one part in a copy and comparing the rest, and
 * otherwise falls back to a full comparison. The functions keep no state between calls.
 */
#include "vorn-orchestrator/dirty.hpp"

#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-core/constraint.hpp"

namespace vorn::orchestrator {

namespace {

// Needs both the wanted and the reported state, and relies on the numeric codes of the task states
// following their order.
bool is_live(const core::Task& task) {
  const bool wanted = task.desired_state == core::DesiredState::Ready ||
                      task.desired_state == core::DesiredState::Running;
  const auto state = core::code(task.status.state);
  return wanted && state >= core::code(core::TaskState::Ready) &&
         state <= core::code(core::TaskState::Running);
}

// Returns a reference into `service`, valid as long as it is; the static empty list serves
// services without an endpoint.
const std::vector<core::PortConfig>& declared_ports(const core::Service& service) {
  static const std::vector<core::PortConfig> kNone;
  return service.spec.endpoint ? service.spec.endpoint->ports : kNone;
}

bool endpoint_ports_agree(const core::Service& service, const core::Task& task) {
  if (!task.endpoint) return declared_ports(service).empty();
  return task.endpoint->spec.ports == declared_ports(service);
}

// Whether the task's node can take `resources` in place: limits need its resource accounting,
// without which they would be taken and not enforced. Without a node there is nothing to resize.
bool node_enforces(const core::ResourceRequirements& resources, const core::Node* node) {
  // A limit of zero or less counts as not set. A node without a description counts as unable to
  // enforce limits.
  const auto& limits = resources.limits;
  if (!node || !limits || (limits->nano_cpus <= 0 && limits->memory_bytes <= 0)) return true;
  return node->description && node->description->racct_enabled;
}

}  // namespace

bool specs_match(const core::TaskSpec& spec, const core::Service& service, bool live) {
  const core::TaskSpec& wanted = service.spec.task;
  // Equal pull options need no copy (the common case, and a roll compares every live task).
  if (!live || spec.container.pull_options == wanted.container.pull_options) return spec == wanted;
  core::TaskSpec copy = spec;
  copy.container.pull_options = wanted.container.pull_options;
  return copy == wanted;
}

bool is_task_dirty(const core::Service& service, const core::Task& task, const core::Node* node) {
  if (task.spec_version && *task.spec_version == service.spec_version) return false;
  const bool live = is_live(task);
  const core::TaskSpec& wanted = service.spec.task;
  // Each shortcut forgives one part only: if placement and resources both changed, either copy
  // still differs in the other part and the task is dirty.
  if (task.spec.placement != wanted.placement) {
    core::TaskSpec copy = task.spec;
    copy.placement = wanted.placement;
    if (specs_match(copy, service, live) && node_satisfies(wanted.placement.constraints, node) &&
        endpoint_ports_agree(service, task)) {
      return false;
    }
  }
  if (task.spec.resources != wanted.resources && node_enforces(wanted.resources, node)) {
    core::TaskSpec copy = task.spec;
    copy.resources = wanted.resources;
    if (specs_match(copy, service, live) && endpoint_ports_agree(service, task)) return false;
  }
  if (!specs_match(task.spec, service, live)) return true;
  return !endpoint_ports_agree(service, task);
}

bool node_satisfies(std::span<const std::string> constraints, const core::Node* node) {
  if (constraints.empty()) return true;
  // A task with no node and newly changed, non-empty constraints therefore gets no placement
  // shortcut and is replaced.
  if (!node) return false;
  auto parsed = core::Constraints::parse_all(constraints);
  if (!parsed) {
    VORN_WARN(kDirtyTarget)
        .field("node_id", node->id.str())
        .field("error", parsed.error().message())
        .message("unparseable placement constraint treated as satisfied");
    return true;
  }
  return parsed->matches(*node);
}

}  // namespace vorn::orchestrator
