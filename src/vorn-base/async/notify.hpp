// Notify: wakes one waiting task; a notification given while nobody waits is stored as a single
// permit, so the next wait completes at once. Several notifications without a wait in between
// still store one permit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace vorn {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  // Stores the permit (if not stored yet) and wakes a waiter to take it. Any thread.
  void notify_one();

  // Waits for the permit and takes it.
  boost::asio::awaitable<void> notified();

  // Takes the permit when it is stored; false otherwise.
  bool try_take();

  // Completes when the permit is stored; takes nothing (safe to abandon).
  boost::asio::awaitable<void> ready() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace vorn
