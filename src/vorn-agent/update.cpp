/*
 * Carries a changed resource specification over to a running container in two steps. update() runs
 * no tool: it stores the new task and raises resize_pending_, which the coroutine
 * reapply_limits_if_resized() acts on when wait_inner() starts. Several updates before that point
 * lead to one application, using the latest task.
 */
#include "vorn-agent/controller.hpp"

namespace vorn::agent {

namespace {

std::string resize_resources_text(const std::optional<core::Resources>& resources) {
  if (!resources) return "None";
  return fmt::format("nano_cpus={} memory_bytes={}", resources->nano_cpus, resources->memory_bytes);
}

}  // namespace

// The comparison must come before the move, as `now` and `next` refer into the two tasks. An
// unchanged specification leaves an already pending resize pending.
void Controller::update(core::Task task) {
  const auto& now = task_.spec.resources;
  const auto& next = task.spec.resources;
  if (now.limits != next.limits || now.reservations != next.reservations) {
    VORN_INFO(kControllerTarget)
        .field("task_id", task_id_.str())
        .field("limits", resize_resources_text(next.limits))
        .field("reservations", resize_resources_text(next.reservations))
        .message("hot resize: rctl limits will be re-applied to the live jail");
    resize_pending_ = true;
  }
  task_ = std::move(task);
}

boost::asio::awaitable<void> Controller::reapply_limits_if_resized() {
  if (!resize_pending_) co_return;
  const auto limits = task_.spec.resources.limits.value_or(core::Resources{});
  const Rctl& rctl = *executor_->parts().rctl;
  try {
    // A memory limit of 0 skips the usage check. The check only warns: with 300 bytes in use and a
    // limit of 200 the resize still goes ahead.
    if (limits.memory_bytes > 0) {
      std::optional<JailUsage> usage;
      try {
        usage = co_await rctl.usage(task_id_.str());
      } catch (const RctlError& e) {
        throw ControllerError::wrap(ControllerError::Kind::Rctl, e);
      }
      if (usage && usage->memoryuse > limits.memory_bytes) {
        VORN_WARN(kControllerTarget)
            .field("memory_bytes", limits.memory_bytes)
            .field("memoryuse", usage->memoryuse)
            .message(
                "hot resize shrinks memory below current usage: the sigkill rule is armed "
                "under the watermark and the kernel may kill the jail at any time");
      }
    }
    try {
      co_await rctl.remove_limits(task_id_.str());
    } catch (const RctlError& e) {
      throw ControllerError::wrap(ControllerError::Kind::Rctl, e);
    }
    co_await apply_limits();
  } catch (const ControllerError&) {
    // A failed resize is not retried by the next wait unless another update raises the flag;
    // exceptions of other types pass by and leave it set.
    resize_pending_ = false;
    throw;
  }
  resize_pending_ = false;
  VORN_INFO(kControllerTarget)
      .field("task_id", task_id_.str())
      .field("limits", resize_resources_text(task_.spec.resources.limits))
      .message("hot resize applied to the live jail");
}

}  // namespace vorn::agent
