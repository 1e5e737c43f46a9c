/*
 * Checks the text helpers as pure functions and SystemRunner against real children, mostly small
 * shell scripts whose exit code, output or files show what happened. The fixture gives its runner
 * a two-thread pool; the blocking form is called straight from the test, while the awaitable form
 * is driven by a local io_context through run_until_done. The cancellation tests add a second
 * thread: it waits for the child's pid to appear in a file, cancels the token, and the awaiting
 * side then looks whether that pid still exists.
 */
#include "vorn-base/process/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The script travels as one argument after -c, so its blanks, quotes and redirections are read by
// the shell alone.
CommandSpec sh(std::string script) { return CommandSpec("/bin/sh", {"-c", std::move(script)}); }

using vorn::testing::TempDir;

// A file that is missing or cannot be opened reads as an empty string; pid_written_to relies on
// this while the child has not created its file yet.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RenderArgv, QuotesOnlyEmptyArgumentsAndArgumentsWithWhiteSpace) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "/sbin/pfctl"},
      {{"-a", "vorn/rdr", "-f", "-"}, "/sbin/pfctl -a vorn/rdr -f -"},
      {{"description", ""}, "/sbin/pfctl description \"\""},
      {{"a b"}, "/sbin/pfctl \"a b\""},
      {{"a\tb"}, "/sbin/pfctl \"a\\tb\""},
      {{"x\"y\\z"}, "/sbin/pfctl x\"y\\z"},
      {{"no\u00a0break"}, "/sbin/pfctl \"no\\u{a0}break\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render_argv("/sbin/pfctl", c.args), c.want);
}

TEST(CommandFailure, ShowsTheCommandTheStatusAndTheTrimmedStderr) {
  EXPECT_EQ(render_exit(1), "exit code 1");
  EXPECT_EQ(render_exit(std::nullopt), "termination by signal");

  // Only the end is trimmed, so the two leading blanks survive while the closing \r\n goes. An
  // inner line break turns into the two characters \n, which keeps the message on one line.
  const std::pair<std::string, std::string> stderr_cases[] = {
      {"", "(empty)"},
      {" \n\n\t", "(empty)"},
      {"boom\n", "\"boom\""},
      {"a\nb\n", "\"a\\nb\""},
      {"  leading stays\r\n", "\"  leading stays\""},
  };
  for (const auto& [err, want] : stderr_cases) EXPECT_EQ(render_stderr(err), want) << err;

  // Standard output is filled with a word that the expected message does not contain: a failure
  // reports standard error only.
  CommandOutput out{"ignored", "cannot open 'tank': no such pool\n", 1, std::nullopt};
  auto failure = CommandFailure::of(CommandSpec("/sbin/zfs", {"list", "tank"}), out);
  EXPECT_EQ(failure.err, out.err);  // kept as captured
  EXPECT_EQ(failure.message(),
            "`/sbin/zfs list tank` failed with exit code 1; stderr: \"cannot open 'tank': no such "
            "pool\"");
  // No signal number is set here either, so the wording "termination by signal" follows from the
  // absent exit code alone.
  out.exit_code.reset();
  out.err.clear();
  EXPECT_EQ(CommandFailure::of(CommandSpec("/sbin/zfs", {}), out).message(),
            "`/sbin/zfs` failed with termination by signal; stderr: (empty)");
}

TEST(ToolSpec, CapturesAndDecodesBothOutputsFeedsNothingAndLetsACancelledToolFinish) {
  const CommandSpec spec = tool_spec("/sbin/ifconfig", {"-l"});
  EXPECT_EQ(spec.program, "/sbin/ifconfig");
  EXPECT_EQ(spec.args, std::vector<std::string>{"-l"});
  EXPECT_TRUE(spec.decode_utf8);
  EXPECT_FALSE(spec.stdin_data);
  EXPECT_EQ(spec.stdin_to.kind, Stdio::Kind::null);
  EXPECT_EQ(spec.stdout_to.kind, Stdio::Kind::pipe);
  EXPECT_EQ(spec.stderr_to.kind, Stdio::Kind::pipe);
  EXPECT_FALSE(spec.time_limit);
  EXPECT_EQ(spec.cancel_grace, std::chrono::nanoseconds(kHostToolCancelGrace));
}

class SystemRunnerTest : public ::testing::Test {
 protected:
  // Joining waits for jobs still on the pool before the members go. The pool is declared ahead of
  // the runner because the runner is built from its executor and must be destroyed first.
  ~SystemRunnerTest() override { pool.join(); }
  asio::thread_pool pool{2};
  SystemRunner runner{pool.get_executor()};
};

TEST_F(SystemRunnerTest, ReportsExitCodes) {
  // 255 is the largest code an exit status can carry, and 0 is the only one that counts as
  // success.
  for (int code : {0, 1, 2, 42, 255}) {
    auto out = runner.run_sync(sh("exit " + std::to_string(code)));
    EXPECT_EQ(out.exit_code, code);
    EXPECT_FALSE(out.term_signal.has_value());
    EXPECT_EQ(out.success(), code == 0);
  }
}

TEST_F(SystemRunnerTest, CapturesStdoutAndStderrApart) {
  auto out = runner.run_sync(sh("echo out; echo err >&2; echo more"));
  EXPECT_EQ(out.out, "out\nmore\n");
  EXPECT_EQ(out.err, "err\n");
}

TEST_F(SystemRunnerTest, ASignalDeathHasNoExitCode) {
  // $$ is the shell's own pid, so the direct child dies of the signal; a grandchild killed this
  // way would leave the shell with an ordinary exit code.
  auto spec = sh("kill -KILL $$");
  auto out = runner.run_sync(spec);
  EXPECT_FALSE(out.exit_code.has_value());
  EXPECT_EQ(out.term_signal, SIGKILL);
  EXPECT_EQ(CommandFailure::of(spec, out).message(),
            "`/bin/sh -c \"kill -KILL $$\"` failed with termination by signal; stderr: (empty)");
}

TEST_F(SystemRunnerTest, AFailedRunShowsItsTrimmedStderr) {
  auto spec = sh("echo '  disk full' >&2; echo >&2; exit 4");
  auto out = runner.run_sync(spec);
  // The capture keeps both line breaks; trimming happens only when the message is rendered.
  EXPECT_EQ(out.err, "  disk full\n\n");
  EXPECT_EQ(CommandFailure::of(spec, out).message(),
            "`/bin/sh -c \"echo '  disk full' >&2; echo >&2; exit 4\"` failed with exit code 4; "
            "stderr: \"  disk full\"");
}

TEST_F(SystemRunnerTest, AGivenEnvironmentReplacesTheInheritedOne) {
  ::setenv("VORN_RUNNER_TEST_LEAK", "1", 1);
  auto spec = CommandSpec("/usr/bin/env", {});
  // The entries are deliberately not in alphabetical order: the exact match shows that they arrive
  // in the given order and that nothing of the parent's environment, such as the variable set
  // above, is mixed in.
  spec.environment = std::vector<std::string>{"B=2", "A=1"};
  EXPECT_EQ(runner.run_sync(spec).out, "B=2\nA=1\n");
  spec.environment.reset();
  EXPECT_NE(runner.run_sync(spec).out.find("VORN_RUNNER_TEST_LEAK=1\n"), std::string::npos);
  ::unsetenv("VORN_RUNNER_TEST_LEAK");
}

TEST_F(SystemRunnerTest, FeedsStdinToCat) {
  CommandSpec spec("/bin/cat", {});
  // Larger than a pipe buffer both ways: writing and reading must interleave.
  std::string big;
  // This makes 588,890 bytes. If the runner wrote all of it before reading, cat would block on its
  // full output pipe, stop reading, and both sides would wait for each other forever.
  for (int i = 0; i < 100000; ++i) big += std::to_string(i) + '\n';
  spec.stdin_data = big;
  auto out = runner.run_sync(spec);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, big);

  // An empty text is not the same as no text: stdin is still a pipe, and cat ends only because the
  // write end gets closed.
  spec.stdin_data = "";
  EXPECT_EQ(runner.run_sync(spec).out, "");  // stdin closed at once
}

TEST_F(SystemRunnerTest, AChildThatDoesNotReadItsInputStillSucceeds) {
  CommandSpec spec("/bin/true", {});
  // One MiB does not fit in a default pipe buffer, so the write meets a pipe whose reader has
  // gone. Neither the broken pipe error nor SIGPIPE may fail the run or end this process.
  spec.stdin_data = std::string(1 << 20, 'x');
  auto out = runner.run_sync(spec);
  EXPECT_EQ(out.exit_code, 0);
}

TEST_F(SystemRunnerTest, WithoutInputStdinIsTheNullDevice) {
  auto out = runner.run_sync(CommandSpec("/bin/cat", {}));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "");
}

TEST_F(SystemRunnerTest, TheTimeLimitKillsTheChild) {
  TempDir dir;
  auto pidfile = dir / "pid";
  // exec puts sleep in the shell's place under the same pid, so the pid in the file is that of the
  // direct child and of the sleeping program alike.
  auto spec = sh("echo $$ > " + pidfile.string() + "; exec /bin/sleep 100");
  spec.time_limit = 1s;  // well under the 100 s the child wants
  try {
    runner.run_sync(spec);
    FAIL() << "expected a time-out";
  } catch (const RunError& e) {
    EXPECT_EQ(e.kind(), RunError::Kind::timed_out);
    EXPECT_EQ(e.message(), "`/bin/sh -c \"echo $$ > " + pidfile.string() +
                               "; exec /bin/sleep 100\"` did not finish within 1s and was killed");
  }
  pid_t pid = std::stoi(read_file(pidfile));
  // Killed and reaped: the process is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that was not
  // yet reaped would still exist as a zombie, so ESRCH proves the reaping as well.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(SystemRunnerTest, AMissingOrUnrunnableProgramNamesThePath) {
  // The first path does not exist; the second exists but has no execute bit, which stops even root
  // from running it.
  const std::pair<std::string, int> cases[] = {
      {"/nonexistent/vorn-tool", ENOENT},
      {"/etc/passwd", EACCES},
  };
  for (const auto& [program, err] : cases) {
    try {
      runner.run_sync(CommandSpec(program, {"--version"}));
      FAIL() << program;
    } catch (const RunError& e) {
      EXPECT_EQ(e.kind(), RunError::Kind::spawn);
      EXPECT_EQ(e.code().value(), err);
      EXPECT_EQ(e.message(), "failed to spawn `" + program + " --version`: " +
                                 std::error_code(err, std::system_category()).message());
    }
  }
}

TEST_F(SystemRunnerTest, ARelativeProgramPathIsRefused) {
  try {
    // A PATH search would normally find sh, so this failure shows that no search takes place.
    runner.run_sync(CommandSpec("sh", {"-c", "true"}));
    FAIL();
  } catch (const RunError& e) {
    EXPECT_EQ(e.kind(), RunError::Kind::spawn);
    EXPECT_EQ(e.message(),
              "failed to spawn `sh -c true`: the program must be given by an absolute path");
  }
}

TEST_F(SystemRunnerTest, TheChildGetsItsOwnProcessGroupAndDefaultSignals) {
#if defined(__linux__)
  // The shell reads its own stat line with the builtin read; the fields line up because the
  // command name holds no blank. A pid equal to pgrp means the child leads its own group.
  auto out =
      runner.run_sync(sh("read -r pid comm state ppid pgrp rest < /proc/$$/stat; "
                         "[ \"$pid\" = \"$pgrp\" ] && echo own-group"));
  EXPECT_EQ(out.out, "own-group\n");
#endif
  // An ignored signal in this process must not stay ignored in the child.
  struct sigaction ignore {
  }, old{};
  // An ignored signal stays ignored across exec, unlike a handler, which exec resets. Without a
  // reset in the runner the shell would live on and print "survived". The old disposition is put
  // back so that later tests do not inherit it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old);
  auto killed = runner.run_sync(sh("kill -USR1 $$; echo survived"));
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(killed.term_signal, SIGUSR1);
  EXPECT_EQ(killed.out, "");
}

TEST_F(SystemRunnerTest, TheChildKeepsOnlyItsStandardDescriptors) {
#if defined(__linux__)
  // A socket pair opened without close-on-exec, as a careless library would: it must still not
  // reach the child. The listing is made by a forked ls of the shell's own descriptor table.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The closing true keeps the shell from replacing itself with ls. Otherwise $$ would name ls,
  // and the descriptor it opens to read the directory would show up in the list.
  auto out = runner.run_sync(sh("ls /proc/$$/fd; true"));
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "0\n1\n2\n");
#endif
}

TEST_F(SystemRunnerTest, OutputCanGoToADescriptor) {
  TempDir dir;
  auto path = dir / "out";
  // Close-on-exec keeps this descriptor itself out of the child, which gets it only as its
  // standard output. The caller still owns it and closes it after the run.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto spec = sh("echo to-file; echo to-pipe >&2");
  spec.stdout_to = Stdio::descriptor(fd);
  auto out = runner.run_sync(spec);
  ::close(fd);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "to-pipe\n");
  EXPECT_EQ(read_file(path), "to-file\n");
}

TEST_F(SystemRunnerTest, TheAwaitableFormRunsOnThePoolAndKeepsErrorsAsTheyAre) {
  asio::io_context io;
  auto spec = sh("echo hi; exit 3");
  // A non-zero exit is an answer, not an exception: code 3 comes back in the output, while the
  // program that cannot be started below throws.
  auto out = testing::run_until_done(io, runner.run(spec));
  EXPECT_EQ(out.out, "hi\n");
  EXPECT_EQ(out.exit_code, 3);
  try {
    testing::run_until_done(io, runner.run(CommandSpec("/nonexistent/x", {})));
    FAIL();
  } catch (const RunError& e) {
    EXPECT_EQ(e.kind(), RunError::Kind::spawn);
  }
  // Without a pool of its own it uses the run time's.
  SystemRunner plain;
  EXPECT_EQ(testing::run_until_done(io, plain.run(sh("echo plain"))).out, "plain\n");
}

// Waits (up to ten seconds) until the child wrote its pid to `pidfile`, and answers it.
pid_t pid_written_to(const std::filesystem::path& pidfile) {
  for (int round = 0; round < 1000; ++round) {
    const std::string text = read_file(pidfile);
    // The shell creates the file before it writes to it, so an empty read is normal. The line
    // break marks a complete number; without that check, a partial 12 of 1234 would name another
    // process.
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  // This value must not reach kill, where -1 addresses every process the caller may signal; hence
  // the pid > 0 test before process_gone.
  return -1;
}

// errno means something only after the call failed, so the order counts. A failure with EPERM
// means that the process exists, and is not taken as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// What a cancelled run left when its await ended: whether it ended as cancelled, whether its
// child was gone by then, and how long the await took after the cancel.
struct CancelledRun {
  bool aborted = false;
  bool child_gone = false;
  std::chrono::steady_clock::duration after_cancel{};
};

// The coroutine runs on the calling thread and the wait for the pid on a second one. If no pid
// shows up, the cancel still goes out after about ten seconds, so the helper does not hang on it
// and the last check reports the missing child.
CancelledRun cancel_once_started(CommandRunner& runner, CommandSpec spec,
                                 const std::filesystem::path& pidfile) {
  asio::io_context io;
  CancellationToken token;
  std::atomic<pid_t> pid{-1};
  std::chrono::steady_clock::time_point cancelled_at;
  // The coroutine uses the locals by reference, so they must outlive it; run_until_done sees to
  // that by returning only after it ended. It moves the spec away and can therefore be started
  // only once.
  auto task = [&]() -> asio::awaitable<CancelledRun> {
    CancelledRun seen;
    try {
      co_await with_cancellation(token, runner.run(std::move(spec)));
    } catch (const boost::system::system_error& e) {
      seen.aborted = e.code() == asio::error::operation_aborted;
    }
    seen.after_cancel = std::chrono::steady_clock::now() - cancelled_at;
    // Looked at the moment the await ended, before anything else could reap the child.
    seen.child_gone = pid > 0 && process_gone(pid);
    co_return seen;
  };
  std::thread canceller([&] {
    // The pid and the time are stored before the cancel, because the cancel is what wakes the
    // coroutine that reads them.
    pid = pid_written_to(pidfile);
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  CancelledRun seen = testing::run_until_done(io, task());
  canceller.join();
  EXPECT_GT(pid.load(), 0) << "the child never started";
  return seen;
}

TEST_F(SystemRunnerTest, ACancelledRunEndsOnlyOnceItsChildIsGone) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> grace;
    std::chrono::milliseconds at_least;
  };
  // The child would sleep for 100 s, so in both cases only a kill can end it within the 20 s
  // bound. The 300 ms lower bound shows that the grace was really granted.
  const Case cases[] = {
      {"killed at once", std::nullopt, 0ms},
      {"killed once its grace ran out", 300ms, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh directory: a pid file left by the case before would be read at once,
    // and the cancel would come before the new child had started.
    TempDir dir;
    auto pidfile = dir / "pid";
    auto spec = sh("echo $$ > " + pidfile.string() + "; exec /bin/sleep 100");
    spec.cancel_grace = c.grace;
    const CancelledRun seen = cancel_once_started(runner, spec, pidfile);
    EXPECT_TRUE(seen.aborted);
    EXPECT_TRUE(seen.child_gone);
    EXPECT_GE(seen.after_cancel, c.at_least);
    EXPECT_LT(seen.after_cancel, 20s);
  }
}

TEST_F(SystemRunnerTest, ACancelledRunLetsAToolWithAGraceFinish) {
  TempDir dir;
  auto pidfile = dir / "pid";
  auto done = dir / "done";
  // There is no exec here: the shell keeps the recorded pid, waits for sleep and then writes the
  // second file, so a kill at the cancel would leave that file missing.
  auto spec =
      sh("echo $$ > " + pidfile.string() + "; /bin/sleep 0.5; echo finished > " + done.string());
  spec.cancel_grace = 20s;
  const CancelledRun seen = cancel_once_started(runner, spec, pidfile);
  // The run still ends as cancelled although the tool finished by itself within its grace.
  EXPECT_TRUE(seen.aborted);
  EXPECT_TRUE(seen.child_gone);
  // The tool did all of its work before the run answered.
  EXPECT_EQ(read_file(done), "finished\n");
}

TEST(SystemRunner, ARunCancelledBeforeItsTurnOnThePoolStartsNothing) {
  TempDir dir;
  auto marker = dir / "ran";
  asio::thread_pool pool(1);
  std::latch release(1);
  asio::post(pool, [&] { release.wait(); });  // the pool's only thread is busy
  SystemRunner runner(pool.get_executor());
  asio::io_context io;
  CancellationToken token;
  auto task = [&]() -> asio::awaitable<bool> {
    try {
      co_await with_cancellation(token, runner.run(sh("touch " + marker.string())));
    } catch (const boost::system::system_error& e) {
      co_return e.code() == asio::error::operation_aborted;
    }
    co_return false;
  };
  // The first pause gives the run time to queue behind the blocked job, and the cancel must
  // precede the release; the other way round, the pool thread could start touch before it saw the
  // cancel.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
    std::this_thread::sleep_for(50ms);
    // The cancelled run waits for its job, which finds itself cancelled and starts no child.
    release.count_down();
  });
  EXPECT_TRUE(testing::run_until_done(io, task()));
  canceller.join();
  // After the join no job is left that could still create the marker. The blocking job also refers
  // to the latch, which is destroyed before the pool.
  pool.join();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vorn
