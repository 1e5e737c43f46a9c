// Test fixture: a fresh hostsim state directory (state mode: nothing reaches the kernel) and the
// daemon's wrappers pointed at the stand-ins through the environment, as vornd finds them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "mounts.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/platform.hpp"

namespace hostsim::testing {

struct SimRootFixture : ::testing::Test {
  // Removed after the tear-down has taken every mount below it.
  vorn::testing::TempDir sim_dir{"vorn-hostsim-net"};
  std::filesystem::path sim = sim_dir.path();
  boost::asio::io_context io;

  void SetUp() override {
    ::setenv(vorn::platform::kHostsimRootEnv, sim.c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, VORN_TEST_TOOL_PREFIX, 1);
    ASSERT_EQ(ctl({"init"}).exit_code, 0);
  }
  void TearDown() override {
    // A mount a test made below the state directory, wherever a tool moved it, goes first:
    // removing the directory cannot take a mounted one along.
    unmount_below(sim);
    ::unsetenv(vorn::platform::kHostsimRootEnv);
    ::unsetenv(vorn::platform::kToolPrefixEnv);
  }

  static vorn::CommandOutput run_program(const std::string& program, std::vector<std::string> args,
                                         std::optional<std::string> input = std::nullopt) {
    vorn::CommandSpec spec(program, std::move(args));
    spec.stdin_data = std::move(input);
    return vorn::SystemRunner().run_sync(spec);
  }
  static vorn::CommandOutput ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "ctl");
    return run_program(VORN_TEST_HOSTSIM_BIN, std::move(args));
  }
  static vorn::CommandOutput tool(const std::string& path, std::vector<std::string> args,
                                  std::optional<std::string> input = std::nullopt) {
    return run_program(std::string(VORN_TEST_TOOL_PREFIX) + path, std::move(args),
                       std::move(input));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io, std::move(task));
  }
  // The error of type E a failing task throws.
  template <typename E, typename T>
  E error_of(boost::asio::awaitable<T> task) {
    try {
      vorn::testing::run_until_done(io, std::move(task));
    } catch (const E& e) {
      return e;
    }
    throw std::runtime_error("the task did not fail as expected");
  }
};

}  // namespace hostsim::testing
