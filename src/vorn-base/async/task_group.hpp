// TaskGroup and JoinHandle: spawning coroutines and awaiting their end.
//
// Every task runs on its own strand of the group's executor. A task that ends by throwing is
// reported as having thrown (with its exception as the cause); a task that was aborted and ended by
// the abort, or that the run time dropped before it finished, as cancelled. Outcomes are values:
// tl::expected<T, JoinError>.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/wait_list.hpp"
#include "vorn-base/error.hpp"

namespace vorn {

// How a task failed: "task threw: <what it threw>" or "task was cancelled".
class JoinError : public Error {
 public:
  enum class Kind { threw, cancelled };

  static JoinError threw(std::exception_ptr cause);
  static JoinError cancelled();

  Kind kind() const noexcept { return kind_; }
  bool is_throw() const noexcept { return kind_ == Kind::threw; }
  bool is_cancelled() const noexcept { return kind_ == Kind::cancelled; }

 private:
  JoinError(Kind kind, std::string message, std::exception_ptr cause)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

namespace detail {

// The state of one task shared by its completion handler, its JoinHandle and its group.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  explicit TaskStateBase(boost::asio::any_io_executor executor)
      : strand_(boost::asio::make_strand(std::move(executor))) {}
  virtual ~TaskStateBase() = default;

  // The strand the task runs on (valid until the task finished).
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return *strand_; }
  boost::asio::cancellation_slot slot() { return signal_->slot(); }

  // Asks the task to stop: emits a terminal cancellation into whatever it awaits (on its strand).
  void abort();
  bool abort_requested() const noexcept { return abort_.load(std::memory_order_acquire); }

  bool finished() const;
  // The outcome without the value (valid once finished).
  tl::expected<void, JoinError> status() const;
  // Completes when the task has finished.
  boost::asio::awaitable<void> wait_finished();

  // Records the end of the task: `error` is the escaped exception or null.
  void finish(std::exception_ptr error);
  // Records that the run time dropped the task before it finished.
  void finish_dropped();

 protected:
  mutable std::mutex mutex_;

 private:
  void finish_with(std::optional<JoinError> error);

  // Both are released when the task ends: an executor must not outlive its io_context (the
  // signal's handler holds one too), and a JoinHandle may.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::unique_ptr<boost::asio::cancellation_signal> signal_ =
      std::make_unique<boost::asio::cancellation_signal>();
  std::atomic<bool> abort_{false};
  bool finished_ = false;
  std::optional<JoinError> error_;
  WaitList waiters_;
};

template <typename T>
class TaskState : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  void set_value(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
  }
  std::optional<T> take_value() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::optional<T> value_;
};

template <>
class TaskState<void> : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
};

// The completion handler of a spawned task; when destroyed without being called (the run time
// went away), it records the task as cancelled.
template <typename T>
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&& other) noexcept = default;
  TaskCompletion(const TaskCompletion&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish_dropped();
  }

  template <typename... V>
  void operator()(std::exception_ptr error, V&&... value) {
    auto state = std::exchange(state_, nullptr);
    if constexpr (sizeof...(V) > 0) {
      if (!error) state->set_value(std::forward<V>(value)...);
    }
    state->finish(error);
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

template <typename T>
boost::asio::awaitable<tl::expected<T, JoinError>> join_task(std::shared_ptr<TaskState<T>> s) {
  co_await s->wait_finished();
  auto st = s->status();
  if (!st) co_return tl::unexpected(std::move(st.error()));
  if constexpr (std::is_void_v<T>) {
    co_return tl::expected<void, JoinError>();
  } else {
    auto v = s->take_value();
    if (!v) co_return tl::unexpected(JoinError::cancelled());  // value already taken
    co_return std::move(*v);
  }
}

template <typename T>
std::shared_ptr<TaskState<T>> spawn_task(const boost::asio::any_io_executor& executor,
                                         boost::asio::awaitable<T> task) {
  auto state = std::make_shared<TaskState<T>>(executor);
  boost::asio::co_spawn(
      state->strand(), std::move(task),
      boost::asio::bind_cancellation_slot(state->slot(), TaskCompletion<T>(state)));
  return state;
}

}  // namespace detail

// The handle of one spawned task. Dropping it does not stop the task.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task's end. The value can be taken once; a second join of a value-returning
  // task reports it as cancelled.
  boost::asio::awaitable<tl::expected<T, JoinError>> join() const {
    return detail::join_task<T>(state_);
  }
  // Stops the task: its current and later awaited operations end with operation_aborted.
  void abort() const { state_->abort(); }
  bool is_finished() const { return state_->finished(); }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns `task` on its own strand of `executor`, outside any group.
template <typename T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return JoinHandle<T>(detail::spawn_task<T>(executor, std::move(task)));
}

// A set of tasks that end together. The group owns a cancellation token (a child of the given
// parent) that its tasks watch to stop cooperatively; shutdown() cancels it and joins every task
// in spawn order. Destroying the group cancels the token and aborts every task still running
// (their awaited operations end with operation_aborted); the run time finishes them and frees
// their frames, without blocking the destroying thread.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor,
                     const CancellationToken& parent = CancellationToken());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The group's token: give it to tasks so they can stop cleanly.
  const CancellationToken& token() const noexcept { return token_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  template <typename T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    auto state = detail::spawn_task<T>(executor_, std::move(task));
    add(state);
    return JoinHandle<T>(std::move(state));
  }

  // The tasks not yet joined (finished successful tasks are forgotten as new ones are spawned).
  std::size_t size() const;

  // Waits for every task, in spawn order, and returns their outcomes in that order.
  boost::asio::awaitable<std::vector<tl::expected<void, JoinError>>> join_all();
  // Cancels the group's token, then join_all().
  boost::asio::awaitable<std::vector<tl::expected<void, JoinError>>> shutdown();
  // Cancels the token and aborts every task (without waiting).
  void abort_all();

 private:
  void add(std::shared_ptr<detail::TaskStateBase> state);
  std::vector<std::shared_ptr<detail::TaskStateBase>> take_tasks();

  boost::asio::any_io_executor executor_;
  CancellationToken token_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<detail::TaskStateBase>> tasks_;
};

namespace detail {

template <typename T>
boost::asio::awaitable<T> unless_stopped(CancellationToken token, boost::asio::awaitable<T> task) {
  if (token.is_cancelled()) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return co_await std::move(task);
}

}  // namespace detail

// Spawns `task` into `group` as a task that stops with the group: once the group's token is
// cancelled (abort_all() cancels it first) the task is aborted and does not start, so a task
// spawned while abort_all() runs does not outlive the join_all() that follows.
template <typename T>
JoinHandle<T> spawn_until_stopped(TaskGroup& group, boost::asio::awaitable<T> task) {
  JoinHandle<T> handle = group.spawn(detail::unless_stopped(group.token(), std::move(task)));
  if (group.token().is_cancelled()) handle.abort();
  return handle;
}

}  // namespace vorn
