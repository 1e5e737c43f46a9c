/*
 * Checks settle_dollars through both of its results: the positions of refused dollars and the text
 * it hands back. Refusals are joined by newlines and compared with a message built for an expected
 * line and column, so the wording is pinned as well.
 */
#include "vorn-cli/compose/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::cli::compose {
namespace {

// A text without refusals gives an empty string here, so a missed reference shows up as a failed
// comparison.
std::string settle_error(std::string_view text) {
  return fmt::format("{}", fmt::join(settle_dollars(text, "c.yaml").refused, "\n"));
}

std::string refused_at(int line, int column) {
  return "c.yaml: line " + std::to_string(line) + " column " + std::to_string(column) +
         ": variable interpolation is not implemented: substitute the value before deploying, or "
         "write `$$` for a literal dollar";
}

TEST(SettleDollars, VariableReferencesFailAtTheirDollar) {
  struct Case {
    const char* text;
    int line;
    int column;
  };
  // In `$$$HOME` the first two dollars pair off and the third is refused at column 3; a tab and
  // `é` count as one column each.
  const Case cases[] = {
      {"services:\n  web:\n    image: $HOME\n", 3, 12},
      {"a: 1\nb: 2\nc:      $HOME\n", 3, 9},
      {"$$$HOME\n", 1, 3},
      {"x: ${X}\n", 1, 4},
      {"a: 1 # see $PATH\n", 1, 12},
      {"\t$_x\n", 1, 2},
      {"é$a\n", 1, 2},
      {"a: $$ then $z\n", 1, 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settle_error(c.text), refused_at(c.line, c.column)) << c.text;
}

TEST(SettleDollars, EveryReferenceIsRefusedAndKeptInTheWorkingText) {
  const SettledText settled = settle_dollars("a: $X\nb: $$Y ${Z}\n", "c.yaml");
  EXPECT_EQ(settled.text, "a: $X\nb: $Y ${Z}\n");
  EXPECT_EQ(fmt::format("{}", fmt::join(settled.refused, "\n")),
            refused_at(1, 4) + "\n" + refused_at(2, 8));
}

TEST(SettleDollars, OtherDollarsPassAndDoubleDollarsHalve) {
  struct Case {
    const char* text;
    const char* working;
  };
  // A halved pair is not looked at again: `$$HOME` becomes `$HOME` without a refusal.
  const Case cases[] = {
      {"a: $$HOME\n", "a: $HOME\n"},
      {"a: $1 $ b\n", "a: $1 $ b\n"},
      {"a: x$", "a: x$"},
      {"a: $\nb: $é\n", "a: $\nb: $é\n"},
      {"a: $$$$\n", "a: $$\n"},
      {"r: \r$9\n", "r: \r$9\n"},
  };
  for (const auto& c : cases) {
    const SettledText settled = settle_dollars(c.text, "c.yaml");
    EXPECT_EQ(settled.text, c.working) << c.text;
    EXPECT_TRUE(settled.refused.empty()) << c.text;
  }
}

}  // namespace
}  // namespace vorn::cli::compose
