#include "vorn-base/log/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/log/log_sink.hpp"

namespace vorn::logging {
namespace {

constexpr std::string_view kNode = "vornd::node";

// Counts how often it is formatted.
struct Expensive {
  int* formatted;
};

}  // namespace
}  // namespace vorn::logging

template <>
struct fmt::formatter<vorn::logging::Expensive> : fmt::formatter<std::string_view> {
  auto format(const vorn::logging::Expensive& e, fmt::format_context& ctx) const {
    ++*e.formatted;
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace vorn::logging {
namespace {

TEST(Log, FilteredOutEventEvaluatesAndFormatsNothing) {
  ScopedCapture capture("info");
  int formatted = 0;
  int evaluated = 0;
  auto value = [&] {
    ++evaluated;
    return 1;
  };
  VORN_DEBUG(kNode)
      .field("v", value())
      .field("e", display(Expensive{&formatted}))
      .message("{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.events().empty());

  VORN_INFO(kNode)
      .field("v", value())
      .field("e", display(Expensive{&formatted}))
      .message("{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(capture.events().size(), 1U);
  EXPECT_EQ(capture.events()[0].message, "expensive");
}

TEST(Log, TargetExpressionIsEvaluatedOnce) {
  ScopedCapture capture;
  int calls = 0;
  auto target = [&] {
    ++calls;
    return std::string_view("t");
  };
  VORN_WARN(target()).message("once");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capture.count({.level = Level::warn, .target = "t", .message = "once"}), 1U);
}

TEST(Log, CaptureMatchesByLevelTargetMessageAndFields) {
  ScopedCapture capture;
  const Span span("task", {{"task_id", "abc"}});
  VORN_INFO(kNode).in(span).field("attempt", 2).field("ok", true).message("task {} started", 7);
  VORN_ERROR("vornd::api").field("code", 500U).message("request failed");

  EXPECT_EQ(capture.count({.level = Level::info, .target = std::string(kNode)}), 1U);
  EXPECT_EQ(capture.count({.message = "task 7 started", .fields = {{"attempt", "2"}}}), 1U);
  EXPECT_EQ(capture.count({.fields = {{"task_id", "abc"}, {"ok", "true"}}}), 1U);  // span field
  EXPECT_EQ(capture.count({.message_contains = "failed", .fields = {{"code", "500"}}}), 1U);
  EXPECT_EQ(capture.count({.level = Level::warn}), 0U);
  EXPECT_EQ(capture.count({.fields = {{"attempt", "3"}}}), 0U);

  const auto events = capture.matching({.target = std::string(kNode)});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"task"});
  EXPECT_EQ(events[0].field("attempt")->value.kind(), Value::Kind::signed_int);
  EXPECT_EQ(events[0].field_text("missing"), std::nullopt);
}

TEST(Log, SecretsPrintRedacted) {
  ScopedCapture capture;
  VORN_INFO(kNode).field("unlock_key", redacted).message("key rotated");
  ASSERT_EQ(capture.events().size(), 1U);
  EXPECT_EQ(capture.events()[0].field_text("unlock_key"), "<redacted>");
}

TEST(Log, NestedScopesRestoreThePreviousOutput) {
  ScopedCapture outer;
  {
    ScopedCapture inner("warn");
    VORN_INFO(kNode).message("dropped by the inner filter");
    VORN_WARN(kNode).message("to inner");
    EXPECT_EQ(inner.events().size(), 1U);
  }
  VORN_INFO(kNode).message("to outer");
  ASSERT_EQ(outer.events().size(), 1U);
  EXPECT_EQ(outer.events()[0].message, "to outer");
}

TEST(Log, EnabledFollowsTheActiveFilter) {
  ScopedCapture capture("vornd::node=debug,warn");
  EXPECT_TRUE(enabled(Level::debug, "vornd::node::x"));
  EXPECT_FALSE(enabled(Level::info, "vornd::api"));
  EXPECT_FALSE(enabled(Level::trace, "vornd::node"));
}

TEST(Log, SpansShareTheirParents) {
  const Span root("root", {{"a", 1}});
  const Span child = root.child("child");
  EXPECT_EQ(child.parent().name(), "root");
  EXPECT_FALSE(root.parent());
  EXPECT_EQ(child.fields().size(), 0U);
  EXPECT_THROW((void)Span().name(), std::logic_error);
}

TEST(Log, ConcurrentEventsStayWholeLines) {
  char name[] = "/tmp/vorn-log-lines-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  {
    ScopedDispatch scope(
        Filter(LevelFilter::info),
        std::make_shared<FormatSink>(LogFormat::text, false, std::make_shared<FdWriter>(fd)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 300; ++i) {
          VORN_INFO("t")
              .field("thread", t)
              .field("pad", std::string(200, 'x'))
              .message("event {}", i);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::string all;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
    all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(all.data() + start, end - start);
    EXPECT_NE(line.find("  INFO t: event "), std::string_view::npos) << line;
    EXPECT_TRUE(line.ends_with("\"")) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 1200U);
}

}  // namespace
}  // namespace vorn::logging

namespace vorn::logging {
namespace {

// The macros are single statements: they nest under unbraced if/else and loops.
TEST(Log, MacrosNestUnderUnbracedStatements) {
  ScopedCapture capture;
  for (int i = 0; i < 3; ++i)
    if (i == 1)
      VORN_INFO("t").field("i", i).message("one");
    else
      VORN_DEBUG("t").field("i", i).message("other");
  EXPECT_EQ(capture.count({.level = Level::info, .fields = {{"i", "1"}}}), 1U);
  EXPECT_EQ(capture.count({.level = Level::debug}), 2U);
}

}  // namespace
}  // namespace vorn::logging
