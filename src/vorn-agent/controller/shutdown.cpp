/*
 * Stops a container by signal, waits out its grace period and falls back to SIGKILL, then
 * withdraws its ports and overlay. stop_ keeps the signal sent and its end time between calls, so
 * an interrupted stop can be resumed. An exit that was seen is kept in exit_outcome_, and later
 * calls then go straight to the network part.
 */
#include <algorithm>
#include <csignal>

#include "vorn-agent/controller/controller.hpp"
#include "vorn-base/async/select.hpp"

namespace vorn::agent {

namespace {

constexpr auto kShutdownDefaultGrace = std::chrono::seconds(10);
constexpr auto kShutdownAfterKill = std::chrono::seconds(5);

}  // namespace

// Returns nothing both when the bound passes and, at once, when there is no exit watch to wait on.
boost::asio::awaitable<std::optional<ExitOutcome>> Controller::await_exit(
    Clock::duration bound) const {
  if (!exit_watch_) co_return std::nullopt;
  Deadline deadline(executor_->parts().clock);
  deadline.arm_at(saturating_after(executor_->parts().clock->now(), bound));
  auto winner = co_await select(exit_watch_->branch(), on_deadline(deadline));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::nullopt;
}

// A container the runtime no longer finds counts as signalled; other runtime errors throw.
boost::asio::awaitable<void> Controller::signal(std::int32_t number) {
  std::optional<runtime::RuntimeError> failure;
  try {
    co_await executor_->parts().runtime->kill(task_id_.str(), number);
  } catch (const runtime::RuntimeError& e) {
    failure = e;
  }
  if (!failure) co_return;
  if (failure->is_not_found()) {
    VORN_DEBUG(kControllerTarget)
        .field("error", std::string(failure->what()))
        .message("container already gone; nothing to signal");
    co_return;
  }
  throw ControllerError::wrap(ControllerError::Kind::Runtime, *failure);
}

boost::asio::awaitable<void> Controller::shutdown_inner() {
  co_await stop_prober();
  if (exit_outcome_) {
    VORN_DEBUG(kControllerTarget)
        .message("container already terminated: {}", exit_outcome_->describe());
  } else if (exit_watch_ || pid_) {
    const auto& grace_period = task_.spec.container.stop_grace_period;
    const Clock::duration grace =
        grace_period
            ? std::chrono::duration_cast<Clock::duration>(grace_period->to_chrono_saturated())
            : Clock::duration(kShutdownDefaultGrace);
    const Clock& clock = *executor_->parts().clock;
    const int wanted = stop_signal();
    // A stop cut short by a command (a kill, a removal) goes on where it was when it runs again:
    // its signal is not sent again and its grace does not begin anew. Another signal (a kill's
    // KILL) is sent at once; after KILL nothing else is.
    if (!stop_ || (stop_->signal != wanted && stop_->signal != SIGKILL)) {
      co_await signal(wanted);
      // Set only after the signal went out: if sending throws, stop_ is unchanged and the next
      // call sends it again.
      stop_ = StopUnderWay{
          wanted, saturating_after(clock.now(), wanted == SIGKILL ? kShutdownAfterKill : grace)};
    }
    // A stop resumed late has no time left: with 10 s of grace and 12 s gone, -2 s becomes 0 and
    // SIGKILL follows unless the exit is already there.
    auto outcome = co_await await_exit(std::max(stop_->ends - clock.now(), Clock::duration(0)));
    if (!outcome && stop_->signal != SIGKILL) {
      VORN_WARN(kControllerTarget)
          .field("grace_secs", std::chrono::duration_cast<std::chrono::seconds>(grace).count())
          .message("stop grace period expired; sending SIGKILL");
      co_await signal(SIGKILL);
      // Recorded so that a call resumed from here waits out the rest of these 5 s and sends no
      // further signal.
      stop_ = StopUnderWay{SIGKILL, saturating_after(clock.now(), kShutdownAfterKill)};
      outcome = co_await await_exit(kShutdownAfterKill);
    }
    // Not an error: the ports and the overlay are still released below.
    if (!outcome) {
      VORN_WARN(kControllerTarget)
          .message("container did not die after SIGKILL; jail_remove at delete will reap it");
    }
    if (outcome) {
      VORN_INFO(kControllerTarget).message("shutdown complete: {}", outcome->describe());
      exit_outcome_ = std::move(outcome);
    }
  }
  try {
    co_await executor_->parts().network->unpublish_ports(task_id_.str());
  } catch (const NetError& e) {
    throw ControllerError::wrap(ControllerError::Kind::Net, e);
  }
  // Cleared only after the unpublish succeeded; a failure throws above and leaves the list and the
  // overlay untouched.
  published_.clear();
  co_await detach_overlay();
}

// Failures are logged and not thrown, so callers can go on with their remaining work.
boost::asio::awaitable<void> Controller::detach_overlay() {
  auto overlay = executor_->parts().overlay.lock();
  if (!overlay) co_return;
  try {
    co_await overlay->detach(task_id_.str());
  } catch (const std::exception& e) {
    VORN_WARN(kControllerTarget)
        .field("task_id", task_id_.str())
        .field("error", std::string(e.what()))
        .message("detaching the overlay failed");
  }
}

}  // namespace vorn::agent
