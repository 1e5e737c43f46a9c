/*
 * Runs the health side of a controller: it starts the prober, stops it, and turns an unhealthy
 * container into a task failure. The prober is built from the task's probe settings and held in
 * prober_, which also tells whether one is running. Failing the task stops the prober first and
 * the container second.
 */
#include "vorn-agent/controller/controller.hpp"

namespace vorn::agent {

boost::asio::awaitable<void> Controller::ensure_prober() {
  if (prober_) co_return;
  auto settings = probe_settings();
  if (!settings) co_return;
  runtime::ProcessSpec process;
  try {
    process = co_await probe_process(task_id_.str(), executor_->bundle_dir(task_id_));
  } catch (const HealthError& e) {
    throw ControllerError::wrap(ControllerError::Kind::Health, e);
  }
  const auto& parts = executor_->parts();
  auto runner = std::make_shared<JailProbeRunner>(parts.runtime, task_id_.str(), std::move(process),
                                                  executor_->health_dir(task_id_), parts.clock);
  // A start time already recorded is kept; the clock is just the fallback, so the prober gets a
  // value either way.
  if (!started_at_) started_at_ = parts.clock->wall_now();
  prober_ = Prober::spawn(parts.io, parts.clock, task_id_.str(), std::move(runner),
                          std::move(*settings), executor_->health(), *started_at_);
}

bool Controller::health_reported_only() const {
  // The label's presence decides; its value is not read.
  return task_.service_annotations.labels.contains("vorn.autostart");
}

boost::asio::awaitable<void> Controller::stop_prober() {
  if (!prober_) co_return;
  co_await Prober::stop(std::move(prober_));
}

boost::asio::awaitable<ControllerError> Controller::fail_unhealthy() {
  const auto entry = health();
  // Without an entry both numbers are 0; with an entry but no results, the exit code alone falls
  // back to 0.
  const std::uint32_t streak = entry ? entry->failing_streak : 0;
  const std::int32_t exit_code =
      entry && !entry->results.empty() ? entry->results.back().exit_code : 0;
  VORN_WARN(kControllerTarget)
      .field("task_id", task_id_.str())
      .field("streak", streak)
      .field("exit_code", exit_code)
      .message(
          "the container is unhealthy; stopping it and failing the task so it can be "
          "replaced");
  co_await stop_prober();
  // A failed shutdown is logged and does not replace the unhealthy error returned below.
  std::optional<std::string> failure;
  try {
    co_await shutdown_inner();
  } catch (const ControllerError& e) {
    failure = e.what();
  }
  if (failure) {
    VORN_WARN(kControllerTarget)
        .field("task_id", task_id_.str())
        .field("error", *failure)
        .message("stopping the unhealthy container failed; reporting the failure anyway");
  }
  co_return ControllerError::unhealthy(task_id_.str(), streak, exit_code);
}

}  // namespace vorn::agent
