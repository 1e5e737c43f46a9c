/*
 * Checks the helpers that turn sizes, durations, timestamps, ports and strings into printable
 * text. The size and duration tests are tables whose neighbouring inputs sit on either side of a
 * boundary, so a shifted threshold shows up. The current time is passed in as a number, which
 * keeps the results independent of the clock.
 */
#include "vorn-cli/format.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vorn::cli {
namespace {

TEST(HumanSize, DecimalUnitsRoundedHalfToEvenWithUnitFixedBeforeRounding) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // Results keep four significant digits. 999999 is 999.999 kB, which rounds to 1000 yet stays in
  // kB because the unit is already chosen. 1062500 and 1187500 are the exact ties 1.0625 and
  // 1.1875, so they go to the even last digits, 1.062 and 1.188.
  const Case cases[] = {
      {0, "0B"},
      {999, "999B"},
      {1000, "1kB"},
      {1536, "1.536kB"},
      {999999, "1000kB"},
      {1234567, "1.235MB"},
      {1062500, "1.062MB"},
      {1187500, "1.188MB"},
      {-2048, "-2.048kB"},
      {123456, "123.5kB"},
      {12345, "12.35kB"},
      {std::numeric_limits<std::int64_t>::max(), "9.223EB"},
      {std::numeric_limits<std::int64_t>::min(), "-9.223EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

TEST(HumanDuration, FirstMatchingRowOfTheTable) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // Minutes are cut down, so 3599 is still 59 minutes, while hours round to the nearest: 5400 is
  // 1.5 hours and gives 2. The longer units follow from the rounded hours: 171000 is 47.5 hours,
  // rounds to 48 and so reads as 2 days, and 1207800 rounds to 336, which is 14 days or 2 weeks.
  const Case cases[] = {
      {-5, "Less than a second"},
      {0, "Less than a second"},
      {1, "1 second"},
      {2, "2 seconds"},
      {59, "59 seconds"},
      {60, "About a minute"},
      {119, "About a minute"},
      {120, "2 minutes"},
      {3599, "59 minutes"},
      {3600, "About an hour"},
      {5399, "About an hour"},
      {5400, "2 hours"},
      {170999, "47 hours"},
      {171000, "2 days"},
      {1207799, "13 days"},
      {1207800, "2 weeks"},
      {5182199, "8 weeks"},
      {5182200, "2 months"},
      {63070199, "24 months"},
      {63070200, "2 years"},
      {std::numeric_limits<std::int64_t>::max(), "292471208677 years"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_duration(c.seconds), c.text) << c.seconds;
}

TEST(Rfc3339, ZoneAndFractionIgnoredNegativeOffsetAndMissingTimeRefused) {
  EXPECT_EQ(parse_rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339_seconds("2024-03-01T12:00:00Z"), 1709294400);
  EXPECT_EQ(parse_rfc3339_seconds("2024-03-01T12:00:00.123456789Z"), 1709294400);
  // The offset is dropped, not applied, so noon at +02:00 gives the same seconds as noon at Z.
  EXPECT_EQ(parse_rfc3339_seconds("2024-03-01T12:00:00+02:00"), 1709294400);
  EXPECT_EQ(parse_rfc3339_seconds("+2024-+03-01T12:00:00"), 1709294400);
  EXPECT_EQ(parse_rfc3339_seconds("1969-12-31T23:59:59Z"), -1);
  // Out-of-range fields roll over: February 30th is March 1st (2023 is not a leap year).
  EXPECT_EQ(parse_rfc3339_seconds("2023-02-30T00:00:00Z"),
            parse_rfc3339_seconds("2023-03-02T00:00:00Z"));
  // Unlike a plus offset, a minus offset makes the whole text unreadable.
  EXPECT_EQ(parse_rfc3339_seconds("2024-03-01T12:00:00-02:00"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_seconds("2024-03-01"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_seconds("2024-03T12:00:00Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_seconds("2024-03-01T12::00Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_seconds("2024-03-01T12:+:00Z"), std::nullopt);
  // A year too far out for 64-bit seconds has no answer rather than a wrapped one.
  EXPECT_EQ(parse_rfc3339_seconds("9223372036854775807-01-01T00:00:00Z"), std::nullopt);
}

TEST(TimestampCell, AgoTextFutureAndUnreadable) {
  EXPECT_EQ(timestamp_cell("1970-01-01T00:00:00Z", 170999), "47 hours ago");
  // The time lies 60 seconds after now, and a negative age falls into the shortest row.
  EXPECT_EQ(timestamp_cell("1970-01-01T00:01:00Z", 0), "Less than a second ago");
  EXPECT_EQ(timestamp_cell("-02:00", 100), "");
  EXPECT_EQ(timestamp_cell("2024-03-01T12:00:00-02:00", 100), "");
  // now - t saturates instead of wrapping round to a huge age.
  EXPECT_EQ(timestamp_cell("1970-01-01T00:00:01Z", std::numeric_limits<std::int64_t>::min()),
            "Less than a second ago");
  EXPECT_EQ(timestamp_cell("1969-12-31T23:59:59Z", std::numeric_limits<std::int64_t>::max()),
            human_duration(std::numeric_limits<std::int64_t>::max()) + " ago");
}

TEST(Ellipsis, CountsCharactersNotBytes) {
  EXPECT_EQ(ellipsis("abc", 3), "abc");
  // The ellipsis counts toward the limit, so 3 leaves two characters of text; a limit of 0 still
  // yields the mark for non-empty text.
  EXPECT_EQ(ellipsis("abcd", 3), "ab\u2026");
  EXPECT_EQ(ellipsis("x", 0), "\u2026");
  EXPECT_EQ(ellipsis("", 0), "");
  EXPECT_EQ(ellipsis("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
  EXPECT_EQ(ellipsis("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
}

TEST(CommandCell, TruncatesBeforeQuotingAndEscapesFourCharacters) {
  EXPECT_EQ(command_cell("0123456789abcdefghijklmno", false), "\"0123456789abcdefghi\u2026\"");
  EXPECT_EQ(command_cell("0123456789abcdefghijklmno", true), "\"0123456789abcdefghijklmno\"");
  // Quote, tab, backslash and line feed are escaped; the carriage return passes through unchanged.
  EXPECT_EQ(command_cell("say \"hi\"\t\\\n\r", false), "\"say \\\"hi\\\"\\t\\\\\\n\r\"");
}

TEST(DisplayPorts, SortedDeduplicatedWithDefaults) {
  const std::vector<api::PortSummary> ports = {
      {"", 8080, 8080, "tcp"}, {"", 53, std::nullopt, "udp"}, {"", 80, 0, ""},
      {"", 8080, 8080, "tcp"}, {"127.0.0.1", 8080, 9090, ""},
  };
  EXPECT_EQ(display_ports(ports),
            "53/udp, 80/tcp, 0.0.0.0:8080->8080/tcp, 127.0.0.1:9090->8080/tcp");
  EXPECT_EQ(display_ports({}), "");
}

TEST(Capitalize, FullUpperCaseOfTheFirstCharacterOnly) {
  EXPECT_EQ(capitalize("ready"), "Ready");
  // One character may grow into two: the leading sharp s becomes SS, while the last one stays.
  EXPECT_EQ(capitalize("\u00dfa\u00df"), "SSa\u00df");
  EXPECT_EQ(capitalize("\u00e9t\u00e9"), "\u00c9t\u00e9");
  EXPECT_EQ(capitalize("Down"), "Down");
  EXPECT_EQ(capitalize(""), "");
}

}  // namespace
}  // namespace vorn::cli
