/*
 * Checks the counting runner with real child processes, and the two texts of a failure record. The
 * fixture installs a process-wide recorder that adds up failures by tool name, and each test
 * compares those counts with the outcome of its runs. The last test needs no process and formats
 * hand-made records.
 */
#include "vorn-net/runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <map>
#include <mutex>

#include "vorn-base/process/command_failures.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::net {
namespace {

// Guards the counts, since the recorder may be called from a thread other than the test's.
std::mutex g_runner_counts_mutex;
std::map<std::string, int> g_runner_counts;

// A free function over global state, because the recorder is installed as a plain function pointer
// and cannot carry a fixture with it.
void count_runner_failure(std::string_view tool) noexcept {
  std::lock_guard lock(g_runner_counts_mutex);
  ++g_runner_counts[std::string(tool)];
}

class NetRunnerTest : public ::testing::Test {
 protected:
  NetRunnerTest() {
    g_runner_counts.clear();
    install_command_failure_recorder(&count_runner_failure);
  }
  ~NetRunnerTest() override {
    // Uninstalled first so that later tests in this process do not reach this recorder; the pool's
    // thread is then joined before the members are destroyed.
    install_command_failure_recorder(nullptr);
    pool.join();
  }
  int count(const std::string& tool) {
    std::lock_guard lock(g_runner_counts_mutex);
    // A tool with no recorded failure is inserted with 0, so asking for it is valid.
    return g_runner_counts[tool];
  }
  // Declared before `runner`, which is built from its executor.
  boost::asio::thread_pool pool{1};
  // The network tools' production runner.
  std::shared_ptr<CommandRunner> runner = counted_system_runner(pool.get_executor());
};

TEST_F(NetRunnerTest, CountsEveryUnsuccessfulRunOnceForTheTool) {
  struct Case {
    std::string script;
    std::optional<int> exit_code;
    int counted;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 2", 2, 1},
      {"kill -TERM $$", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // All rows run the same tool, so without this reset the signal row would count 2 instead of 1.
    g_runner_counts.clear();
    auto out = runner->run_sync(tool_spec("/bin/sh", {"-c", c.script}));
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(count("sh"), c.counted) << c.script;
    // Ending by a signal leaves no exit code, and the message has to say so in place of a number.
    if (!c.exit_code) {
      const CommandFailure failure{render_argv("/bin/sh", {"-c", c.script}), out.exit_code,
                                   out.err};
      EXPECT_EQ(failure.message(),
                "`/bin/sh -c \"kill -TERM $$\"` failed with termination by signal; stderr: "
                "(empty)");
    }
  }
}

TEST_F(NetRunnerTest, AMissingProgramIsNotFoundAndCounted) {
  try {
    (void)runner->run_sync(tool_spec("/nonexistent/vorn-tool", {}));
    FAIL() << "expected a start failure";
  } catch (const RunError& e) {
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
  // A failed start is counted too, under the last component of the path.
  EXPECT_EQ(count("vorn-tool"), 1);
}

TEST_F(NetRunnerTest, AwaitedRunsDecodeInvalidUtf8AndSucceed) {
  boost::asio::io_context io;
  // The octal escapes print the bytes 0xFF and 0xFE, which never occur in valid UTF-8.
  auto out = testing::run_until_done(
      io, runner->run(tool_spec("/bin/sh", {"-c", "printf 'a\\377b'; printf '\\376' >&2"})));
  EXPECT_EQ(out.exit_code, 0);
  // Each bad byte becomes U+FFFD, encoded as EF BF BD. The literal is split because "b" is a hex
  // digit and would otherwise be read as part of the last escape.
  EXPECT_EQ(out.out,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(out.err, "\xEF\xBF\xBD");
  EXPECT_EQ(count("sh"), 0);
}

TEST_F(NetRunnerTest, AnEmptyInputIsAPipeClosedAtOnce) {
  CommandSpec spec = tool_spec("/bin/sh", {"-c", "cat; echo done"});
  // An empty string still counts as input: `cat` sees the end of it at once, and the script goes
  // on to print "done".
  spec.stdin_data = "";
  auto out = runner->run_sync(spec);
  EXPECT_EQ(out.out, "done\n");
}

TEST(NetFailure, DisplaysAndDebugPrintsTheRun) {
  struct Case {
    CommandFailure failure;
    std::string display;
    std::string debug;
  };
  // The display text trims standard error, so blanks alone read as "(empty)", while the debug text
  // keeps every character. Inner line breaks appear escaped in both.
  const Case cases[] = {
      {{"/sbin/pfctl -a vorn/rdr -f -", 1, "stdin:1: syntax error\n"},
       "`/sbin/pfctl -a vorn/rdr -f -` failed with exit code 1; stderr: \"stdin:1: syntax error\"",
       "Failure { argv: \"/sbin/pfctl -a vorn/rdr -f -\", exit_code: Some(1), stderr: "
       "\"stdin:1: syntax error\\n\" }"},
      {{"/sbin/route -n get default", 3, " \n\n "},
       "`/sbin/route -n get default` failed with exit code 3; stderr: (empty)",
       "Failure { argv: \"/sbin/route -n get default\", exit_code: Some(3), stderr: \" \\n\\n \" "
       "}"},
      {{"/sbin/ifconfig x", std::nullopt, "first\nsecond\n"},
       "`/sbin/ifconfig x` failed with termination by signal; stderr: \"first\\nsecond\"",
       "Failure { argv: \"/sbin/ifconfig x\", exit_code: None, stderr: \"first\\nsecond\\n\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.message(), c.display);
    EXPECT_EQ(debug_string(c.failure), c.debug);
  }
}

}  // namespace
}  // namespace vorn::net
