/*
 * Runs both forms of the exit watch against real processes: children that exit or are killed, pids
 * already reaped, and, off FreeBSD, processes that are not children and whose end is told by a
 * JSON exit record. Each test starts its processes through the spawn helpers, hands the pid to the
 * awaitable form on the fixture's runtime or to the blocking form, and compares the status, the
 * error text or the captured log. The sleepers last far longer than a test, so a test ends them
 * itself with SIGKILL.
 */
#include "vorn-platform/exit_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/platform.hpp"

extern char** environ;

namespace vorn::platform {
namespace {

namespace asio = boost::asio;
using vorn::testing::error_of;
using vorn::testing::run_on;

// Starts `argv` as a child; its standard output goes to `stdout_fd` when given.
pid_t start_child(std::vector<std::string> argv, int stdout_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made at descriptor 1 does not inherit close-on-exec, so the child keeps its output
  // even when `stdout_fd` itself closes on exec.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which is held by value and so outlives the
  // spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn searches no PATH, so the first argument must be a full path; it returns the error
  // number instead of setting errno.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return pid;
}

pid_t start_sleeper() { return start_child({"/bin/sleep", "1000"}); }

struct WatchFixture : ::testing::Test {
  // The blocking pool is kept at two threads so that watches holding one each would exhaust it at
  // once.
  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  logging::ScopedCapture capture;
};

TEST_F(WatchFixture, ReportsTheCodeOrTheSignalOfAChild) {
  // The short sleep gives the watch time to attach while the shell still runs.
  const pid_t exits = start_child({"/bin/sh", "-c", "sleep 0.2; exit 3"});
  EXPECT_EQ(run_on(rt, wait_for_exit(exits)), (ExitStatus{3, std::nullopt}));
  const pid_t sleeper = start_sleeper();
  // The future lets the watch run on the runtime while this thread goes on to kill the process.
  auto watched = asio::co_spawn(rt.executor(), wait_for_exit(sleeper), asio::use_future);
  ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
  EXPECT_EQ(watched.get(), (ExitStatus{std::nullopt, 9}));
  EXPECT_TRUE(capture.contains({.level = logging::Level::debug,
                                .message = "harvested container exit status",
                                .fields = {{"pid", std::to_string(sleeper)}, {"signal", "9"}}}));
  // The blocking form, for callers already on a blocking thread.
  EXPECT_EQ(watch_exit_blocking(start_child({"/bin/sh", "-c", "exit 4"})),
            (ExitStatus{4, std::nullopt}));
}

TEST_F(WatchFixture, AGoneProcessOrABadPid) {
  const pid_t done = start_child({"/bin/true"});
  int status = 0;
  // Reaping here, before either watch starts, discards the status, so both forms can only answer
  // an empty one.
  ASSERT_EQ(::waitpid(done, &status, 0), done);
  EXPECT_EQ(run_on(rt, wait_for_exit(done)), ExitStatus{});
  EXPECT_EQ(watch_exit_blocking(done), ExitStatus{});
  // One record from each form.
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .message = "exit watch registration raced: process already reaped",
                           .fields = {{"pid", std::to_string(done)}}}),
            2U);
  // A pid that can name no process is an error, unlike the reaped one above, which yields an empty
  // status.
  const std::string bad = "kevent(2) failed while watching pid -1 for exit: ESRCH: No such process";
  EXPECT_EQ(error_of([&] { run_on(rt, wait_for_exit(-1)); }), bad);
  EXPECT_EQ(error_of([] { watch_exit_blocking(-1); }), bad);
  try {
    watch_exit_blocking(-1);
  } catch (const ExitWatchError& e) {
    EXPECT_EQ(e.kind(), ExitWatchError::Kind::Kevent);
    EXPECT_EQ(e.error_number(), ESRCH);
  }
  EXPECT_STREQ(ExitWatchError::undecodable(5, 0x137f).what(),
               "NOTE_EXIT for pid 5 carried undecodable wait status 0x137f");
}

TEST_F(WatchFixture, CancellingTheWaiterEndsTheWatch) {
  const pid_t sleeper = start_sleeper();
  asio::cancellation_signal cancel;
  auto watched = asio::co_spawn(rt.executor(), wait_for_exit(sleeper),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Emitted on the run time, after the watch had a chance to arm.
  auto emit = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    // A coroutine started by co_spawn reacts by default to terminal cancellation only.
    cancel.emit(asio::cancellation_type::terminal);
  };
  run_on(rt, emit());
  // Only the watch has ended; the sleeper still runs and has to be killed and reaped below.
  EXPECT_EQ(error_of([&] { watched.get(); }), "exit watch task for pid " + std::to_string(sleeper) +
                                                  " was cancelled before the process exited");
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

#if !defined(VORN_HOST_FREEBSD)

// Reads field 22 of /proc/<pid>/stat, the start time that forms part of a record's file name. The
// process must not have been reaped yet, or the file is gone.
std::uint64_t start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The second field is the command name in parentheses and may itself hold spaces or ")", so
  // counting begins after the last ")", at field 3.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string word;
  for (int field = 3; field <= 22; ++field) rest >> word;
  return std::stoull(word);
}

// Points the exit record lookup at a temporary directory for as long as the object lives. The
// environment variable is process-wide, so it is unset again for the tests that follow.
class HostsimRoot {
 public:
  HostsimRoot() {
    std::filesystem::create_directories(path_ / "exits");
    ::setenv(kHostsimRootEnv, path_.c_str(), 1);
  }
  ~HostsimRoot() { ::unsetenv(kHostsimRootEnv); }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Must stay declared before `path_`, which is initialised from it.
  vorn::testing::TempDir dir_{"vorn-exits"};
  std::filesystem::path path_ = dir_.path();
};

// A sleeper that is not our child: a shell starts it in the background and exits.
pid_t start_orphan() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The sleeper's output goes to /dev/null because it would otherwise hold the pipe open, and the
  // read loop below would wait for it instead of ending with the shell.
  const pid_t shell = start_child({"/bin/sh", "-c", "sleep 1000 >/dev/null & echo $!"}, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[64];
  // End of file comes only once every write end is closed, which is why the parent closes its own
  // first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  ::waitpid(shell, nullptr, 0);
  return static_cast<pid_t>(std::stoi(out));
}

TEST_F(WatchFixture, AProcessNotOurChildEndsWithItsExitRecord) {
  HostsimRoot root;
  const pid_t orphan = start_orphan();
  // The shim's record says how it ended; the watch has no other way to learn it.
  std::ofstream(root.path() / "exits" /
                (std::to_string(orphan) + "-" + std::to_string(start_time_of(orphan)) + ".json"))
      << R"({"code":7})";
  auto watched = asio::co_spawn(rt.executor(), wait_for_exit(orphan), asio::use_future);
  // Lets the watch attach while the orphan is alive.
  run_on(rt, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }());
  ASSERT_EQ(::kill(orphan, SIGKILL), 0);
  // The orphan died of SIGKILL, yet code 7 is expected: the answer comes from the record, not from
  // the signal sent.
  EXPECT_EQ(watched.get(), (ExitStatus{7, std::nullopt}));

  // Without a record: neither, once the record had its time to appear.
  const pid_t unrecorded = start_orphan();
  // The blocking form occupies this thread, so the kill has to come from another one, delayed
  // until the watch has likely begun.
  std::thread killer([unrecorded] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(unrecorded, SIGKILL);
  });
  EXPECT_EQ(watch_exit_blocking(unrecorded), ExitStatus{});
  // A std::thread destroyed while still joinable terminates the program.
  killer.join();
  EXPECT_TRUE(capture.contains({.message = "the process ended without an exit status to collect",
                                .fields = {{"pid", std::to_string(unrecorded)}}}));
}

// A short-lived process (a probe started detached) is often reaped before its watch attaches;
// its recent exit record still tells how it ended. An old record of the pid is another process's.
TEST_F(WatchFixture, AProcessReapedBeforeItsWatchIsReadFromItsRecentRecord) {
  HostsimRoot root;
  const pid_t done = start_child({"/bin/true"});
  ASSERT_EQ(::waitpid(done, nullptr, 0), done);
  // The start time is made up: that of a reaped process can no longer be read, so the record must
  // be found by its pid alone.
  const auto record = root.path() / "exits" / (std::to_string(done) + "-12345.json");
  std::ofstream(record) << R"({"signal":9})";
  EXPECT_EQ(run_on(rt, wait_for_exit(done)), (ExitStatus{std::nullopt, 9}));
  // The same record answers again, so the first watch must leave it in place.
  EXPECT_EQ(watch_exit_blocking(done), (ExitStatus{std::nullopt, 9}));

  // Only the file's write time changes, which shows that age alone makes the record count as
  // another process's.
  std::filesystem::last_write_time(
      record, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  EXPECT_EQ(watch_exit_blocking(done), ExitStatus{});
}

#endif

// The fault this watch mends: one blocking thread held per watched process left none for other
// work once as many processes were watched as the pool had threads.
TEST_F(WatchFixture, ArmedWatchesHoldNoBlockingThread) {
  constexpr int kWatched = 200;
  std::vector<pid_t> pids;
  std::vector<std::future<ExitStatus>> watches;
  for (int i = 0; i < kWatched; ++i) {
    pids.push_back(start_sleeper());
    watches.push_back(asio::co_spawn(rt.executor(), wait_for_exit(pids.back()), asio::use_future));
  }
  // Each job needs a blocking thread. Were the two threads held by watches, the first job would
  // wait as long as the sleepers live.
  auto jobs = []() -> asio::awaitable<int> {
    int done = 0;
    for (int i = 0; i < 1000; ++i) {
      auto job = [] { return 1; };
      done += co_await run_blocking(job);
    }
    co_return done;
  };
  EXPECT_EQ(run_on(rt, jobs()), 1000);
  // A zero wait only polls: all 200 watches are still pending, so the jobs really ran beside them.
  for (const auto& w : watches) {
    EXPECT_NE(w.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (auto& w : watches) EXPECT_EQ(w.get(), (ExitStatus{std::nullopt, 9}));
}

}  // namespace
}  // namespace vorn::platform
