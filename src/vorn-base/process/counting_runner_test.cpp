/*
 * Runs real shell commands and scripted answers through the counting runner and checks how many
 * failures reach the installed recorder, by tool label. The fixture installs a recorder that fills
 * a global map and removes it afterwards. A last test leaves counting aside and checks when output
 * bytes are turned into valid UTF-8.
 */
#include "vorn-base/process/counting_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/command_failures.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// The recorder is a plain function pointer and can capture nothing, so its counts live in globals;
// it may be called from any thread, hence the mutex.
std::mutex g_counted_mutex;
std::map<std::string, int> g_counted;

void count_failure(std::string_view tool) noexcept {
  std::lock_guard lock(g_counted_mutex);
  ++g_counted[std::string(tool)];
}

struct CountingRunnerTest : ::testing::Test {
  void SetUp() override {
    g_counted.clear();
    install_command_failure_recorder(&count_failure);
  }
  // The recorder is process-wide, so it is removed before other tests run commands.
  void TearDown() override { install_command_failure_recorder(nullptr); }
  int counted(const std::string& tool) {
    std::lock_guard lock(g_counted_mutex);
    // A tool that never failed reads as 0, but the lookup also adds its key to the map, which
    // matters to a test that compares the whole map.
    return g_counted[tool];
  }
};

// Every failed run of a tool counts once, however it failed and whichever form ran it.
TEST_F(CountingRunnerTest, EveryFailedRunCountsOnceAndASuccessfulOneNever) {
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 2}};
  const auto runner = counted_system_runner();
  struct Case {
    std::string script;
    std::optional<std::chrono::nanoseconds> limit;
    std::optional<int> exit_code;  // absent: ended by a signal or thrown
    bool throws;
    int counted;
  };
  // The shell in the third case kills itself, so there is no exit code but still a returned
  // output. In the last, the 200 ms limit ends the sleep and the run throws instead.
  const Case cases[] = {
      {"exit 0", std::nullopt, 0, false, 0},
      {"exit 1", std::nullopt, 1, false, 1},
      {"kill -9 $$", std::nullopt, std::nullopt, false, 1},
      {"sleep 30", 200ms, std::nullopt, true, 1},
  };
  for (const auto& c : cases) {
    for (const bool awaited : {false, true}) {
      // Cleared for each form, so the expected count is that of a single run.
      g_counted.clear();
      CommandSpec spec("/bin/sh", {"-c", c.script});
      spec.time_limit = c.limit;
      try {
        const CommandOutput out =
            awaited ? vorn::testing::run_on(rt, runner->run(spec)) : runner->run_sync(spec);
        EXPECT_FALSE(c.throws) << c.script;
        EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
      } catch (const RunError& e) {
        EXPECT_TRUE(c.throws) << c.script << ": " << e.what();
        EXPECT_EQ(e.kind(), RunError::Kind::timed_out) << c.script;
      }
      // The label is the file name of the program's path, so /bin/sh is counted as "sh".
      EXPECT_EQ(counted("sh"), c.counted) << c.script << (awaited ? " (awaited)" : "");
    }
  }
  // A program that cannot be started counts too, under the name it was asked for: one awaited run
  // and one synchronous run make 2.
  EXPECT_THROW(vorn::testing::run_on(rt, runner->run(CommandSpec("/nonexistent/rctl", {}))),
               RunError);
  EXPECT_THROW((void)runner->run_sync(CommandSpec("/nonexistent/rctl", {})), RunError);
  EXPECT_EQ(counted("rctl"), 2);
}

// The decorator counts what the runner below answers, a test double included.
TEST_F(CountingRunnerTest, CountsTheAnswersOfTheRunnerBelow) {
  auto script = std::make_shared<ScriptedRunner>();
  script->expect({"/sbin/ifconfig", "vorn-vx42", "up"}, CommandOutput{"", "gone\n", 1, {}});
  script->expect_spawn_error({"/sbin/pfctl", "-sr"},
                             std::make_error_code(std::errc::no_such_file_or_directory));
  script->expect({"/sbin/route", "-n", "get", "default"}, CommandOutput{"ok\n", "", 0, {}});
  FailureCountingRunner runner(script);
  EXPECT_EQ(runner.run_sync(CommandSpec("/sbin/ifconfig", {"vorn-vx42", "up"})).err, "gone\n");
  EXPECT_THROW((void)runner.run_sync(CommandSpec("/sbin/pfctl", {"-sr"})), RunError);
  EXPECT_TRUE(runner.run_sync(CommandSpec("/sbin/route", {"-n", "get", "default"})).success());
  // Comparing the whole map also proves that the successful route run left no entry.
  EXPECT_EQ(g_counted, (std::map<std::string, int>{{"ifconfig", 1}, {"pfctl", 1}}));
}

TEST(CommandSpecDecoding, OutputIsTextOnlyWhenTheSpecAsksForIt) {
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 2}};
  SystemRunner runner;
  // The shell's printf writes the octal escapes as the single bytes 0xFF and 0xFE, neither of
  // which can occur in UTF-8.
  CommandSpec spec("/bin/sh", {"-c", "printf 'a\\377b'; printf '\\376' >&2"});
  const CommandOutput raw = vorn::testing::run_on(rt, runner.run(spec));
  EXPECT_EQ(raw.out, "a\377b");
  EXPECT_EQ(raw.err, "\376");
  spec.decode_utf8 = true;
  for (const CommandOutput& text :
       {vorn::testing::run_on(rt, runner.run(spec)), runner.run_sync(spec)}) {
    // Each invalid byte becomes U+FFFD, three bytes long. The literal is split because a hex
    // escape would otherwise take the following b as another digit.
    EXPECT_EQ(text.out,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(text.err, "\xEF\xBF\xBD");
  }
  // The scripted runner answers as the real one would.
  ScriptedRunner script;
  // The same answer is scripted twice, once for the raw run and once for the decoded one.
  script.expect({"/bin/tool"}, CommandOutput{"x\377", "", 0, {}});
  script.expect({"/bin/tool"}, CommandOutput{"x\377", "", 0, {}});
  CommandSpec tool("/bin/tool", {});
  EXPECT_EQ(script.run_sync(tool).out, "x\377");
  tool.decode_utf8 = true;
  EXPECT_EQ(script.run_sync(tool).out, "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vorn
