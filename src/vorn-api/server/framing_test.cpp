/*
 * Pins down the exact bytes of stream frames and the texts and limits of the time helpers. The
 * framing tests compare whole strings, including the zero bytes in the headers. The time tests are
 * mostly tables in which neighbouring rows sit on either side of a threshold, so a shifted limit
 * or changed rounding fails on a named row.
 */
#include "vorn-api/server/framing.hpp"

#include <gtest/gtest.h>

#include "vorn-api/timefmt.hpp"

namespace vorn::api {
namespace {

using namespace std::chrono_literals;

Time at_ns(std::int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

TEST(Framing, FiveBytesOnStandardOutput) {
  // The explicit length, 8 header bytes plus 5, is needed because a plain literal would end at the
  // first zero byte.
  EXPECT_EQ(framing::encode(1, "hello"), std::string("\x01\0\0\0\0\0\0\x05hello", 13));
}

TEST(Framing, EmptyPayloadIsOneHeader) {
  EXPECT_EQ(framing::encode(2, ""), std::string("\x02\0\0\0\0\0\0\0", 8));
}

TEST(Framing, LengthIsBigEndian) {
  // 66051 bytes, chosen so that the three low length bytes differ and a swapped order would show.
  const std::string payload(0x010203, 'x');
  const auto frame = framing::encode(2, payload);
  // An assertion that stops the test, so substr below works on a frame of the expected size.
  ASSERT_EQ(frame.size(), payload.size() + 8);
  EXPECT_EQ(frame.substr(0, 8), std::string("\x02\0\0\0\0\x01\x02\x03", 8));
}

TEST(Framing, TimestampLeadsThePayload) {
  // 2024-05-01T12:30:45Z
  const LogFrame frame{at_ns(1714566645LL * 1'000'000'000), "line\n", 2, false};
  // Whole seconds print no fraction, and one space separates the time from the line.
  EXPECT_EQ(framing::encode_log_frame(frame, true),
            framing::encode(2, "2024-05-01T12:30:45Z line\n"));
  EXPECT_EQ(framing::encode_log_frame(frame, false), framing::encode(2, "line\n"));
  // Lines that carry their own times go out as they are.
  const LogFrame stamped{at_ns(0), "2024-05-01T12:30:45Z a\n2024-05-01T12:30:46Z b\n", 1, true};
  EXPECT_EQ(framing::encode_log_frame(stamped, true), framing::encode(1, stamped.data));
}

TEST(TimeFormat, Rfc3339TrimsTheFraction) {
  EXPECT_EQ(timefmt::rfc3339_nano(at_ns(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(timefmt::rfc3339_nano(at_ns(1'500'000'000)), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(timefmt::rfc3339_nano(at_ns(100)), "1970-01-01T00:00:00.0000001Z");
  // 120,000,000 ns prints as ".12": trailing zeros go, while the leading zeros of the 100 ns case
  // above stay.
  EXPECT_EQ(timefmt::rfc3339_nano(at_ns(1714566645LL * 1'000'000'000 + 120'000'000)),
            "2024-05-01T12:30:45.12Z");
}

TEST(TimeFormat, ParseTimestampTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ns;  // nullopt: no time given
  };
  // Blank text parses as "no time given". A tenth fraction digit does not reach the result, the
  // sign covers the fraction too (-5.25 is -5,250,000,000 ns), and 14:30:45+02:00 is the same
  // instant as 12:30:45Z.
  const Case cases[] = {
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"60", 60'000'000'000},
      {"+60", 60'000'000'000},
      {"60.5", 60'500'000'000},
      {"60.", 60'000'000'000},
      {"60.1234567891", 60'123'456'789},
      {"-5.25", -5'250'000'000},
      {" 7 ", 7'000'000'000},
      {"2024-05-01T14:30:45+02:00", 1714566645LL * 1'000'000'000},
      {"2024-05-01T12:30:45.5Z", 1714566645LL * 1'000'000'000 + 500'000'000},
  };
  for (const auto& c : cases) {
    const auto parsed = timefmt::parse_timestamp(c.text);
    // Two levels: the outer value says the text was accepted, the inner one whether it named a
    // time.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    if (!c.ns) {
      EXPECT_FALSE(parsed->has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed->has_value()) << c.text;
      EXPECT_EQ((*parsed)->time_since_epoch().count(), *c.ns) << c.text;
    }
  }
}

TEST(TimeFormat, ParseTimestampRefusals) {
  // A fraction needs digits before the point, so ".5" fails although "60." passes; the last entry
  // is too large for a signed 64-bit number.
  for (const char* text : {"1.2.3", "soon", ".5", "-", "1e3", "99999999999999999999"}) {
    const auto parsed = timefmt::parse_timestamp(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), fmt::format("invalid time format \"{}\": expected unix seconds "
                                          "(optionally with a nanosecond fraction) or an RFC 3339 "
                                          "timestamp",
                                          text));
  }
  // The message quotes the text trimmed and with its inner quote escaped; 27 characters reach just
  // past the colon.
  EXPECT_EQ(timefmt::parse_timestamp(" a\"b ").error().substr(0, 27),
            "invalid time format \"a\\\"b\":");
}

TEST(TimeFormat, HumanizeDurationTable) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Hours are rounded, so 5400 s (1.5 h) reads "2 hours"; the other units are cut down: 335 h is
  // 13.96 days and reads "13 days". Weeks start at 14 days, months at 60 and years at 730, with a
  // month counted as 30 days.
  const Case cases[] = {
      {900ms, "Less than a second"},
      {1s, "1 second"},
      {59s, "59 seconds"},
      {60s, "About a minute"},
      {119s, "About a minute"},
      {3599s, "59 minutes"},
      {3600s, "About an hour"},
      {5399s, "About an hour"},
      {5400s, "2 hours"},
      {47h, "47 hours"},
      {48h, "2 days"},
      {335h, "13 days"},
      {336h, "2 weeks"},
      {1439h, "8 weeks"},
      {1440h, "2 months"},
      {17519h, "24 months"},
      {17520h, "2 years"},
  };
  for (const auto& c : cases) EXPECT_EQ(timefmt::humanize_duration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace vorn::api
