#include "vorn-agent/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "vorn-base/command_failures.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::agent {
namespace {

std::mutex g_runner_counts_mutex;
std::map<std::string, int> g_runner_counts;

void count_runner_failure(std::string_view tool) noexcept {
  std::lock_guard lock(g_runner_counts_mutex);
  ++g_runner_counts[std::string(tool)];
}

struct RecorderScope {
  RecorderScope() {
    g_runner_counts.clear();
    install_command_failure_recorder(&count_runner_failure);
  }
  ~RecorderScope() { install_command_failure_recorder(nullptr); }
};

TEST(AgentRunner, CountsEveryUnsuccessfulRunAndDecodesText) {
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 2}};
  RecorderScope scope;
  AgentRunner runner(std::make_shared<SystemRunner>());
  auto run = [&](std::vector<std::string> args) {
    return vorn::testing::run_on(rt, runner.run(CommandSpec("/bin/sh", std::move(args))));
  };
  EXPECT_EQ(run({"-c", "exit 0"}).exit_code, 0);
  EXPECT_EQ(g_runner_counts["sh"], 0);
  EXPECT_EQ(run({"-c", "exit 1"}).exit_code, 1);
  EXPECT_EQ(g_runner_counts["sh"], 1);
  const auto killed = run({"-c", "kill -9 $$"});
  EXPECT_FALSE(killed.exit_code.has_value());
  EXPECT_EQ(g_runner_counts["sh"], 2);
  EXPECT_EQ(run({"-c", "printf 'a\\377b'"}).out,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_THROW(vorn::testing::run_on(rt, runner.run(CommandSpec("/nonexistent/rctl", {}))),
               RunError);
  EXPECT_EQ(g_runner_counts["rctl"], 1);
}

}  // namespace
}  // namespace vorn::agent
