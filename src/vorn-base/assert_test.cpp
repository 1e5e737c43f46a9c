#include "vorn-base/assert.hpp"

#include <gtest/gtest.h>

namespace vorn::assert_test {
namespace {

int checked_half(int n) {
  VORN_ASSERT(n % 2 == 0, "{} is odd", n);
  return n / 2;
}

TEST(AssertTest, HoldingConditionGoesOn) { EXPECT_EQ(checked_half(8), 4); }

// The failed check names the file, the line, the condition and the formatted message.
TEST(AssertDeathTest, BrokenConditionAbortsWithFileLineAndMessage) {
  EXPECT_DEATH(checked_half(7),
               "vorn: assertion failed at .*assert_test\\.cpp:9: n % 2 == 0: 7 is odd");
}

// The message is formatted only when the condition fails: its arguments may be costly.
TEST(AssertTest, MessageIsFormattedOnlyOnFailure) {
  int formatted = 0;
  auto costly = [&] {
    ++formatted;
    return 1;
  };
  VORN_ASSERT(true, "{}", costly());
  EXPECT_EQ(formatted, 0);
}

}  // namespace
}  // namespace vorn::assert_test
