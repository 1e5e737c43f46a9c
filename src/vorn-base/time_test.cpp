/*
 * Pins the text forms, range limits and arithmetic of instants and spans with fixed values, many
 * of them right at a limit or one step beyond it. Formatting and parsing are tested separately
 * against literal text and then against each other in a round trip. Apart from the final check,
 * which reads the wall clock, results do not depend on when the tests run. Absent results are
 * compared directly with std::nullopt.
 */
#include "vorn-base/text/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace vorn {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(Rfc3339, FormatsUtcWithTrimmedNanoseconds) {
  // Beyond plain cases the rows cover a leap day in a year divisible by 400, an instant before the
  // epoch whose fraction still counts forward, and both edges of four-digit years. 253'402'300'800
  // is the first second of year 10000, and -62'167'219'201 is the last second before year 0.
  const std::pair<Timestamp, const char*> cases[] = {
      {Timestamp{0, 0}, "1970-01-01T00:00:00Z"},
      {Timestamp{1, 500'000'000}, "1970-01-01T00:00:01.5Z"},
      {Timestamp{0, 100}, "1970-01-01T00:00:00.0000001Z"},
      {Timestamp{1'797'502'830, 0}, "2026-12-17T10:20:30Z"},
      {Timestamp{1'797'502'830, 500'000'000}, "2026-12-17T10:20:30.5Z"},
      {Timestamp{1'797'502'830, 123'456'789}, "2026-12-17T10:20:30.123456789Z"},
      {Timestamp{951'782'400, 0}, "2000-02-29T00:00:00Z"},
      {Timestamp{-1, 500'000'000}, "1969-12-31T23:59:59.5Z"},
      {Timestamp{-62'135'596'800, 0}, "0001-01-01T00:00:00Z"},
      {Timestamp{253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
      {Timestamp{253'402'300'800, 0}, "+10000-01-01T00:00:00Z"},
      {Timestamp{-62'167'219'201, 0}, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(format_rfc3339(t), text) << t.seconds << "." << t.nanos;
  }
}

TEST(Rfc3339, ExtremeSecondsDoNotOverflow) {
  EXPECT_EQ(format_rfc3339(Timestamp{kI64Max, 999'999'999}),
            "+292277026596-12-04T15:30:07.999999999Z");
  // For the lowest second count the test asks for some output and does not pin the text.
  EXPECT_FALSE(format_rfc3339(Timestamp{kI64Min, 0}).empty());
}

TEST(Rfc3339, MicrosecondFormHasSixDigits) {
  // The remaining 789 ns are cut off, not rounded up, which would have given 123457. The second
  // check shows that a zero fraction is still written in full.
  EXPECT_EQ(format_rfc3339_micros(Timestamp{1'797'502'830, 123'456'789}),
            "2026-12-17T10:20:30.123456Z");
  EXPECT_EQ(format_rfc3339_micros(Timestamp{1'797'502'830, 0}), "2026-12-17T10:20:30.000000Z");
}

TEST(Rfc3339, ParsesZuluAndOffsets) {
  // The two offset rows name the same instant from both sides: 12:20:30 less two hours and
  // 08:50:30 plus an hour and a half are both 10:20:30 UTC. The row with ten fraction digits shows
  // the tenth being ignored.
  const std::pair<const char*, Timestamp> cases[] = {
      {"1970-01-01T00:00:00Z", Timestamp{0, 0}},
      {"2026-12-17T10:20:30.5Z", Timestamp{1'797'502'830, 500'000'000}},
      {"2026-12-17t10:20:30z", Timestamp{1'797'502'830, 0}},
      {"2026-12-17T12:20:30+02:00", Timestamp{1'797'502'830, 0}},
      {"2026-12-17T08:50:30-01:30", Timestamp{1'797'502'830, 0}},
      {"2026-12-17T10:20:30.1234567891Z", Timestamp{1'797'502'830, 123'456'789}},
      {"2000-02-29T00:00:00Z", Timestamp{951'782'400, 0}},
      {"1969-12-31T23:59:59.5Z", Timestamp{-1, 500'000'000}},
  };
  for (const auto& [text, t] : cases) {
    EXPECT_EQ(parse_rfc3339(text), t) << text;
  }
}

TEST(Rfc3339, RefusesMalformedAndImpossibleTimes) {
  // The texts fail at different stages: missing parts or wrong separators, fields out of range, a
  // fraction point without digits, a one-digit offset hour, and characters left after the zone.
  // February 29 is refused because 2026 is not a leap year.
  for (const char* text :
       {"", "2026-12-17", "2026-12-17T10:20:30", "2026-12-17 10:20:30Z", "2026-13-01T00:00:00Z",
        "2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-17T24:00:00Z",
        "2026-12-17T10:60:00Z", "2026-12-17T10:20:60Z", "2026-12-17T10:20:30.Z",
        "2026-12-17T10:20:30+2:00", "2026-12-17T10:20:30+24:00", "2026-12-17T10:20:30Zx",
        "26-12-17T10:20:30Z", "2026-12-17T10:20:30 Z"}) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(Rfc3339, RoundTrips) {
  // Chosen for what trimming and flooring could lose: leading zeros in the fraction, trailing
  // zeros, an instant before the epoch (1969-12-30T23:59:59.999999999Z) and the last second that
  // has a four-digit year, the widest the parser reads.
  for (const Timestamp t : {Timestamp{0, 1}, Timestamp{1'797'502'830, 120'000'000},
                            Timestamp{-86'401, 999'999'999}, Timestamp{253'402'300'799, 5}}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
  }
}

TEST(ShortDuration, UsesTheLargestFittingUnitAndOnlyNeededDecimals) {
  // 1.000000001s and 1.001µs need the zeros in front of their last digit. 999 ns stays just below
  // the microsecond limit, and 1500 µs moves up to milliseconds.
  const std::pair<Duration, const char*> cases[] = {
      {Duration::from_seconds(60), "60s"},
      {Duration{59, 500'000'000}, "59.5s"},
      {Duration{7, 500'000'000}, "7.5s"},
      {Duration{1, 1}, "1.000000001s"},
      {Duration::from_seconds(7776000), "7776000s"},
      {Duration::from_millis(500), "500ms"},
      {Duration::from_micros(1500), "1.5ms"},
      {Duration::from_micros(250), "250\u00b5s"},
      {Duration::from_nanos(1'001), "1.001\u00b5s"},
      {Duration::from_nanos(999), "999ns"},
      {Duration::zero(), "0ns"},
      {Duration::max(), "18446744073709551615.999999999s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(format_short(d), text);
  }
}

TEST(Duration, CarriesNanosecondsAndRefusesOverflow) {
  // The expected value is in parentheses because the preprocessor would otherwise split the macro
  // arguments at the comma inside the braces.
  EXPECT_EQ(Duration::from_parts(1, 1'500'000'000), (Duration{2, 500'000'000}));
  EXPECT_EQ(Duration::from_parts(UINT64_MAX, 999'999'999), Duration::max());
  // The same seconds as the line above, but one nanosecond more makes a whole second that no
  // longer fits.
  EXPECT_EQ(Duration::from_parts(UINT64_MAX, 1'000'000'000), std::nullopt);
  EXPECT_EQ(Duration::from_millis(90'500), (Duration{90, 500'000'000}));
}

TEST(Duration, ArithmeticIsChecked) {
  const Duration a{1, 600'000'000};
  const Duration b{2, 700'000'000};
  // 1.6 s + 2.7 s: the nanoseconds add up to 1,300,000,000, so one second is carried and
  // 300,000,000 remain.
  EXPECT_EQ(a.checked_add(b), (Duration{4, 300'000'000}));
  EXPECT_EQ(b.checked_sub(a), (Duration{1, 100'000'000}));
  EXPECT_EQ(a.checked_sub(b), std::nullopt);
  EXPECT_EQ(a.saturating_sub(b), Duration::zero());
  // The seconds alone do not overflow here; the carry from the full nanoseconds does.
  EXPECT_EQ(Duration::max().checked_add(Duration::from_nanos(1)), std::nullopt);
  EXPECT_EQ(Duration::max().saturating_add(a), Duration::max());
  EXPECT_LT(a, b);
  EXPECT_LT((Duration{1, 5}), (Duration{1, 6}));
}

TEST(Duration, ChronoConversionsReportTheirRange) {
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(1500)), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_chrono(std::chrono::nanoseconds(-1)), std::nullopt);
  EXPECT_EQ((Duration{2, 5}).to_chrono(), std::chrono::nanoseconds(2'000'000'005));
  // Ten billion seconds is past the roughly 9.2 billion that a signed 64-bit nanosecond count
  // holds.
  EXPECT_EQ(Duration::from_seconds(10'000'000'000ULL).to_chrono(), std::nullopt);
  EXPECT_EQ(Duration::from_seconds(10'000'000'000ULL).to_chrono_saturated(),
            std::chrono::nanoseconds::max());
  EXPECT_EQ((Duration{3, 250'000'000}).as_millis(), 3250U);
  EXPECT_EQ(Duration::max().as_nanos(), std::nullopt);
}

TEST(Timestamp, ArithmeticStaysInRange) {
  const Timestamp t{10, 900'000'000};
  EXPECT_EQ(t.checked_add(Duration{1, 200'000'000}), (Timestamp{12, 100'000'000}));
  // 10.9 s less 11 s is a tenth of a second before the epoch, stored as second -1 plus 900,000,000
  // ns.
  EXPECT_EQ(t.checked_sub(Duration{11, 0}), (Timestamp{-1, 900'000'000}));
  EXPECT_EQ((Timestamp{kI64Max, 0}).checked_add(Duration::from_seconds(1)), std::nullopt);
  EXPECT_EQ((Timestamp{0, 0}).checked_add(Duration::from_seconds(UINT64_MAX)), std::nullopt);
  // Subtracting 2^63 seconds from -1 ends one below the smallest 64-bit value, while from 0 it
  // lands exactly on it.
  EXPECT_EQ((Timestamp{-1, 0}).checked_sub(Duration::from_seconds(1ULL << 63)), std::nullopt);
  EXPECT_EQ((Timestamp{0, 0}).checked_sub(Duration::from_seconds(1ULL << 63)),
            (Timestamp{kI64Min, 0}));
  // 12.1 s less 10.9 s has to borrow a second: 2 s and 100,000,000 ns become 1 s and 1,100,000,000
  // before the subtraction.
  EXPECT_EQ((Timestamp{12, 100'000'000}).duration_since(t), (Duration{1, 200'000'000}));
  EXPECT_EQ(t.duration_since(Timestamp{12, 0}), std::nullopt);
  // The widest possible gap, 2^63-1 to -2^63, is 2^64-1 seconds and just fits the unsigned field.
  EXPECT_EQ((Timestamp{kI64Max, 0}).duration_since(Timestamp{kI64Min, 0}),
            Duration::from_seconds(UINT64_MAX));
  // Comparing seconds before nanoseconds gives time order only because the nanoseconds are never
  // negative.
  EXPECT_LT((Timestamp{-1, 999'999'999}), (Timestamp{0, 0}));
}

TEST(Timestamp, SystemClockConversions) {
  using std::chrono::system_clock;
  // A negative time with a fraction makes the conversion floor: -1.5 s must become second -2 plus
  // half a second, and it must convert back to the same point.
  const auto tp = system_clock::time_point(std::chrono::milliseconds(-1500));
  const Timestamp t = Timestamp::from_system_clock(tp);
  EXPECT_EQ(t, (Timestamp{-2, 500'000'000}));
  EXPECT_EQ(t.to_system_clock(), tp);
  EXPECT_EQ((Timestamp{kI64Max, 0}).to_system_clock(), std::nullopt);
  // now() agrees with the system clock to well within a day (not a timing assertion: any
  // representation error would be off by years).
  const auto diff =
      Timestamp::now().seconds - Timestamp::from_system_clock(system_clock::now()).seconds;
  EXPECT_LT(diff < 0 ? -diff : diff, 86'400);
}

}  // namespace
}  // namespace vorn
