/*
 * Applies the task's memory and CPU limits to its container through rctl and keeps a note when
 * they were skipped.
 */
#include "vorn-agent/controller/controller.hpp"

namespace vorn::agent {

boost::asio::awaitable<void> Controller::apply_limits() {
  const auto limits = task_.spec.resources.limits.value_or(core::Resources{});
  LimitsOutcome outcome;
  try {
    outcome = co_await executor_->parts().rctl->apply_limits(task_id_.str(), limits.memory_bytes,
                                                             limits.nano_cpus);
  } catch (const RctlError& e) {
    throw ControllerError::wrap(ControllerError::Kind::Rctl, e);
  }
  // Skipped limits are not an error: the reason is kept and the step succeeds.
  if (auto* skipped = std::get_if<LimitsSkipped>(&outcome)) limits_note_ = skipped->reason;
}

}  // namespace vorn::agent
