#include "vorn-base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/memory.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CpuCount, IsAtLeastOneAndAtMostTheMachine) {
  EXPECT_GE(cpu_count(), 1u);
  if (std::thread::hardware_concurrency() > 0) {
    EXPECT_LE(cpu_count(), std::thread::hardware_concurrency());
  }
}

TEST(Runtime, RunsCoroutinesOnItsWorkerThreads) {
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 2});
  EXPECT_EQ(rt.worker_threads(), 4u);
  std::vector<std::future<std::thread::id>> futures;
  for (int i = 0; i < 32; ++i) {
    futures.push_back(asio::co_spawn(
        rt.executor(),
        []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
        asio::use_future));
  }
  for (auto& f : futures) EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  asio::thread_pool pool(2);
  auto task = [&]() -> asio::awaitable<std::pair<bool, int>> {
    std::thread::id caller = std::this_thread::get_id();
    int v = co_await run_blocking(
        pool.get_executor(), [caller] { return std::this_thread::get_id() == caller ? -1 : 7; });
    co_return std::pair{io.get_executor().running_in_this_thread(), v};
  };
  auto [on_io, value] = testing::run_until_done(io, task());
  EXPECT_TRUE(on_io);
  EXPECT_EQ(value, 7);
  pool.join();
}

TEST(RunBlocking, VoidJobsAndMoveOnlyResults) {
  asio::io_context io;
  asio::thread_pool pool(1);
  int side = 0;
  testing::run_until_done(io, run_blocking(pool.get_executor(), [&] { side = 3; }));
  EXPECT_EQ(side, 3);
  auto p = testing::run_until_done(
      io, run_blocking(pool.get_executor(), [] { return std::make_unique<int>(5); }));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 5);
  pool.join();
}

TEST(RunBlocking, AnEscapedExceptionBecomesTheCallersFailedText) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto job = [] { throw std::runtime_error("disk on fire"); };
  try {
    testing::run_until_done(
        io, run_blocking(pool.get_executor(), job, "blocking task for read on /var/db/raft.mdb"));
    FAIL() << "expected an error";
  } catch (const BlockingTaskError& e) {
    EXPECT_EQ(e.message(),
              "blocking task for read on /var/db/raft.mdb failed or was cancelled: task "
              "threw: disk on fire");
    auto chain = error_chain(e);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1], "disk on fire");
  }
  pool.join();
}

TEST(RunBlocking, AJobDroppedByAStoppedPoolIsReportedAsCancelled) {
  asio::io_context io;
  auto pool = std::make_unique<asio::thread_pool>(1);
  pool->stop();
  pool->join();
  auto task = [&]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking(
          pool->get_executor(), [] { return 1; }, "job");
    } catch (const BlockingTaskError& e) {
      co_return e.message();
    }
    co_return "ran";
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  io.poll();
  pool.reset();  // destroying the pool drops the queued job
  io.restart();
  io.run();
  EXPECT_EQ(future.get(), "job failed or was cancelled: task was cancelled before it ran");
}

TEST(RunBlocking, ACancelledCallerStopsWaitingWhileTheJobRunsOn) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::latch started(1), release(1);
  std::atomic<bool> finished{false};
  CancellationToken token;
  auto task = [&]() -> asio::awaitable<bool> {
    try {
      co_await with_cancellation(token, run_blocking(pool.get_executor(), [&] {
                                   started.count_down();
                                   release.wait();
                                   finished = true;
                                 }));
    } catch (const boost::system::system_error& e) {
      co_return e.code() == asio::error::operation_aborted;
    }
    co_return false;
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  std::thread canceller([&] {
    started.wait();
    token.cancel();
  });
  io.run();
  EXPECT_TRUE(future.get());
  EXPECT_FALSE(finished);
  release.count_down();
  canceller.join();
  pool.join();
  EXPECT_TRUE(finished);
}

TEST(RunBlockingStoppable, ACancelledCallerStopsTheJobAndWaitsForItsEnd) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::atomic<int> stops{0};
  std::atomic<bool> started{false}, stop_seen{true}, finished{false};
  auto job = [&] {
    started = true;
    while (!stop_seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
    return 7;
  };
  auto stop = [&] {
    ++stops;
    stop_seen = true;
  };
  // Not cancelled, it answers as run_blocking does and never calls its stop.
  EXPECT_EQ(testing::run_until_done(io, run_blocking_stoppable(pool.get_executor(), job, stop)), 7);
  EXPECT_EQ(stops, 0);

  stop_seen = false;
  started = false;
  finished = false;
  CancellationToken token;
  auto task = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    try {
      co_await with_cancellation(token, run_blocking_stoppable(pool.get_executor(), job, stop));
    } catch (const boost::system::system_error& e) {
      // The job has ended by the time the cancelled wait does.
      co_return std::pair{e.code() == asio::error::operation_aborted, finished.load()};
    }
    co_return std::pair{false, finished.load()};
  };
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token.cancel();
  });
  EXPECT_EQ(testing::run_until_done(io, task()), std::pair(true, true));
  EXPECT_EQ(stops, 1);
  canceller.join();
  pool.join();
}

TEST(RunBlocking, WithoutAPoolItUsesTheRunTimesPool) {
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  std::promise<std::thread::id> pool_thread;
  asio::post(rt.blocking_executor(), [&] { pool_thread.set_value(std::this_thread::get_id()); });
  auto job = [] { return std::this_thread::get_id(); };
  auto ran_on = asio::co_spawn(rt.executor(), run_blocking(job), asio::use_future).get();
  EXPECT_EQ(ran_on, pool_thread.get_future().get());  // the pool has a single thread

  // A plain io_context falls back to the process's default pool.
  asio::io_context io;
  EXPECT_NE(testing::run_until_done(io, run_blocking(job, "job")), std::this_thread::get_id());
}

// The pool starts no thread before its first job, one more for each job that finds every thread
// busy, none past its limit (the jobs over it wait for a thread), and keeps them while idle for
// less than the idle time.
TEST(Runtime, TheBlockingPoolGrowsWithItsBusyJobsUpToItsLimit) {
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 4});
  EXPECT_EQ(rt.blocking_threads(), 0U);
  auto release = std::make_shared<std::latch>(1);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  const auto post_jobs = [&](int n) {
    for (int i = 0; i < n; ++i) {
      asio::post(rt.blocking_executor(), [&, release] {
        {
          std::lock_guard lock(mutex);
          ran_on.insert(std::this_thread::get_id());
        }
        ++started;
        release->wait();
        ++finished;
      });
    }
  };
  const auto wait_started = [&](int n) {
    for (int i = 0; i < 500 && started.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return started.load();
  };
  post_jobs(3);
  EXPECT_EQ(wait_started(3), 3) << "three jobs that block need three threads";
  EXPECT_EQ(rt.blocking_threads(), 3U);
  post_jobs(3);
  EXPECT_EQ(wait_started(4), 4);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 4) << "no more jobs run at once than the limit";
  EXPECT_EQ(rt.blocking_threads(), 4U);
  release->count_down();
  for (int i = 0; i < 500 && finished.load() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), 6);
  EXPECT_EQ(ran_on.size(), 4U);
  // Idle, a job runs on a thread that is there.
  auto job = [] { return std::this_thread::get_id(); };
  const auto id = asio::co_spawn(rt.executor(), run_blocking(job), asio::use_future).get();
  EXPECT_TRUE(ran_on.contains(id));
  EXPECT_EQ(rt.blocking_threads(), 4U);
}

// Posts `count` blocking jobs that each wait for `release`, and answers how many had started
// within five seconds.
int start_held_jobs(Runtime& rt, int count, const std::shared_ptr<std::latch>& release) {
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < count; ++i) {
    asio::post(rt.blocking_executor(), [started, release] {
      ++*started;
      release->wait();
    });
  }
  for (int i = 0; i < 500 && started->load() < count; ++i) std::this_thread::sleep_for(10ms);
  return started->load();
}

// A thread that found no job for the idle time leaves the pool, and once they have left the free
// memory goes back to the system; the next job starts a thread again.
TEST(Runtime, IdleBlockingThreadsLeaveThePoolAndJobsStartThemAgain) {
  std::atomic<int> give_backs{0};
  const auto counted = add_give_back([&give_backs] { ++give_backs; });
  Runtime rt(
      Runtime::Options{.worker_threads = 1, .blocking_threads = 8, .blocking_idle_exit = 100ms});
  auto release = std::make_shared<std::latch>(1);
  ASSERT_EQ(start_held_jobs(rt, 5, release), 5);
  // Busy threads never leave, however long their jobs take.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rt.blocking_threads(), 5U);
  release->count_down();
  for (int i = 0; i < 500 && rt.blocking_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rt.blocking_threads(), 0U);
  EXPECT_EQ(give_backs.load(), 0) << "the give-back waits until threads stop leaving";
  for (int i = 0; i < 1000 && give_backs.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(give_backs.load(), 1) << "five threads left, one give-back";
  // Jobs still run, on threads started for them.
  for (int round = 0; round < 3; ++round) {
    auto job = [] { return std::this_thread::get_id(); };
    const auto id = asio::co_spawn(rt.executor(), run_blocking(job), asio::use_future).get();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_GE(rt.blocking_threads(), 1U);
  }
}

// The threads a burst started leave once the jobs that go on after it need fewer, though each
// thread gets one of them well within the idle time: a job every tenth of it keeps one thread.
TEST(Runtime, ATrickleOfJobsAfterABurstKeepsOnlyTheThreadsItNeeds) {
  Runtime rt(
      Runtime::Options{.worker_threads = 1, .blocking_threads = 8, .blocking_idle_exit = 200ms});
  auto release = std::make_shared<std::latch>(1);
  ASSERT_EQ(start_held_jobs(rt, 6, release), 6);
  EXPECT_EQ(rt.blocking_threads(), 6U);
  release->count_down();
  std::atomic<int> ran{0};
  for (int i = 0; i < 250 && (i < 20 || rt.blocking_threads() > 1); ++i) {
    asio::post(rt.blocking_executor(), [&ran] { ++ran; });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rt.blocking_threads(), 1U);
  for (int i = 0; i < 500 && ran.load() < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(ran.load(), 20);
}

// Threads leaving while jobs come in lose none: every job runs, and a job that waits for the
// next one posted after it is never left without a thread for that one.
TEST(Runtime, JobsHandedOverWhileThreadsLeaveAllRun) {
  Runtime rt(
      Runtime::Options{.worker_threads = 2, .blocking_threads = 64, .blocking_idle_exit = 1ms});
  constexpr int kPairs = 300;
  std::atomic<int> done{0};
  for (int i = 0; i < kPairs; ++i) {
    auto second_ran = std::make_shared<std::latch>(1);
    asio::post(rt.blocking_executor(), [&done, second_ran] {
      second_ran->wait();
      ++done;
    });
    asio::post(rt.blocking_executor(), [&done, second_ran] {
      second_ran->count_down();
      ++done;
    });
    if (i % 10 == 0) std::this_thread::sleep_for(2ms);  // let threads go idle and leave
  }
  for (int i = 0; i < 1000 && done.load() < 2 * kPairs; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 2 * kPairs);
}

TEST(Runtime, ShutdownReportsBlockingWorkThatOutlivesTheGrace) {
  // The job outlives the test body; it owns what it waits on.
  auto release = std::make_shared<std::latch>(1);
  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  asio::post(rt.blocking_executor(), [release, started] {
    started->set_value();
    release->wait();
  });
  started_future.wait();
  EXPECT_FALSE(rt.shutdown(20ms));
  release->count_down();

  Runtime quick(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  EXPECT_TRUE(quick.shutdown(10s));
}

}  // namespace
}  // namespace vorn
