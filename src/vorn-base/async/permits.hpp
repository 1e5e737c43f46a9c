// Permits: a counting semaphore for coroutines. A caller takes a permit at once when one is free
// (try_acquire, never waits: a bounded pool of work answers "busy" instead of queueing) or waits
// for the next one given back (acquire).
//
//   auto permit = permits.try_acquire();
//   if (!permit) return answer_busy();
//   spawn(work(std::move(*permit)));  // given back when the work drops it
//
//   Permits::Permit held = co_await permits.acquire();  // waits its turn
//
// - Fair: waiters are served in the order they started waiting; a permit given back goes straight
//   to the first waiter still waiting, so a caller arriving later cannot overtake the queue
//   (try_acquire fails while anyone waits).
// - Cancellation-safe: a waiter whose wait is cancelled (operation_aborted) never holds a permit
//   and never blocks the queue; a waiter already handed one when its cancellation arrives resumes
//   holding it. Either way no permit is lost or doubled.
// - Any thread may take and give back permits; a permit keeps the pool's state alive, so it may
//   outlive the Permits object.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace vorn {

namespace detail {
struct PermitsState;
}

class Permits {
 public:
  // One permit taken from a pool; given back when destroyed or reset. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }

    void reset() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<detail::PermitsState> state) noexcept
        : state_(std::move(state)) {}
    std::shared_ptr<detail::PermitsState> state_;
  };

  explicit Permits(std::size_t count);
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;
  ~Permits();

  // A permit when one is free and nobody waits for one; none otherwise. Never waits.
  std::optional<Permit> try_acquire();

  // Waits for a permit. A cancelled wait throws boost::system::system_error(operation_aborted)
  // and holds nothing.
  boost::asio::awaitable<Permit> acquire();

  // The number of free permits now (a snapshot) and the pool's size.
  std::size_t available() const;
  std::size_t capacity() const noexcept;

 private:
  std::shared_ptr<detail::PermitsState> state_;
};

}  // namespace vorn
