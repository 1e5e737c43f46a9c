/*
 * Checks the filter grammar, the matching of targets and the order in which filter sources apply,
 * along with the command-line names. Valid texts go through the parse helper and are judged by
 * what the resulting filter lets through; malformed ones go to Filter::parse directly, because
 * there the refusal is the expected result.
 */
#include "vorn-base/log/log_filter.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/logging.hpp"

namespace vorn::logging {
namespace {

// On a parse failure this records the error and returns an everything-off filter, so the caller
// never dereferences an empty result.
Filter parse(std::string_view text) {
  auto f = Filter::parse(text);
  EXPECT_TRUE(f.has_value()) << text << ": " << f.error();
  return f ? *f : Filter();
}

TEST(LogFilter, ParsesLevelsAndDirectives) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  // The last row covers blanks and a trailing comma: it reads as vornd=debug, then info, then an
  // empty piece that is skipped, and "vornd::y" gets debug from its parent target.
  const Case cases[] = {
      {"info", Level::info, "vornd::api", true},
      {"info", Level::debug, "vornd::api", false},
      {"INFO", Level::info, "x", true},
      {"off", Level::error, "x", false},
      {"trace", Level::trace, "x", true},
      {"vornd::node=debug,warn", Level::debug, "vornd::node::x", true},
      {"vornd::node=debug,warn", Level::debug, "vornd::node", true},
      {"vornd::node=debug,warn", Level::info, "vornd::api", false},
      {"vornd::node=debug,warn", Level::warn, "vornd::api", true},
      {"vornd::node=debug,warn", Level::debug, "vornd::nodes", false},  // not a path segment
      {"vornd::node=debug", Level::error, "vornd::api", false},         // no default: off
      {"vornd=info,vornd::node=trace", Level::trace, "vornd::node::agent", true},
      {"vornd=info,vornd::node=trace", Level::debug, "vornd::api", false},
      {"vornd::node=trace,vornd=info", Level::trace, "vornd::node::agent", true},  // longest wins
      {"vornd::node=off,debug", Level::error, "vornd::node", false},
      {"orchestrator=debug", Level::debug, "orchestrator.replicated", true},
      {"orchestrator=debug", Level::debug, "orchestrators", false},
      {"x=debug,x=warn", Level::info, "x", false},  // the later directive for a target wins
      {" vornd = debug , info ,", Level::debug, "vornd::y", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.filter).enabled(c.level, c.target), c.enabled)
        << c.filter << " / " << level_name(c.level) << " / " << c.target;
  }
}

TEST(LogFilter, RefusesMalformedTexts) {
  // The reasons differ: no directive at all in the first three, an unknown level in "vornd=loud",
  // an empty target in "=info", a bare word that is no level in "vornd::node", and characters a
  // target may not hold in "vornd[span]=info" and "a b=info".
  for (const char* text : {"", "  ", ",", "loud", "vornd=loud", "=info", "vornd::node",
                           "vornd[span]=info", "a b=info", "info=vornd"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
  // The message quotes the level text alone, not the whole directive.
  EXPECT_EQ(Filter::parse("vornd=loud").error(),
            "\"loud\" is not a level (off, error, warn, info, debug, trace)");
}

TEST(LogFilter, MostVerboseLevelBoundsEveryTarget) {
  EXPECT_EQ(parse("info").most_verbose(), LevelFilter::info);
  // The bound comes from the single directive for vornd::node, although other targets stop at
  // warn.
  EXPECT_EQ(parse("warn,vornd::node=trace").most_verbose(), LevelFilter::trace);
  EXPECT_EQ(parse("off").most_verbose(), LevelFilter::off);
}

TEST(ResolveFilter, EnvironmentWinsThenLogLevelThenInfo) {
  // A valid environment filter wins over --log-level.
  Filter f = resolve_filter("debug", "error");
  // The level text "error" would have refused this debug event, so passing shows that the
  // environment text was used.
  EXPECT_TRUE(f.enabled(Level::debug, "vornd"));
  // A malformed environment filter is ignored: --log-level applies.
  f = resolve_filter("nonsense=", "warn");
  EXPECT_FALSE(f.enabled(Level::info, "vornd"));
  EXPECT_TRUE(f.enabled(Level::warn, "vornd"));
  // Unset environment: --log-level.
  f = resolve_filter(std::nullopt, "error");
  EXPECT_FALSE(f.enabled(Level::warn, "vornd"));
  // Both malformed: info.
  f = resolve_filter("=", "very loud");
  // Info passing and debug failing together pin the threshold to exactly info.
  EXPECT_TRUE(f.enabled(Level::info, "vornd"));
  EXPECT_FALSE(f.enabled(Level::debug, "vornd"));
}

TEST(LogNames, CommandLineNames) {
  EXPECT_EQ(parse_log_format("json"), LogFormat::json);
  // Unlike filter levels, these names are matched with their case.
  EXPECT_EQ(parse_log_format("JSON"), std::nullopt);
  EXPECT_EQ(parse_log_target("stdout"), LogTarget::standard_output);
  EXPECT_EQ(parse_log_target("syslog"), LogTarget::syslog);
  EXPECT_EQ(name(LogTarget::standard_output), "stdout");
  EXPECT_EQ(name(LogFormat::text), "text");
}

}  // namespace
}  // namespace vorn::logging
