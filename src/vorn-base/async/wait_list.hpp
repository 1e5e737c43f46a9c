// The waiting machinery under vorn's channels, tokens and clocks: a completion handler that fires
// at most once (whichever comes first: a wake-up, a cancellation, an abandonment), and a list of
// such waiters kept by a primitive under its own mutex.
//
// Waits are condition-variable style: a waiter is woken when the state it waits on may have
// changed and then looks again. A wait never takes anything out of the primitive, so a cancelled
// wait loses nothing.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::detail {

namespace asio = boost::asio;

// Something suspended on a toolkit primitive that the run time can drop.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  virtual void drop() = 0;
};

// The waits of one execution context, shared by its registry and every wait it tracks.
struct WaitRegistryCore {
  std::mutex mutex;
  bool shut_down = false;
  std::uint64_t next_key = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<PendingWait>> waits;
};

// Keeps track of the waits of one execution context, so that when the context shuts down the
// suspended coroutines are destroyed, as Asio does for its own pending operations. Without it a
// coroutine whose frame owns the very channel it waits on would never be freed.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  const std::shared_ptr<WaitRegistryCore>& table() const noexcept { return table_; }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<PendingWait>> waits;
    {
      std::lock_guard lock(table_->mutex);
      table_->shut_down = true;
      waits.reserve(table_->waits.size());
      for (auto& [key, wait] : table_->waits) waits.push_back(wait);
      table_->waits.clear();
    }
    for (auto& w : waits) {
      if (auto wait = w.lock()) wait->drop();
    }
  }

  std::shared_ptr<WaitRegistryCore> table_ = std::make_shared<WaitRegistryCore>();
};

// A completion handler that runs at most once. `complete` may be called from any thread; the
// handler itself always runs through its own executor (never inline), so no caller lock is held
// while it runs. Once completed or dropped it holds neither the handler nor its executor.
template <typename... Args>
class OnceHandler final : public PendingWait,
                          public std::enable_shared_from_this<OnceHandler<Args...>> {
 public:
  using Handler = asio::any_completion_handler<void(Args...)>;

  // `handler` is the concrete handler; its associated executor is kept beside the type-erased
  // handler so that completions can be posted.
  template <typename H>
  explicit OnceHandler(H&& handler)
      : executor_(asio::get_associated_executor(handler)), handler_(std::forward<H>(handler)) {}

  // Registers with the run time of the handler's executor (call once, after construction).
  void track() {
    auto& context = asio::query(executor_, asio::execution::context);
    auto table = asio::use_service<WaitRegistry>(context).table();
    std::lock_guard lock(table->mutex);
    if (table->shut_down) return;
    key_ = table->next_key++;
    table->waits.emplace(key_, this->weak_from_this());
    table_ = std::move(table);
  }

  bool pending() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }

  // Posts the handler with `args`; false when it already ran (or was dropped).
  bool complete(Args... args) {
    std::unique_lock lock(mutex_);
    if (!handler_) return false;
    // Move construction only: any_completion_handler's move assignment is broken in Boost 1.81
    // (it recurses through its converting constructor).
    Handler handler(std::move(handler_));
    asio::any_io_executor executor(std::move(executor_));
    executor_ = nullptr;
    lock.unlock();
    untrack();
    asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
    return true;
  }

  // Drops the handler without running it (the suspended operation is destroyed with it).
  void drop() override {
    std::unique_lock lock(mutex_);
    Handler handler(std::move(handler_));
    asio::any_io_executor executor(std::move(executor_));
    executor_ = nullptr;
    lock.unlock();
    untrack();
  }

 private:
  void untrack() {
    std::shared_ptr<WaitRegistryCore> table;
    {
      std::lock_guard lock(mutex_);
      table = std::exchange(table_, nullptr);
    }
    if (!table) return;
    std::lock_guard lock(table->mutex);
    table->waits.erase(key_);
  }

  mutable std::mutex mutex_;
  asio::any_io_executor executor_;
  Handler handler_;
  std::shared_ptr<WaitRegistryCore> table_;
  std::uint64_t key_ = 0;
};

using WaitNode = OnceHandler<boost::system::error_code>;

// Makes a wait node from `handler` and hooks the handler's cancellation slot (if any) so that a
// cancellation completes the node with operation_aborted. The slot holds only a weak reference.
template <typename Handler>
std::shared_ptr<WaitNode> make_wait_node(Handler&& handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto node = std::make_shared<WaitNode>(std::forward<Handler>(handler));
  node->track();
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<WaitNode>(node)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto n = weak.lock()) n->complete(asio::error::operation_aborted);
    });
  }
  return node;
}

// The waiters of one primitive. Not synchronised itself: the owner calls it under its mutex and
// completes taken nodes after unlocking.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    for (auto& n : nodes_) n->drop();
  }

  void add(std::shared_ptr<WaitNode> node) {
    // Waits that were cancelled stay in the list until a sweep, so a loop that keeps abandoning
    // waits cannot grow the list past twice what was pending at the last sweep. Sweeping only
    // then keeps an add constant on average: a sweep at every add made re-queueing N waiters
    // after a wake cost N * N checks under the owner's lock.
    if (nodes_.size() >= sweep_at_) {
      std::erase_if(nodes_, [](const std::shared_ptr<WaitNode>& n) { return !n->pending(); });
      sweep_at_ = std::max(kFirstSweep, 2 * nodes_.size());
    }
    nodes_.push_back(std::move(node));
  }

  bool empty() const { return nodes_.empty(); }

  // Waiters still waiting (cancelled ones not yet swept are not counted).
  std::size_t pending_count() const {
    std::size_t n = 0;
    for (const auto& node : nodes_) n += node->pending() ? 1 : 0;
    return n;
  }

  // Entries held, cancelled ones not yet swept included.
  std::size_t held() const { return nodes_.size(); }

  std::vector<std::shared_ptr<WaitNode>> take_all() {
    sweep_at_ = kFirstSweep;
    return std::exchange(nodes_, {});
  }

 private:
  static constexpr std::size_t kFirstSweep = 16;
  std::vector<std::shared_ptr<WaitNode>> nodes_;
  std::size_t sweep_at_ = kFirstSweep;
};

// Wakes every node taken from a WaitList (call without the owner's lock).
inline void wake_all(std::vector<std::shared_ptr<WaitNode>>& nodes) {
  for (auto& n : nodes) n->complete(boost::system::error_code());
  nodes.clear();
}

}  // namespace vorn::detail

namespace vorn {

// Ends one task's waits from outside: `fire` completes the wait the slot holds (and every later
// one at once). A loop that waits on a channel and must also stop when its token is cancelled
// registers `fire` with the token once, instead of racing a second wait at every turn. Any thread.
class WakeSlot {
 public:
  void fire() {
    std::shared_ptr<detail::WaitNode> node;
    {
      std::lock_guard lock(mutex_);
      fired_ = true;
      node = current_.lock();
    }
    if (node) node->complete(boost::system::error_code());
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  // Holds `node` as the current wait; false when the slot fired already.
  bool hold(const std::shared_ptr<detail::WaitNode>& node) {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    current_ = node;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::weak_ptr<detail::WaitNode> current_;
};

}  // namespace vorn

namespace vorn::detail {

// The wait below, also completed (without error: the caller looks again) when `wake` fires; a
// null `wake` is the plain wait.
template <typename Mutex, typename Ready, typename CompletionToken>
auto async_wait_on(Mutex& mutex, WaitList& list, Ready ready, std::shared_ptr<WakeSlot> wake,
                   CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [&mutex, &list, ready = std::move(ready), wake = std::move(wake)](auto handler) mutable {
        auto node = make_wait_node(std::move(handler));
        bool now = wake && !wake->hold(node);
        if (!now) {
          std::unique_lock lock(mutex);
          now = ready();
          if (!now) list.add(node);
        }
        if (now) node->complete(boost::system::error_code());
      },
      token);
}

// Starts a wait on `list`: under `mutex`, when `ready()` already holds the wait completes at once
// (through the handler's executor), otherwise the waiter is queued until the owner wakes the list.
// Completion signature void(error_code); operation_aborted when cancelled through the slot.
// `mutex` and `list` must outlive the initiation (callers hold the owning state by shared_ptr).
template <typename Mutex, typename Ready, typename CompletionToken>
auto async_wait_on(Mutex& mutex, WaitList& list, Ready ready, CompletionToken&& token) {
  return async_wait_on(mutex, list, std::move(ready), std::shared_ptr<WakeSlot>(),
                       std::forward<CompletionToken>(token));
}

}  // namespace vorn::detail
