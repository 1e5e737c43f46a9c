// The program's run time: one io_context run by one thread per CPU, and a separate pool for
// blocking work (disk, databases, hashing, child processes). `run_blocking` awaits a job on that
// pool without holding up an io_context thread.
#pragma once

#include <atomic>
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/async/wait_list.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/memory.hpp"

namespace vorn {

// The number of CPUs this process may run on (its affinity mask), at least 1.
std::size_t cpu_count();

namespace detail {
// What a growing pool shares with its executors: its threads and how many jobs it holds.
struct PoolGrowth;
}  // namespace detail

// The executor of a BlockingPool: a job handed to it never runs inline, and finding every
// thread of the pool busy starts one more, up to the pool's limit.
class BlockingExecutor {
 public:
  using Inner =
      decltype(boost::asio::require(std::declval<boost::asio::io_context::executor_type>(),
                                    boost::asio::execution::blocking.never));

  BlockingExecutor(Inner inner, std::shared_ptr<detail::PoolGrowth> growth) noexcept
      : inner_(std::move(inner)), growth_(std::move(growth)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  BlockingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }

  template <typename Function>
  void execute(Function&& f) const {
    job_posted(*growth_);
    inner_.execute(Job<std::decay_t<Function>>{growth_, std::forward<Function>(f)});
  }

  friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return a.growth_ == b.growth_;
  }
  friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  // Counts the job and starts a thread when none is free.
  static void job_posted(detail::PoolGrowth& growth);
  static void job_done(detail::PoolGrowth& growth) noexcept;

  template <typename F>
  struct Job {
    std::shared_ptr<detail::PoolGrowth> growth;
    F f;
    // A job dropped by a stopped pool no longer counts either.
    struct Done {
      detail::PoolGrowth* growth;
      ~Done() {
        if (growth) job_done(*growth);
      }
    };
    Job(std::shared_ptr<detail::PoolGrowth> g, F fn) : growth(std::move(g)), f(std::move(fn)) {}
    Job(Job&& other) noexcept = default;
    Job(const Job&) = delete;
    ~Job() {
      if (growth) job_done(*growth);
    }
    void operator()() {
      const auto held = std::exchange(growth, nullptr);
      Done done{held.get()};
      f();
    }
  };

  Inner inner_;
  std::shared_ptr<detail::PoolGrowth> growth_;
};

// A pool for blocking work that starts no thread before its first job and one more whenever a
// job finds every thread busy, up to `max_threads`. A thread that found no job for `idle_exit`
// leaves (0: threads stay once started), and so does one that finishes a job while the pool has
// more threads than its jobs needed at once over the last `idle_exit` or more (keeping one), so
// that a burst of work (hundreds of containers started at once) leaves no crowd of idle threads
// behind, even while a trickle of jobs goes on; it calls `on_leave` once it is out. `stop`
// drops the jobs that have not started; `join` waits for every job, then for the threads.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds idle_exit = std::chrono::milliseconds(0),
                        std::function<void()> on_leave = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops and joins.
  ~BlockingPool();

  BlockingExecutor get_executor() noexcept;
  void stop();
  void join();
  // The threads running now.
  std::size_t threads() const;

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<detail::PoolGrowth> growth_;
};

class Runtime {
 public:
  struct Options {
    // Threads that run the io_context; 0 means one per CPU (cpu_count()).
    std::size_t worker_threads = 0;
    // The most threads of the blocking pool, which starts them as its jobs need them; 0 means
    // the default (64: jobs such as waits on child processes can hold a thread for long).
    std::size_t blocking_threads = 0;
    // How long a blocking thread waits for a job before it leaves the pool (0: never). Threads
    // leaving mean the burst of work that started them is over: the memory it freed goes back
    // to the system once they have left (give_back_free_memory, when none left for 5 s).
    std::chrono::milliseconds blocking_idle_exit{30'000};
  };

  // Starts the worker threads at once; the blocking pool starts its threads as work comes.
  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins everything (blocking work is waited for without limit; see shutdown()).
  ~Runtime();

  boost::asio::io_context& io_context() noexcept { return io_; }
  boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  BlockingExecutor blocking_executor() noexcept { return blocking_->get_executor(); }
  // The threads of the blocking pool now.
  std::size_t blocking_threads() const { return blocking_->threads(); }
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
  std::unique_ptr<FreedMemory> freed_;  // asked by the blocking threads that leave
  std::unique_ptr<BlockingPool> blocking_;
  bool shut_down_ = false;
};

// The error of a blocking job that threw, or that the pool dropped before it ran. Its text is
// "<what> failed or was cancelled: <cause>"; `what` is chosen by the caller.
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

// The stop request of one stoppable blocking run, shared with its waiter's cancellation slot.
class StopRequest {
 public:
  explicit StopRequest(std::function<void()> stop) : stop_(std::move(stop)) {}
  // Runs the stop action the first time only; any thread.
  void request() {
    std::function<void()> stop;
    {
      std::lock_guard lock(mutex_);
      if (requested_) return;
      requested_ = true;
      stop = std::move(stop_);
    }
    if (stop) stop();
  }
  bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  std::function<void()> stop_;
};

}  // namespace detail

namespace detail {

// The one await of a blocking job. Without a stop request, cancelling the awaiting coroutine ends
// the wait at once; with one, it requests the stop and the wait goes on until the job has ended,
// then ends with operation_aborted.
template <typename Executor, typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> await_blocking(
    Executor pool, Fn fn, std::string what, std::shared_ptr<StopRequest> request) {
  using R = std::invoke_result_t<Fn&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto job = std::make_shared<BlockingJob<Value>>();
  try {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(boost::system::error_code)>(
        [&](auto handler) {
          std::shared_ptr<WaitNode> node;
          if (!request) {
            node = make_wait_node(std::move(handler));
          } else {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            node = std::make_shared<WaitNode>(std::move(handler));
            node->track();
            if (slot.is_connected()) {
              slot.assign([request](boost::asio::cancellation_type type) {
                if (type != boost::asio::cancellation_type::none) request->request();
              });
            }
          }
          boost::asio::post(pool, BlockingRunner<Value, Fn>(job, std::move(node), std::move(fn)));
        },
        boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::shut_down) throw_blocking_dropped(what);
    throw;
  }
  if (request && request->requested()) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if (job->error) throw_blocking_error(what, job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

}  // namespace detail

// Runs `fn` on the blocking pool `pool` and returns its result to the awaiting coroutine (on that
// coroutine's executor). An exception escaping `fn`, or a pool that shut down before running it,
// becomes a BlockingTaskError "<what> failed or was cancelled: ..." whose cause is the escaped
// exception. When the awaiting coroutine is cancelled it stops waiting at once
// (operation_aborted); the job itself still runs to its end and its result is dropped.
//
// A job that captures anything non-trivial is a named variable, not a lambda written inside the
// co_await expression (docs/conventions.md).
template <typename Executor, typename Fn>
requires(!std::invocable<Executor&> && std::invocable<Fn&>)
    boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(
        Executor pool, Fn fn, std::string what = "blocking task") {
  return detail::await_blocking(std::move(pool), std::move(fn), std::move(what), nullptr);
}

// run_blocking for a job that can be told to stop: when the awaiting coroutine is cancelled,
// `stop` is called (once, on the cancelling thread) and the wait goes on until the job has ended,
// so nothing the job does outlives the await. A cancelled wait then ends with operation_aborted
// whatever the job answered; otherwise it answers as run_blocking does. `stop` must make the job
// end soon (it may be called before the job started or after it ended).
template <typename Executor, typename Fn, typename Stop>
requires(!std::invocable<Executor&> && std::invocable<Fn&> && std::invocable<Stop&>)
    boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking_stoppable(
        Executor pool, Fn fn, Stop stop, std::string what = "blocking task") {
  return detail::await_blocking(std::move(pool), std::move(fn), std::move(what),
                                std::make_shared<detail::StopRequest>(std::move(stop)));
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
