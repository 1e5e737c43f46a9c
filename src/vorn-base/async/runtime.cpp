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

#include "vorn-base/assert.hpp"

namespace vorn {

namespace {

// The give-back once blocking threads leave waits until none left for this long: they leave one
// after another as the burst's last jobs end.
constexpr std::chrono::seconds kQuietAfterLeaving{5};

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
  std::chrono::milliseconds idle_exit{0};
  std::function<void()> on_leave;
  // Jobs handed over and not yet finished (or dropped).
  std::atomic<std::size_t> jobs{0};
  // The threads running, as `threads` holds them; read without the lock by job_posted.
  std::atomic<std::size_t> started{0};
  std::mutex mutex;
  std::vector<std::thread> threads;  // under mutex
  std::vector<std::thread> ended;    // under mutex: threads that left, joined by the next to leave
  bool closed = false;               // under mutex: no thread starts or leaves any more
  // The most jobs handed over at once since `window_start`; and, under mutex, the most of the
  // window before it: the threads the pool's work has needed lately.
  std::atomic<std::size_t> peak{0};
  std::chrono::steady_clock::time_point window_start;  // under mutex
  std::size_t peak_before = 0;                         // under mutex
};

namespace {

// Called by a pool thread that found no job for `idle_exit`, or that finished one while the pool
// has spare threads: leaves the pool unless the jobs handed over need every thread there is.
// `started` drops before the jobs are read again, and job_posted counts its job before it reads
// `started`, so one of the two sees the other: a job either finds the thread still there or starts
// another.
bool leave_if_idle(PoolGrowth& growth) {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(growth.mutex);
    const std::size_t running = growth.threads.size();
    if (growth.closed || growth.jobs.load() >= running) return false;
    growth.started.store(running - 1);
    if (growth.jobs.load() >= running) {
      growth.started.store(running);
      return false;
    }
    const auto self = std::find_if(growth.threads.begin(), growth.threads.end(), [](auto& t) {
      return t.get_id() == std::this_thread::get_id();
    });
    VORN_ASSERT(self != growth.threads.end(), "a pool thread is not among the pool's threads");
    to_join.swap(growth.ended);
    growth.ended.push_back(std::move(*self));
    growth.threads.erase(self);
  }
  // Those left before this one and have returned, or are about to.
  for (auto& t : to_join) t.join();
  if (growth.on_leave) growth.on_leave();
  return true;
}

// Whether the pool has more threads than its jobs needed at once over the last `idle_exit` and
// more (the window before the current one, and the current one so far), and more than one.
// Jobs wake the waiting threads in turn, so a trickle of them (a tool run every few seconds)
// would keep every thread a burst started from ever waiting `idle_exit` for one: those beyond
// the trickle's need leave after their job. The last thread leaves only once idle, as before.
bool has_spare_threads(PoolGrowth& growth) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(growth.mutex);
  if (now - growth.window_start >= growth.idle_exit) {
    growth.peak_before = growth.peak.exchange(growth.jobs.load());
    growth.window_start = now;
  }
  return growth.threads.size() > std::max({std::size_t{1}, growth.peak_before, growth.peak.load()});
}

void run_pool_thread(PoolGrowth& growth) {
  if (growth.idle_exit.count() == 0) {
    growth.io->run();
    return;
  }
  for (;;) {
    const bool ran = growth.io->run_one_for(growth.idle_exit) > 0;
    if (growth.io->stopped()) return;
    if (ran && !has_spare_threads(growth)) continue;
    if (leave_if_idle(growth)) return;
  }
}

}  // namespace

}  // namespace detail

void BlockingExecutor::job_posted(detail::PoolGrowth& growth) {
  const std::size_t jobs = growth.jobs.fetch_add(1) + 1;
  for (std::size_t peak = growth.peak.load(); jobs > peak;) {
    if (growth.peak.compare_exchange_weak(peak, jobs)) break;
  }
  if (jobs <= growth.started.load()) return;
  std::lock_guard lock(growth.mutex);
  if (growth.closed || growth.threads.size() >= growth.limit ||
      growth.jobs.load() <= growth.threads.size()) {
    return;
  }
  growth.threads.emplace_back([&growth] { detail::run_pool_thread(growth); });
  growth.started.store(growth.threads.size());
}

void BlockingExecutor::job_done(detail::PoolGrowth& growth) noexcept { growth.jobs.fetch_sub(1); }

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit,
                           std::function<void()> on_leave)
    : work_(io_.get_executor()), growth_(std::make_shared<detail::PoolGrowth>()) {
  growth_->io = &io_;
  growth_->limit = std::max<std::size_t>(1, max_threads);
  growth_->idle_exit = idle_exit;
  growth_->on_leave = std::move(on_leave);
  growth_->window_start = std::chrono::steady_clock::now();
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
    for (auto& t : growth_->ended) threads.push_back(std::move(t));
    growth_->ended.clear();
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
  // The give-back runs on a worker: as a blocking job it would start a thread in the pool that
  // just shrank, whose leaving would ask for the next one.
  freed_ = std::make_unique<FreedMemory>(
      io_.get_executor(), FreedMemory::Settings{.threshold = 1, .quiet = kQuietAfterLeaving});
  blocking_ = std::make_unique<BlockingPool>(blocking, options.blocking_idle_exit, freed_->asker());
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
