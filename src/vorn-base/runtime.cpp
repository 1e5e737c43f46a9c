#include "vorn-base/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#if defined(__linux__)
#include <sched.h>
#elif defined(__FreeBSD__)
#include <sys/cpuset.h>
#include <sys/param.h>
#endif

#include <fmt/format.h>

namespace vorn {

namespace {

// Tells run_blocking(fn) which pool belongs to an io_context.
class BlockingPoolService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit BlockingPoolService(boost::asio::execution_context& context,
                               boost::asio::any_io_executor pool = {})
      : boost::asio::execution_context::service(context), pool_(std::move(pool)) {}

  const boost::asio::any_io_executor& pool() const noexcept { return pool_; }

 private:
  void shutdown() override {}

  boost::asio::any_io_executor pool_;
};

}  // namespace

boost::asio::any_io_executor blocking_pool_for(boost::asio::execution_context& context) {
  if (boost::asio::has_service<BlockingPoolService>(context)) {
    const auto& pool = boost::asio::use_service<BlockingPoolService>(context).pool();
    if (pool) return pool;
  }
  // Sized like a run time's pool would be on a small machine; it lives until the process exits.
  static boost::asio::thread_pool default_pool(std::max<std::size_t>(4, cpu_count()));
  return default_pool.get_executor();
}

std::size_t cpu_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#elif defined(__FreeBSD__)
  cpuset_t set;
  CPU_ZERO(&set);
  if (cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Runtime::Runtime(Options options) {
  std::size_t workers = options.worker_threads != 0 ? options.worker_threads : cpu_count();
  std::size_t blocking = options.blocking_threads != 0 ? options.blocking_threads : 64;
  blocking_ = std::make_unique<boost::asio::thread_pool>(blocking);
  boost::asio::make_service<BlockingPoolService>(
      io_, boost::asio::any_io_executor(blocking_->get_executor()));
  work_.emplace(io_.get_executor());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  if (!shut_down_) {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    if (blocking_) blocking_->join();
  }
}

bool Runtime::shutdown(std::chrono::milliseconds blocking_grace) {
  shut_down_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  if (!blocking_) return true;

  // thread_pool has no timed join: let a helper thread join it and wait for that with a limit.
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  blocking_->stop();  // jobs that have not started are dropped (their waiters get an error)
  boost::asio::thread_pool* pool = blocking_.get();
  std::thread joiner([pool, done] {
    pool->join();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  bool finished = done->cv.wait_for(lock, blocking_grace, [&] { return done->done; });
  lock.unlock();
  if (finished) {
    joiner.join();
    blocking_.reset();
    return true;
  }
  // Jobs still run: leave the pool (and its joiner) to the process's exit rather than block.
  // The pool is never destroyed: the detached joiner may still be joining its threads, and a
  // second join from a destructor (at exit) would wait on threads that are already gone.
  joiner.detach();
  static std::mutex abandoned_mutex;
  static auto* abandoned = new std::vector<boost::asio::thread_pool*>();  // never destroyed
  std::lock_guard abandoned_lock(abandoned_mutex);
  abandoned->push_back(blocking_.release());
  return false;
}

namespace detail {

void throw_blocking_error(const std::string& what, std::exception_ptr cause) {
  std::string text;
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  throw BlockingTaskError(
      fmt::format("{} panicked or was cancelled: task panicked: {}", what, text), std::move(cause));
}

void throw_blocking_dropped(const std::string& what) {
  throw BlockingTaskError(
      fmt::format("{} panicked or was cancelled: task was cancelled before it ran", what), nullptr);
}

}  // namespace detail

}  // namespace vorn
