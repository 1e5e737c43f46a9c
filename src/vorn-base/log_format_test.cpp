#include "vorn-base/log/log_format.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace vorn::logging {
namespace {

// 2026-12-17T10:20:30.123456789Z
constexpr Timestamp kTime{1'797'502'830, 123'456'789};

Record record(Level level, std::string_view target, std::string_view message,
              const std::vector<Field>& fields, const Span* span = nullptr) {
  Record r;
  r.time = kTime;
  r.level = level;
  r.target = target;
  r.message = message;
  r.fields = fields;
  r.span = span;
  return r;
}

TEST(TextLine, LayoutWithTypedFields) {
  const std::vector<Field> fields = {
      {"key", 7},          {"ratio", 0.5},        {"whole", 2.0},
      {"ok", true},        {"name", "a \"b\"\n"}, {"error", display(std::string("disk full"))},
      {"secret", redacted}};
  EXPECT_EQ(format_text_line(record(Level::info, "vornd::node", "node joined", fields)),
            "2026-12-17T10:20:30.123456Z  INFO vornd::node: node joined key=7 ratio=0.5 "
            "whole=2.0 ok=true name=\"a \\\"b\\\"\\n\" error=disk full secret=<redacted>\n");
}

TEST(TextLine, LevelsAreRightAligned) {
  const std::vector<Field> none;
  const std::pair<Level, const char*> cases[] = {
      {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
      {Level::warn, " WARN"},  {Level::error, "ERROR"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(format_text_line(record(level, "t", "m", none)),
              fmt::format("2026-12-17T10:20:30.123456Z {} t: m\n", text));
  }
}

TEST(TextLine, SpansOutermostFirst) {
  const Span task("task", {{"task_id", "abc"}, {"slot", 2U}});
  const Span attempt = task.child("attempt");
  const std::vector<Field> fields = {{"code", -1}};
  EXPECT_EQ(format_text_line(record(Level::warn, "agent", "exited", fields, &attempt)),
            "2026-12-17T10:20:30.123456Z  WARN task{task_id=\"abc\" slot=2}:attempt: agent: "
            "exited code=-1\n");
}

TEST(TextLine, EmptyMessageShowsOnlyFields) {
  const std::vector<Field> fields = {{"a", 1}, {"b", 2}};
  EXPECT_EQ(format_text_line(record(Level::info, "t", "", fields)),
            "2026-12-17T10:20:30.123456Z  INFO t: a=1 b=2\n");
}

TEST(TextLine, ColourOnlyWhenAsked) {
  const std::vector<Field> fields = {{"k", 1}};
  const Span s("s");
  const std::string plain = format_text_line(record(Level::error, "t", "m", fields, &s), false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const std::string coloured = format_text_line(record(Level::error, "t", "m", fields, &s), true);
  EXPECT_EQ(coloured,
            "\x1b[2m2026-12-17T10:20:30.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[1ms\x1b[0m"
            "\x1b[2m:\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\n");
}

TEST(JsonLine, LayoutAndKinds) {
  const std::vector<Field> fields = {
      {"count", 3U},          {"neg", -4},
      {"ok", false},          {"name", "x\ty"},
      {"error", display(42)}, {"nan", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(format_json_line(record(Level::debug, "vornd::node", "hello \"there\"", fields)),
            "{\"timestamp\":\"2026-12-17T10:20:30.123456Z\",\"level\":\"DEBUG\",\"fields\":{"
            "\"message\":\"hello \\\"there\\\"\",\"count\":3,\"neg\":-4,\"ok\":false,"
            "\"name\":\"x\\ty\",\"error\":\"42\",\"nan\":null},\"target\":\"vornd::node\"}\n");
}

TEST(JsonLine, SpansAndSpanList) {
  const Span task("task", {{"task_id", "abc"}});
  const Span attempt = task.child("attempt", {{"n", 2}});
  const std::vector<Field> none;
  EXPECT_EQ(
      format_json_line(record(Level::info, "agent", "m", none, &attempt)),
      "{\"timestamp\":\"2026-12-17T10:20:30.123456Z\",\"level\":\"INFO\",\"fields\":{"
      "\"message\":\"m\"},\"target\":\"agent\",\"span\":{\"n\":2,\"name\":\"attempt\"},"
      "\"spans\":[{\"task_id\":\"abc\",\"name\":\"task\"},{\"n\":2,\"name\":\"attempt\"}]}\n");
}

TEST(JsonLine, EveryLineParsesWhateverTheInput) {
  const Span s("weird\"span", {{"bytes", "\xff\xfe"}, {"ctl", std::string("\x01\x1f\0", 3)}});
  const std::vector<std::vector<Field>> field_sets = {
      {},
      {{"multi", "line one\nline two\r\n"}},
      {{"bad utf8", "\xc3(\xed\xa0\x80"}, {"emoji", "\U0001F600"}},
      {{"inf", std::numeric_limits<double>::infinity()}, {"big", UINT64_MAX}},
      {{"min", INT64_MIN}, {"f", 1e300}},
  };
  for (const auto& fields : field_sets) {
    for (const Span* span : {static_cast<const Span*>(nullptr), &s}) {
      const std::string line = format_json_line(
          record(Level::error, "t\\x", "message\nwith \x7f lines\xff", fields, span));
      ASSERT_EQ(line.back(), '\n');
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // exactly one line
      const auto json = nlohmann::json::parse(line);        // throws if malformed
      EXPECT_EQ(json["level"], "ERROR");
      EXPECT_EQ(json["target"], "t\\x");
      EXPECT_EQ(json["fields"]["message"], "message\nwith \x7f lines\ufffd");
      EXPECT_EQ(json.contains("spans"), span != nullptr);
    }
  }
}

}  // namespace
}  // namespace vorn::logging
