#include "vorn-base/async/notify.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "vorn-base/async/wait_list.hpp"

namespace vorn {

namespace detail {

struct NotifyState {
  std::mutex mutex;
  bool permit = false;
  WaitList waiters;
};

}  // namespace detail

namespace {

boost::asio::awaitable<void> wait_permit(std::shared_ptr<detail::NotifyState> state) {
  auto* s = state.get();
  co_await detail::async_wait_on(
      s->mutex, s->waiters, [s] { return s->permit; }, boost::asio::use_awaitable);
}

}  // namespace

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() = default;

void Notify::notify_one() {
  std::vector<std::shared_ptr<detail::WaitNode>> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->permit = true;
    // Every waiter looks again; one takes the permit and the others wait on. Waking them all
    // means a waiter that was cancelled meanwhile cannot swallow the wake-up.
    wake = state_->waiters.take_all();
  }
  detail::wake_all(wake);
}

bool Notify::try_take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

boost::asio::awaitable<void> Notify::ready() const { return wait_permit(state_); }

boost::asio::awaitable<void> Notify::notified() {
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (std::exchange(state->permit, false)) co_return;
    }
    co_await wait_permit(state);
  }
}

}  // namespace vorn
