#include "vorn-base/async/permits.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "vorn-base/async/wait_list.hpp"

namespace vorn {

namespace detail {

struct PermitsState {
  explicit PermitsState(std::size_t count) : capacity(count), free(count) {}

  const std::size_t capacity;
  std::mutex mutex;
  // Free permits. While anyone waits none is free: a permit given back goes to a waiter.
  std::size_t free;
  // Waiters in arrival order. A cancelled waiter stays until a give-back reaches it and skips it
  // (its node no longer completes), so cancelling costs nothing under the lock.
  std::deque<std::shared_ptr<WaitNode>> waiters;

  void give_back() noexcept {
    std::lock_guard lock(mutex);
    while (!waiters.empty()) {
      std::shared_ptr<WaitNode> next = std::move(waiters.front());
      waiters.pop_front();
      // Completing succeeds only for a waiter that is still waiting; the permit then passes to
      // it without ever being free, which keeps the order and stops try_acquire overtaking.
      if (next->complete(boost::system::error_code())) return;
    }
    ++free;
  }
};

}  // namespace detail

namespace {

// Completes at once when a permit was free, otherwise when a give-back hands one over.
template <typename Token>
auto async_take(const std::shared_ptr<detail::PermitsState>& state, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [state](auto handler) {
        // The initiation object lives in the waiter's frame, which a completion on another thread
        // may end before this returns: what is used after handing the node over is held here.
        const std::shared_ptr<detail::PermitsState> held = state;
        auto node = detail::make_wait_node(std::move(handler));
        bool now = false;
        {
          std::lock_guard lock(held->mutex);
          if (held->free > 0) {
            --held->free;
            now = true;
          } else {
            held->waiters.push_back(node);
          }
        }
        if (now && !node->complete(boost::system::error_code())) {
          // Cancelled between initiation and completion: give the permit straight back.
          held->give_back();
        }
      },
      token);
}

}  // namespace

Permits::Permit& Permits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void Permits::Permit::reset() noexcept {
  if (auto state = std::exchange(state_, nullptr)) state->give_back();
}

Permits::Permits(std::size_t count) : state_(std::make_shared<detail::PermitsState>(count)) {}

Permits::~Permits() = default;

std::optional<Permits::Permit> Permits::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->free == 0) return std::nullopt;
  --state_->free;
  return Permit(state_);
}

boost::asio::awaitable<Permits::Permit> Permits::acquire() {
  auto state = state_;
  // A completion with operation_aborted means this waiter got no permit: the give-back that
  // reaches its node skips it. use_awaitable turns that code into an exception.
  co_await async_take(state, boost::asio::use_awaitable);
  co_return Permit(std::move(state));
}

std::size_t Permits::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

std::size_t Permits::capacity() const noexcept { return state_->capacity; }

}  // namespace vorn
