#include "vorn-base/async/runtime.hpp"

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

namespace detail {

struct PoolGrowth {
  boost::asio::io_context* io = nullptr;
  std::size_t limit = 1;
  // Jobs handed over and not yet finished (or dropped).
  std::atomic<std::size_t> jobs{0};
  std::atomic<std::size_t> started{0};
  std::mutex mutex;
  std::vector<std::thread> threads;  // under mutex
  bool closed = false;               // under mutex: no thread starts any more
};

}  // namespace detail

void BlockingExecutor::job_posted(detail::PoolGrowth& growth) {
  const std::size_t jobs = growth.jobs.fetch_add(1) + 1;
  if (jobs <= growth.started.load()) return;
  std::lock_guard lock(growth.mutex);
  if (growth.closed || growth.threads.size() >= growth.limit ||
      growth.jobs.load() <= growth.threads.size()) {
    return;
  }
  boost::asio::io_context* io = growth.io;
  growth.threads.emplace_back([io] { io->run(); });
  growth.started.store(growth.threads.size());
}

void BlockingExecutor::job_done(detail::PoolGrowth& growth) noexcept { growth.jobs.fetch_sub(1); }

BlockingPool::BlockingPool(std::size_t max_threads)
    : work_(io_.get_executor()), growth_(std::make_shared<detail::PoolGrowth>()) {
  growth_->io = &io_;
  growth_->limit = std::max<std::size_t>(1, max_threads);
}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

BlockingExecutor BlockingPool::get_executor() noexcept {
  return BlockingExecutor(
      boost::asio::require(io_.get_executor(), boost::asio::execution::blocking.never), growth_);
}

void BlockingPool::stop() { io_.stop(); }

void BlockingPool::join() {
  // No thread starts from here on; those there end once no job is left (or at the stop).
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(growth_->mutex);
    growth_->closed = true;
    threads.swap(growth_->threads);
  }
  work_.reset();
  for (auto& t : threads) t.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(growth_->mutex);
  return growth_->threads.size();
}

boost::asio::any_io_executor blocking_pool_for(boost::asio::execution_context& context) {
  if (boost::asio::has_service<BlockingPoolService>(context)) {
    const auto& pool = boost::asio::use_service<BlockingPoolService>(context).pool();
    if (pool) return pool;
  }
  // At most as many threads as a run time's pool would have on a small machine, started as jobs
  // need them; it lives until the process exits.
  static BlockingPool default_pool(std::max<std::size_t>(4, cpu_count()));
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
  blocking_ = std::make_unique<BlockingPool>(blocking);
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
  BlockingPool* pool = blocking_.get();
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
  static auto* abandoned = new std::vector<BlockingPool*>();  // never destroyed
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
  throw BlockingTaskError(fmt::format("{} failed or was cancelled: task threw: {}", what, text),
                          std::move(cause));
}

void throw_blocking_dropped(const std::string& what) {
  throw BlockingTaskError(
      fmt::format("{} failed or was cancelled: task was cancelled before it ran", what), nullptr);
}

}  // namespace detail

}  // namespace vorn
