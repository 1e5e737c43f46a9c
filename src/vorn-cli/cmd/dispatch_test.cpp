#include "vorn-cli/cmd/dispatch.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vorn-base/error.hpp"

namespace vorn::cli {
namespace {

TEST(ExitCode, ClampedToAProcessStatus) {
  EXPECT_EQ(exit_code(-1), 0);
  EXPECT_EQ(exit_code(std::numeric_limits<std::int64_t>::min()), 0);
  EXPECT_EQ(exit_code(0), 0);
  EXPECT_EQ(exit_code(3), 3);
  EXPECT_EQ(exit_code(255), 255);
  EXPECT_EQ(exit_code(256), 255);
  EXPECT_EQ(exit_code(std::numeric_limits<std::int64_t>::max()), 255);
}

TEST(OneLine, MessageThenEachCauseOutermostFirst) {
  const auto error = std::make_exception_ptr(Error(
      "request GET /info to the daemon failed",
      std::make_exception_ptr(Error("connection reset", std::make_exception_ptr(Error("EPIPE"))))));
  EXPECT_EQ(one_line(error), "request GET /info to the daemon failed: connection reset: EPIPE");
  EXPECT_EQ(one_line(std::make_exception_ptr(Error("alone"))), "alone");
}

}  // namespace
}  // namespace vorn::cli
