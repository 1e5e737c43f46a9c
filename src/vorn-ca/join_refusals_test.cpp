#include "vorn-ca/join_refusals.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"

namespace vorn::ca {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using Reason = JoinRefusals::Reason;

TEST(JoinRefusals, SourceIsTheAddressWithoutThePort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"10.0.0.1:4242", "10.0.0.1"},   {"[::1]:80", "::1"}, {"ipv4:127.0.0.1:5555", "127.0.0.1"},
      {"ipv6:[fe80::1]:9", "fe80::1"}, {"::1", "::1"},      {"unknown", "unknown"}};
  for (const auto& [peer, source] : cases) EXPECT_EQ(JoinRefusals::source_of(peer), source) << peer;
}

TEST(JoinRefusals, OneWarnPerSourceAndMinuteWithTheCountAndADelayPastTwenty) {
  logging::ScopedCapture capture;
  auto clock = std::make_shared<ManualClock>();
  JoinRefusals refusals("vornd::identity", clock);
  const logging::EventMatch warned{
      .level = Level::warn, .target = "vornd::identity", .message_contains = "refused a join"};

  // The first refusal is logged at once; the next 19 of the minute are only counted.
  EXPECT_EQ(refusals.refused("10.0.0.1:1000", Reason::UnknownToken), 0ms);
  ASSERT_EQ(capture.count(warned), 1U);
  const auto first = capture.matching(warned).front();
  EXPECT_EQ(first.field_text("peer"), "10.0.0.1");
  EXPECT_EQ(first.field_text("reason"), "unknown_token");
  EXPECT_EQ(first.field_text("count"), "1");
  for (int i = 2; i <= 20; ++i) {
    EXPECT_EQ(refusals.refused(fmt::format("10.0.0.1:{}", 1000 + i), Reason::UnknownToken), 0ms);
    clock->advance(1s);
  }
  // More than 20 within the minute: held back one second each, still one line.
  EXPECT_EQ(refusals.refused("10.0.0.1:2000", Reason::MalformedToken), 1000ms);
  EXPECT_EQ(refusals.refused("10.0.0.1:2001", Reason::UnknownToken), 1000ms);
  EXPECT_EQ(capture.count(warned), 1U);
  // Another source is counted on its own.
  EXPECT_EQ(refusals.refused("10.0.0.2:1", Reason::MalformedToken), 0ms);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .fields = {{"peer", "10.0.0.2"}, {"reason", "malformed_token"}}}),
            1U);

  // A minute after the first line: the next refusal is logged with what was counted since, and
  // the source starts a new window without delay.
  clock->advance(41s);
  EXPECT_EQ(refusals.refused("10.0.0.1:3000", Reason::UnknownToken), 0ms);
  const auto lines = capture.matching({.level = Level::warn, .fields = {{"peer", "10.0.0.1"}}});
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines.back().field_text("count"), "22");
}

}  // namespace
}  // namespace vorn::ca
