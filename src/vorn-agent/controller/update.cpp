#include "vorn-agent/controller/controller.hpp"

namespace vorn::agent {

namespace {

std::string resize_resources_text(const std::optional<core::Resources>& resources) {
  if (!resources) return "none";
  return fmt::format("nano_cpus={} memory_bytes={}", resources->nano_cpus, resources->memory_bytes);
}

}  // namespace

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
  expand_templates();
}

namespace {

// One resize's tool runs, with how they ended.
struct ResizeRun {
  std::optional<LimitsOutcome> outcome;
  std::optional<ControllerError> error;
};

// The usage check, the removal of the jail's rules and the new rules. Runs detached from the
// step that asked for it: cancelling the step must not end this early, since the tool it is
// running goes on regardless and would change the jail's rules after a later resize.
boost::asio::awaitable<void> run_resize(std::shared_ptr<const Executor> executor, std::string jail,
                                        core::Resources limits, std::shared_ptr<ResizeRun> run) {
  const Rctl& rctl = *executor->parts().rctl;
  try {
    if (limits.memory_bytes > 0) {
      const std::optional<JailUsage> usage = co_await rctl.usage(jail);
      if (usage && usage->memoryuse > limits.memory_bytes) {
        VORN_WARN(kControllerTarget)
            .field("memory_bytes", limits.memory_bytes)
            .field("memoryuse", usage->memoryuse)
            .message(
                "hot resize shrinks memory below current usage: the sigkill rule is armed "
                "under the watermark and the kernel may kill the jail at any time");
      }
    }
    co_await rctl.remove_limits(jail);
    run->outcome = co_await rctl.apply_limits(jail, limits.memory_bytes, limits.nano_cpus);
  } catch (const RctlError& e) {
    run->error = ControllerError::wrap(ControllerError::Kind::Rctl, e);
  }
}

}  // namespace

Controller::~Controller() {
  if (resize_run_) resize_run_->abort();
}

boost::asio::awaitable<void> Controller::reapply_limits_if_resized() {
  if (!resize_pending_) co_return;
  // A resize whose step was cut may still be running its tools: the jail's rules are changed by
  // one resize at a time, so this one starts after the earlier one has ended.
  if (resize_run_) (void)co_await resize_run_->join();
  const auto limits = task_.spec.resources.limits.value_or(core::Resources{});
  auto run = std::make_shared<ResizeRun>();
  resize_run_ =
      vorn::spawn(executor_->parts().io, run_resize(executor_, task_id_.str(), limits, run));
  (void)co_await resize_run_->join();
  resize_pending_ = false;
  if (run->error) throw *run->error;
  if (run->outcome) {
    if (auto* skipped = std::get_if<LimitsSkipped>(&*run->outcome)) limits_note_ = skipped->reason;
  }
  VORN_INFO(kControllerTarget)
      .field("task_id", task_id_.str())
      .field("limits", resize_resources_text(task_.spec.resources.limits))
      .message("hot resize applied to the live jail");
}

}  // namespace vorn::agent
