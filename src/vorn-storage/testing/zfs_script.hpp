// Test support: the canned zfs answers and command lines the scripted-runner tests expect.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn::storage::zfs_testing {

// A finished run with this exit code and output.
inline CommandOutput exited(int code, std::string out = {}, std::string err = {}) {
  CommandOutput o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// The tool's answer for a dataset that does not exist.
inline CommandOutput missing(const std::string& name) {
  return exited(1, "", "cannot open '" + name + "': dataset does not exist\n");
}

// The full command line: "/sbin/zfs" and the arguments.
inline std::vector<std::string> zfs_argv(std::vector<std::string> args) {
  args.insert(args.begin(), "/sbin/zfs");
  return args;
}

// A test over a scripted runner that fails on any command left unexpected or unrun.
struct ScriptedZfsTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return testing::run_until_done(io, std::move(task));
  }
  void TearDown() override {
    EXPECT_TRUE(runner->unexpected_calls().empty());
    EXPECT_TRUE(runner->unmet_expectations().empty());
  }
};

}  // namespace vorn::storage::zfs_testing
