/*
 * Keeps the number of free permits in one atomic that the pool and its permits share, so a permit
 * can outlive its pool. Taking one lowers the count without blocking, and resetting one raises it
 * again.
 */
#include "vorn-base/async/permits.hpp"

#include <atomic>
#include <utility>

namespace vorn {

namespace detail {
struct PermitsState {
  explicit PermitsState(std::size_t count) : capacity(count), free(count) {}
  const std::size_t capacity;
  std::atomic<std::size_t> free;
};
}  // namespace detail

Permits::Permit& Permits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Returns the permit held here first; the exchange then empties the source, so neither permit
    // is given back twice.
    reset();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void Permits::Permit::reset() noexcept {
  if (auto state = std::exchange(state_, nullptr)) {
    state->free.fetch_add(1, std::memory_order_release);
  }
}

Permits::Permits(std::size_t count) : state_(std::make_shared<detail::PermitsState>(count)) {}

std::optional<Permits::Permit> Permits::try_acquire() {
  std::size_t free = state_->free.load(std::memory_order_acquire);
  while (free > 0) {
    // A failed exchange reloads `free`, so zero is checked again and the count cannot wrap below
    // it.
    if (state_->free.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
      return Permit(state_);
    }
  }
  return std::nullopt;
}

std::size_t Permits::available() const noexcept {
  return state_->free.load(std::memory_order_acquire);
}

std::size_t Permits::capacity() const noexcept { return state_->capacity; }

}  // namespace vorn
