// The program's run time: one io_context run by one thread per CPU, and a separate pool for
// blocking work (disk, databases, hashing, child processes). `run_blocking` awaits a job on that
// pool without holding up an io_context thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/wait_list.hpp"

namespace vorn {

// The number of CPUs this process may run on (its affinity mask), at least 1.
std::size_t cpu_count();

class Runtime {
 public:
  struct Options {
    // Threads that run the io_context; 0 means one per CPU (cpu_count()).
    std::size_t worker_threads = 0;
    // Threads of the blocking pool; 0 means the default (64: jobs such as waits on child
    // processes can hold a thread for long).
    std::size_t blocking_threads = 0;
  };

  // Starts the worker threads and the blocking pool at once.
  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins everything (blocking work is waited for without limit; see shutdown()).
  ~Runtime();

  boost::asio::io_context& io_context() noexcept { return io_; }
  boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() noexcept {
    return blocking_->get_executor();
  }
  std::size_t worker_threads() const noexcept { return workers_.size(); }

  // Stops the io_context (pending handlers are not run) and joins its threads; then gives
  // blocking work up to `blocking_grace` to finish. Returns false when blocking jobs were still
  // running at the end of the grace: their threads are then left to the process's exit. Must not
  // be called from a thread of this run time.
  bool shutdown(std::chrono::milliseconds blocking_grace);

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  bool shut_down_ = false;
};

// The error of a blocking job that threw, or that the pool dropped before it ran. Its text is
// "<what> panicked or was cancelled: <cause>"; `what` is chosen by the caller.
class BlockingTaskError : public Error {
 public:
  BlockingTaskError(std::string message, std::exception_ptr cause)
      : Error(std::move(message), std::move(cause)) {}
};

namespace detail {

template <typename Value>
struct BlockingJob {
  std::optional<Value> value;
  std::exception_ptr error;
  bool ran = false;
};

template <typename Value, typename Fn>
struct BlockingRunner {
  std::shared_ptr<BlockingJob<Value>> job;
  std::shared_ptr<WaitNode> node;
  Fn fn;

  BlockingRunner(std::shared_ptr<BlockingJob<Value>> j, std::shared_ptr<WaitNode> n, Fn f)
      : job(std::move(j)), node(std::move(n)), fn(std::move(f)) {}
  BlockingRunner(BlockingRunner&&) noexcept = default;
  BlockingRunner(const BlockingRunner&) = delete;

  void operator()() {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
        fn();
        job->value.emplace();
      } else {
        job->value.emplace(fn());
      }
    } catch (...) {
      job->error = std::current_exception();
    }
    job->ran = true;
    std::exchange(node, nullptr)->complete(boost::system::error_code());
  }

  // A job dropped by a stopped pool completes its waiter with an error instead of leaving it
  // suspended.
  ~BlockingRunner() {
    if (node) node->complete(boost::asio::error::shut_down);
  }
};

[[noreturn]] void throw_blocking_error(const std::string& what, std::exception_ptr cause);
[[noreturn]] void throw_blocking_dropped(const std::string& what);

}  // namespace detail

// Runs `fn` on the blocking pool `pool` and returns its result to the awaiting coroutine (on that
// coroutine's executor). An exception escaping `fn`, or a pool that shut down before running it,
// becomes a BlockingTaskError "<what> panicked or was cancelled: ..." whose cause is the escaped
// exception. When the awaiting coroutine is cancelled it stops waiting at once
// (operation_aborted); the job itself still runs to its end and its result is dropped.
//
// With g++ 12, give a job that captures anything non-trivial (a string, a shared_ptr) as a named
// variable, not as a lambda written inside the co_await expression: g++ 12 destroys such a
// temporary twice (the same holds for brace-initialised aggregates in any co_await expression).
template <typename Executor, typename Fn>
requires(!std::invocable<Executor&> && std::invocable<Fn&>)
    boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(
        Executor pool, Fn fn, std::string what = "blocking task") {
  using R = std::invoke_result_t<Fn&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto job = std::make_shared<detail::BlockingJob<Value>>();
  try {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(boost::system::error_code)>(
        [&](auto handler) {
          auto node = detail::make_wait_node(std::move(handler));
          boost::asio::post(pool,
                            detail::BlockingRunner<Value, Fn>(job, std::move(node), std::move(fn)));
        },
        boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::shut_down) detail::throw_blocking_dropped(what);
    throw;
  }
  if (job->error) detail::throw_blocking_error(what, job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

// The blocking pool used by run_blocking(fn) for coroutines of `context`: the pool of the Runtime
// that owns that io_context, or else a process-wide default pool (for tools and tests that run a
// plain io_context).
boost::asio::any_io_executor blocking_pool_for(boost::asio::execution_context& context);

// run_blocking on the blocking pool of the awaiting coroutine's run time (blocking_pool_for).
template <typename Fn>
requires std::invocable<Fn&> boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(
    Fn fn, std::string what = "blocking task") {
  auto executor = co_await boost::asio::this_coro::executor;
  auto pool = blocking_pool_for(boost::asio::query(executor, boost::asio::execution::context));
  co_return co_await run_blocking(std::move(pool), std::move(fn), std::move(what));
}

}  // namespace vorn
