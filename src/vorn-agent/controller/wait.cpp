#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorn-agent/controller/controller.hpp"
#include "vorn-base/async/runtime.hpp"

namespace vorn::agent {

const std::shared_ptr<LogTimeIndex>& Controller::log_time_index() {
  if (!log_index_) {
    log_index_ = std::make_shared<LogTimeIndex>();
    log_index_->dir = executor_->log_dir(task_id_);
    log_index_->clock = executor_->parts().clock;
  }
  return log_index_;
}

boost::asio::awaitable<void> Controller::watch_logs() {
  if (log_watching_) co_return;
  log_watching_ = co_await executor_->log_watcher().watch(log_time_index());
}

boost::asio::awaitable<ExitOutcome> Controller::wait_inner() {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await reapply_limits_if_resized();
  co_await ensure_prober();
  if (!exit_watch_) throw ControllerError::no_exit_watch(task_id_.str());
  // While the container runs, the node's log watch marks each write to its log files, so the
  // time index stays close to when each line was written; the wait itself sleeps until the exit
  // (or, beside it, an acting health check's condemnation).
  co_await watch_logs();
  ExitOutcome outcome;
  if (prober_ && !health_reported_only()) {
    auto raced = co_await (prober_->wait_until_unhealthy() || exit_watch_->wait());
    if (raced.index() == 0) {
      if (std::get<0>(raced)) {
        // Named before the throw (docs/conventions.md).
        ControllerError unhealthy = co_await fail_unhealthy();
        throw unhealthy;
      }
      co_await stop_prober();
      throw ControllerError::prober_stopped(task_id_.str());
    }
    outcome = std::move(std::get<1>(raced));
  } else {
    outcome = co_await exit_watch_->wait();
  }
  // The last lines, written just before the end; nothing more is written.
  auto index = [held = log_time_index()] { held->look(); };
  co_await run_blocking(std::move(index), "indexing the log times");
  log_watching_.reset();
  exit_outcome_ = outcome;
  co_await detach_overlay();
  co_return outcome;
}

}  // namespace vorn::agent
