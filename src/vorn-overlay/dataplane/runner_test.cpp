/*
 * Runs the command runner against real child processes and checks what comes back: exit codes,
 * time-outs, decoded output and spawn failures. The fixture installs a recorder that appends a
 * tool label to a shared list for a counted failure, so a test runs a command and then compares
 * the list. Two plain tests at the end start no process; they check the command spec that is built
 * and the failure text that is rendered.
 */
#include "vorn-overlay/dataplane/runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "vorn-base/process/command_failures.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::overlay {
namespace {

using namespace std::chrono_literals;

// The recorder is installed as a bare function address, so its list has to live at namespace
// scope. Appending takes the lock; the tests read the list after the run has ended.
std::mutex overlay_runner_mutex;
std::vector<std::string> overlay_runner_labels;
void overlay_runner_count(std::string_view tool) noexcept {
  std::lock_guard lock(overlay_runner_mutex);
  overlay_runner_labels.emplace_back(tool);
}

// Children of this process whose command name is `comm` (zombies included).
int children_named(const std::string& comm) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries without a stat file, and processes that end during the walk, fail the read and are
    // passed over.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // A command name may itself hold spaces or parentheses, so it runs from the first "(" to the
    // last ")": "12 (a) b) S 7" gives "a) b".
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skipping ") " puts the stream at the state letter, which the parent's process id follows.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (line.substr(open + 1, close - open - 1) == comm && ppid == ::getpid()) ++found;
  }
  return found;
}

struct OverlayRunnerTest : ::testing::Test {
  boost::asio::io_context io;
  // The data plane's production runner.
  std::shared_ptr<CommandRunner> runner = counted_system_runner();
  void SetUp() override {
    // Labels left by an earlier test would break the exact comparisons, so the list is emptied
    // before the recorder is installed.
    overlay_runner_labels.clear();
    install_command_failure_recorder(&overlay_runner_count);
  }
  void TearDown() override { install_command_failure_recorder(nullptr); }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io, std::move(task));
  }
};

TEST_F(OverlayRunnerTest, APipedRunPastItsLimitIsKilledCountedAndReportedTimedOut) {
  try {
    run(run_piped(*runner, "/bin/sleep", {"30"}, "", 1s));
    FAIL() << "no time-out";
  } catch (const RunError& e) {
    EXPECT_EQ(e.kind(), RunError::Kind::timed_out);
    EXPECT_STREQ(e.what(), "the child did not finish within 1s and was killed");
  }
  // As zombies are counted, zero shows that the child was reaped as well as killed.
  EXPECT_EQ(children_named("sleep"), 0);
  EXPECT_EQ(overlay_runner_labels, std::vector<std::string>{"sleep"});
}

TEST_F(OverlayRunnerTest, ANonZeroExitIsCountedOncePipedOrPlain) {
  const auto piped = run(run_piped(*runner, "/bin/sh", {"-c", "exit 2"}, "", 10s));
  EXPECT_EQ(piped.exit_code, 2);
  EXPECT_EQ(overlay_runner_labels, std::vector<std::string>{"sh"});
  const auto plain = run(runner->run(tool_spec("/bin/sh", {"-c", "exit 2"})));
  EXPECT_EQ(plain.exit_code, 2);
  // The list is not cleared between the two runs, so the second adds one label to the first.
  EXPECT_EQ(overlay_runner_labels, (std::vector<std::string>{"sh", "sh"}));
}

TEST_F(OverlayRunnerTest, AnEmptyInputClosesStandardInputAtOnce) {
  const auto out = run(run_piped(*runner, "/bin/cat", {}, "", 10s));
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.out, "");
}

TEST_F(OverlayRunnerTest, AChildThatReadsNothingSucceedsAfterALargeInput) {
  // 1 << 20 is 1048576 bytes, more than a pipe holds by default, so the write is still unfinished
  // when the child exits. That must not count as a failure.
  const auto out = run(run_piped(*runner, "/bin/true", {}, std::string(1 << 20, 'x'), 10s));
  EXPECT_TRUE(out.success());
  EXPECT_TRUE(overlay_runner_labels.empty());
}

TEST_F(OverlayRunnerTest, OutputIsDecodedLossilyAndNeverTrimmed) {
  // printf receives the escape \377 and writes the byte 0xFF, which is not valid UTF-8 and comes
  // back as U+FFFD.
  const auto out = run(runner->run(tool_spec("/usr/bin/printf", {"a\\377b \\n"})));
  // The literal is split because a "b" straight after \xBD would be read as another hex digit.
  EXPECT_EQ(out.out,
            "a\xEF\xBF\xBD"
            "b \n");
}

TEST_F(OverlayRunnerTest, AProgramThatCannotStartIsASpawnErrorCountedOncePlainOrPiped) {
  EXPECT_THROW(run(runner->run(tool_spec("/nonexistent/tool", {}))), RunError);
  // The label is the last component of the path, even when nothing could be started.
  EXPECT_EQ(overlay_runner_labels, std::vector<std::string>{"tool"});
  EXPECT_THROW(run(run_piped(*runner, "/nonexistent/tool", {}, "x", 1s)), RunError);
  EXPECT_EQ(overlay_runner_labels, (std::vector<std::string>{"tool", "tool"}));
}

TEST(OverlaySpecs, PipedRunsDecodeAndALimitBeyondADeadlineIsNone) {
  const CommandSpec piped = piped_spec("/sbin/setkey", {"-c"}, "flush;\n", 10s);
  EXPECT_TRUE(piped.decode_utf8);
  EXPECT_EQ(piped.stdin_data, "flush;\n");
  EXPECT_EQ(piped.time_limit, std::chrono::nanoseconds(10s));
  EXPECT_EQ(piped.cancel_grace, std::chrono::nanoseconds(kHostToolCancelGrace));
  // The largest duration added to the current time would overflow, so it is taken as no limit.
  EXPECT_FALSE(piped_spec("/sbin/setkey", {"-c"}, "", std::chrono::nanoseconds::max()).time_limit);
}

TEST(OverlayFailure, NamesTheRenderedCommandItsExitAndItsStandardError) {
  const CommandOutput out{"", "", 1, std::nullopt};
  EXPECT_EQ(failure_of("/sbin/kldload -n if_vxlan", out).message(),
            "`/sbin/kldload -n if_vxlan` failed with exit code 1; stderr: (empty)");
  // A child ended by signal 9 has no exit code, so the failure holds none. It keeps standard error
  // with its newline and drops standard output.
  const CommandOutput signalled{"ignored", "boom\n", std::nullopt, 9};
  EXPECT_EQ(failure_of(render_argv("/sbin/setkey", {"-c"}), signalled),
            (CommandFailure{"/sbin/setkey -c", std::nullopt, "boom\n"}));
}

}  // namespace
}  // namespace vorn::overlay
