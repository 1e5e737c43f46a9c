#include "vorn-runtime/devfs.hpp"

#include <gtest/gtest.h>

namespace vorn::runtime {
namespace {

TEST(DevfsArgs, RuleCommands) {
  EXPECT_EQ(args_rule_show(5000), (std::vector<std::string>{"rule", "-s", "5000", "show"}));
  EXPECT_EQ(args_rule_delset(5000), (std::vector<std::string>{"rule", "-s", "5000", "delset"}));
  EXPECT_EQ(args_rule_add(5000, {"path", "shm/*", "unhide"}),
            (std::vector<std::string>{"rule", "-s", "5000", "add", "path", "shm/*", "unhide"}));
}

TEST(DevfsParse, StripsRuleNumbersAndSkipsBlankLines) {
  struct Case {
    std::string out;
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      {"", {}},
      {"100 include 1\n200 include 2\r\n", {"include 1", "include 2"}},
      {"\n   \n100   path shm unhide  \n", {"path shm unhide"}},
      {"lonely\n", {"lonely"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rule_show(c.out), c.bodies) << c.out;
  EXPECT_EQ(expected_rule_bodies(),
            (std::vector<std::string>{"include 1", "include 2", "include 3", "path shm unhide",
                                      "path shm/* unhide"}));
}

}  // namespace
}  // namespace vorn::runtime
