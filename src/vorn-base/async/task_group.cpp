/*
 * Records how spawned tasks end, and lets a group stop and join them. A task's completion calls
 * finish() or finish_dropped(); both go through finish_with(), which stores one outcome and wakes
 * the coroutines suspended in wait_finished(). The group shares ownership of its task states,
 * stops them cooperatively through its token or by force through abort(), and takes its own mutex
 * before a task's.
 */
#include "vorn-base/async/task_group.hpp"

#include <fmt/format.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace vorn {

JoinError JoinError::threw(std::exception_ptr cause) {
  std::string text;
  try {
    // An exception_ptr is read by rethrowing it; a null one must not get here.
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  return JoinError(Kind::threw, fmt::format("task threw: {}", text), std::move(cause));
}

JoinError JoinError::cancelled() {
  return JoinError(Kind::cancelled, "task was cancelled", nullptr);
}

namespace detail {

namespace {

bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void TaskStateBase::abort() {
  // Set before the signal is emitted, so that finish() sees the request when the task then throws
  // operation_aborted.
  abort_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  if (finished_ || !strand_) return;
  // Emitted on the task's strand, where the task's end (which releases the signal) also runs.
  boost::asio::post(*strand_, [self = shared_from_this()] {
    boost::asio::cancellation_signal* signal;
    {
      // The task may have ended since the post, which leaves signal_ null.
      std::lock_guard lock(self->mutex_);
      signal = self->signal_.get();
    }
    if (signal) signal->emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskStateBase::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// An unfinished task has no error either and reads as success, so callers check finished() or
// await wait_finished() first.
tl::expected<void, JoinError> TaskStateBase::status() const {
  std::lock_guard lock(mutex_);
  if (error_) return tl::unexpected(*error_);
  return {};
}

boost::asio::awaitable<void> TaskStateBase::wait_finished() {
  auto self = shared_from_this();
  co_await async_wait_on(
      mutex_, waiters_, [this] { return finished_; }, boost::asio::use_awaitable);
}

// A normal return counts as success even after abort(). An operation_aborted that nobody requested
// is reported as thrown, and so is a different exception after an abort.
void TaskStateBase::finish(std::exception_ptr error) {
  if (!error) {
    finish_with(std::nullopt);
  } else if (abort_requested() && is_abort(error)) {
    finish_with(JoinError::cancelled());
  } else {
    finish_with(JoinError::threw(std::move(error)));
  }
}

void TaskStateBase::finish_dropped() { finish_with(JoinError::cancelled()); }

void TaskStateBase::finish_with(std::optional<JoinError> error) {
  std::vector<std::shared_ptr<WaitNode>> wake;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  std::unique_ptr<boost::asio::cancellation_signal> signal;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    // Taken under the lock that sets finished_: a waiter checks and queues under the same lock, so
    // none is left behind unwoken.
    wake = waiters_.take_all();
    // A moved-from optional stays engaged, and abort() relies on strand_ being empty once the task
    // has ended.
    strand = std::exchange(strand_, std::nullopt);
    signal = std::move(signal_);
  }
  wake_all(wake);
}

}  // namespace detail

TaskGroup::TaskGroup(boost::asio::any_io_executor executor, const CancellationToken& parent)
    : executor_(std::move(executor)), token_(parent.child()) {}

TaskGroup::~TaskGroup() { abort_all(); }

void TaskGroup::add(std::shared_ptr<detail::TaskStateBase> state) {
  std::lock_guard lock(mutex_);
  // Forget tasks that already ended well; failures stay to be reported by join_all().
  std::erase_if(tasks_, [](const std::shared_ptr<detail::TaskStateBase>& t) {
    return t->finished() && t->status().has_value();
  });
  tasks_.push_back(std::move(state));
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::vector<std::shared_ptr<detail::TaskStateBase>> TaskGroup::take_tasks() {
  std::lock_guard lock(mutex_);
  return std::exchange(tasks_, {});
}

boost::asio::awaitable<std::vector<tl::expected<void, JoinError>>> TaskGroup::join_all() {
  std::vector<tl::expected<void, JoinError>> outcomes;
  // Tasks spawned while joining are joined too, after the earlier ones.
  for (auto batch = take_tasks(); !batch.empty(); batch = take_tasks()) {
    for (auto& task : batch) {
      co_await task->wait_finished();
      outcomes.push_back(task->status());
    }
  }
  co_return outcomes;
}

// Nothing is aborted here, so a task that ignores the token keeps the join waiting until it ends
// by itself.
boost::asio::awaitable<std::vector<tl::expected<void, JoinError>>> TaskGroup::shutdown() {
  token_.cancel();
  co_return co_await join_all();
}

void TaskGroup::abort_all() {
  // Cancelled before the loop: a task that spawn_until_stopped() adds too late for the loop then
  // finds the token cancelled and is aborted there.
  token_.cancel();
  std::lock_guard lock(mutex_);
  for (auto& task : tasks_) {
    if (!task->finished()) task->abort();
  }
}

}  // namespace vorn
