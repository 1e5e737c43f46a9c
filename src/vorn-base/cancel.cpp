#include "vorn-base/async/cancel.hpp"

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vorn-base/async/wait_list.hpp"

namespace vorn {

namespace detail {

struct CancelState {
  std::mutex mutex;
  std::condition_variable callback_done;
  std::atomic<bool> cancelled{false};
  WaitList waiters;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // Taken by cancel(), not run yet; and the one it runs now, on which thread.
  std::deque<std::pair<std::uint64_t, std::function<void()>>> pending;
  std::uint64_t running_id = 0;
  std::thread::id running_on;
  // A child's link to its parent, removed when the child goes so that a long-lived parent does
  // not collect dead children.
  std::weak_ptr<CancelState> parent;
  std::uint64_t parent_registration = 0;

  ~CancelState() {
    if (auto p = parent.lock()) p->unregister(parent_registration);
  }

  // Once this returns the callback will not run, and is not running on another thread: its owner
  // may free what it touches. (On the thread that runs it, from inside it, it returns at once.)
  void unregister(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::unique_lock lock(mutex);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->first == id) {
        dropped = std::move(it->second);
        callbacks.erase(it);
        return;
      }
    }
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->first == id) {
        dropped = std::move(it->second);
        pending.erase(it);
        return;
      }
    }
    if (running_id == id && running_on != std::this_thread::get_id()) {
      callback_done.wait(lock, [&] { return running_id != id; });
    }
  }

  // Registers `callback`, or returns 0 when already cancelled (the callback is not run here).
  std::uint64_t try_register(std::function<void()>& callback) {
    std::lock_guard lock(mutex);
    if (cancelled.load(std::memory_order_relaxed)) return 0;
    std::uint64_t id = next_id++;
    callbacks.emplace_back(id, std::move(callback));
    return id;
  }

  void cancel() {
    std::vector<std::shared_ptr<WaitNode>> to_wake;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      pending.assign(std::make_move_iterator(callbacks.begin()),
                     std::make_move_iterator(callbacks.end()));
      callbacks.clear();
      to_wake = waiters.take_all();
      running_on = std::this_thread::get_id();
    }
    // One at a time, each marked as running, so that a registration dropped meanwhile on another
    // thread waits for its callback instead of freeing what the callback is using.
    for (;;) {
      std::function<void()> callback;
      {
        std::lock_guard lock(mutex);
        if (pending.empty()) break;
        running_id = pending.front().first;
        callback = std::move(pending.front().second);
        pending.pop_front();
      }
      callback();
      callback = nullptr;
      {
        std::lock_guard lock(mutex);
        running_id = 0;
      }
      callback_done.notify_all();
    }
    wake_all(to_wake);
  }
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->unregister(id_);
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::CancelState>();
  std::function<void()> link = [weak = std::weak_ptr<detail::CancelState>(child)] {
    if (auto c = weak.lock()) c->cancel();
  };
  std::uint64_t id = state_->try_register(link);
  if (id == 0) {
    child->cancel();
  } else {
    child->parent = state_;
    child->parent_registration = id;
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

namespace {

boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<detail::CancelState> state) {
  auto* s = state.get();
  co_await detail::async_wait_on(
      s->mutex, s->waiters, [s] { return s->cancelled.load(std::memory_order_relaxed); },
      boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  std::uint64_t id = state_->try_register(callback);
  if (id == 0) {
    callback();
    return CancelRegistration();
  }
  return CancelRegistration(state_, id);
}

}  // namespace vorn
