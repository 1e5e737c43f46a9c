#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorn-agent/controller.hpp"

namespace vorn::agent {

boost::asio::awaitable<ExitOutcome> Controller::wait_inner() {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await reapply_limits_if_resized();
  co_await ensure_prober();
  if (!exit_watch_) throw ControllerError::no_exit_watch(task_id_.str());
  ExitOutcome outcome;
  if (prober_ && !health_reported_only()) {
    auto raced = co_await (prober_->wait_until_unhealthy() || exit_watch_->wait());
    if (raced.index() == 0) {
      if (std::get<0>(raced)) {
        // Named: g++ 12 destroys the awaited temporary of a throw expression before the throw.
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
  exit_outcome_ = outcome;
  co_await detach_overlay();
  co_return outcome;
}

}  // namespace vorn::agent
