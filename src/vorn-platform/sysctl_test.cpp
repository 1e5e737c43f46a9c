/*
 * Drives Sysctl against a scripted runner, so no real program is started. Each test in the fixture
 * first queues the expected command lines with their results, then runs the coroutines to
 * completion on a local io_context. The error texts are compared in full, which makes the wording
 * part of what is tested. The integer parser is also tested directly at its limits.
 */
#include "vorn-platform/sysctl.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn::platform {
namespace {

const std::string kSysctlProgram = "/sbin/sysctl";

struct SysctlFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  // Must stay declared after runner, since members are initialised in declaration order and this
  // one copies the pointer.
  Sysctl sysctl{kSysctlProgram, runner};

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io, std::move(task));
  }
  void expect_sysctl(const std::string& name, int code, std::string out, std::string err = {}) {
    CommandOutput o;
    o.exit_code = code;
    o.out = std::move(out);
    o.err = std::move(err);
    // The whole argument list is given, so a change to what args_get builds shows up here.
    runner->expect({kSysctlProgram, "-n", name}, std::move(o));
  }
  // Checks both directions: no command ran that was not scripted, and no scripted command was left
  // unrun.
  void TearDown() override {
    EXPECT_TRUE(runner->unexpected_calls().empty());
    EXPECT_TRUE(runner->unmet_expectations().empty());
  }
};

TEST_F(SysctlFixture, ReadsOneTrimmedLineAndRefusesTheRest) {
  expect_sysctl("a", 0, " 1 \n");
  expect_sysctl("b", 0, "");
  expect_sysctl("c", 0, "\n");
  expect_sysctl("d", 0, "1\n2\n");
  expect_sysctl("e", 0, "1.5\n");
  expect_sysctl("f", 0, "+7\n");
  expect_sysctl("g", 1, "", "sysctl: unknown oid 'g'\n");
  EXPECT_EQ(run(sysctl.get_u64("a")), 1U);
  // Generic over the task, because get yields a string and get_u64 a number; a task that does not
  // throw gives a text that matches none of the expected messages.
  const auto error_of = [&](auto task) {
    try {
      run(std::move(task));
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(
      error_of(sysctl.get("b")),
      "unexpected output from `/sbin/sysctl -n b`: expected one line of output, got none; raw "
      "stdout: \"\"");
  // A lone line feed is refused as an empty value, not as missing output, unlike "b".
  EXPECT_EQ(error_of(sysctl.get("c")),
            "unexpected output from `/sbin/sysctl -n c`: expected a non-empty value; raw stdout: "
            "\"\\n\"");
  EXPECT_EQ(error_of(sysctl.get("d")),
            "unexpected output from `/sbin/sysctl -n d`: expected exactly one line of output, got "
            "more; raw stdout: \"1\\n2\\n\"");
  // get accepts "1.5" as one line; the refusal comes from parse_u64, so the message starts with
  // the get_u64 wording.
  const auto fractional = error_of(sysctl.get_u64("e"));
  EXPECT_EQ(
      fractional,
      "sysctl -n e returned \"1.5\": expected an unsigned integer, got \"1.5\": invalid digit "
      "found in string");
  EXPECT_EQ(run(sysctl.get_u64("f")), 7U);
  EXPECT_EQ(error_of(sysctl.get("g")),
            "`/sbin/sysctl -n g` failed with exit code 1; stderr: \"sysctl: unknown oid 'g'\"");
}

TEST(ParseU64, Refusals) {
  EXPECT_EQ(parse_u64("").error(),
            "expected an unsigned integer, got \"\": cannot parse integer from empty string");
  EXPECT_EQ(parse_u64("+").error(),
            "expected an unsigned integer, got \"+\": invalid digit found in string");
  // One above the largest 64-bit value is refused, and the largest itself is accepted below.
  EXPECT_EQ(parse_u64("18446744073709551616").error(),
            "expected an unsigned integer, got \"18446744073709551616\": number too large to fit "
            "in target type");
  EXPECT_EQ(*parse_u64("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace vorn::platform
