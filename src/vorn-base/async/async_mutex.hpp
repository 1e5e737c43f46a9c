// AsyncMutex: a mutual-exclusion lock for coroutines. Its guard may be held across co_await.
//
//   AsyncMutex::Guard guard = co_await mutex.lock();
//   ... co_await file work ...
//   // released when the guard goes
//
// - Fair: waiters get the lock in the order they started waiting; an unlock hands it straight to
//   the first waiter still waiting, so a task that arrives later cannot overtake the queue
//   (try_lock fails while anyone holds it or is handed it).
// - Cancellation-safe: a waiter whose wait is cancelled (operation_aborted) never holds the lock
//   and never blocks the queue; a waiter that was already handed the lock when its cancellation
//   arrives resumes normally, holding it. Either way the lock is neither lost nor doubled.
// - Any thread may lock and unlock; a guard keeps the lock's state alive, so it may outlive the
//   AsyncMutex object itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "vorn-base/async/permits.hpp"

namespace vorn {

class AsyncMutex {
 public:
  // Ownership of the lock; releases it when destroyed or reset. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() = default;

    // Releases the lock now (nothing when the guard holds none).
    void reset() noexcept { permit_.reset(); }
    explicit operator bool() const noexcept { return static_cast<bool>(permit_); }

   private:
    friend class AsyncMutex;
    explicit Guard(Permits::Permit permit) noexcept : permit_(std::move(permit)) {}
    Permits::Permit permit_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the lock. A cancelled wait throws boost::system::system_error(operation_aborted)
  // and holds nothing.
  boost::asio::awaitable<Guard> lock();

  // The lock when it is free and nobody waits for it; none otherwise. Never waits.
  std::optional<Guard> try_lock();

  // Whether someone holds the lock now (a snapshot, for diagnostics and counts).
  bool is_locked() const;

 private:
  // The lock is a pool of one permit.
  Permits permit_{1};
};

}  // namespace vorn
