#include "vorn-base/async/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>

#include "vorn-base/async/wait_list.hpp"

namespace vorn {

namespace detail {

struct AsyncMutexState {
  std::mutex mutex;
  bool locked = false;
  // Waiters in arrival order. A cancelled waiter stays until an unlock reaches it and skips it
  // (its node no longer completes), so cancelling costs nothing under the lock.
  std::deque<std::shared_ptr<WaitNode>> waiters;

  void unlock() noexcept {
    std::lock_guard lock(mutex);
    while (!waiters.empty()) {
      std::shared_ptr<WaitNode> next = std::move(waiters.front());
      waiters.pop_front();
      // Completing succeeds only for a waiter that is still waiting; the lock then passes to it
      // without ever being free, which keeps the order and stops try_lock from overtaking.
      if (next->complete(boost::system::error_code())) return;
    }
    locked = false;
  }
};

}  // namespace detail

namespace {

// Completes at once when the lock was free, otherwise when an unlock hands it over.
template <typename Token>
auto async_acquire(const std::shared_ptr<detail::AsyncMutexState>& state, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [state](auto handler) {
        // The initiation object lives in the waiter's frame, which a completion on another thread
        // may end before this returns: what is used after handing the node over is held here.
        const std::shared_ptr<detail::AsyncMutexState> held = state;
        auto node = detail::make_wait_node(std::move(handler));
        bool now = false;
        {
          std::lock_guard lock(held->mutex);
          if (!held->locked) {
            held->locked = true;
            now = true;
          } else {
            held->waiters.push_back(node);
          }
        }
        if (now && !node->complete(boost::system::error_code())) {
          // Cancelled between initiation and completion: give the lock straight back.
          held->unlock();
        }
      },
      token);
}

}  // namespace

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::reset() noexcept {
  if (auto state = std::exchange(state_, nullptr)) state->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  // A completion with operation_aborted means this waiter never got the lock: the unlock that
  // reaches its node skips it. use_awaitable turns that code into an exception.
  co_await async_acquire(state, boost::asio::use_awaitable);
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

}  // namespace vorn
