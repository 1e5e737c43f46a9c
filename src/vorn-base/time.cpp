/*
 * Converts between second counts and calendar text, and does overflow-checked arithmetic on spans
 * and instants. Formatting floors the seconds to a day and a time of day, turns the day into a
 * date and appends digits; parsing walks the text with one shared position and goes back through
 * the inverse day calculation. The arithmetic works on seconds and nanoseconds separately and then
 * carries or borrows one second, so results keep the nanoseconds below one billion provided the
 * operands do. Functions that can leave their range return an empty optional, and the saturating
 * forms are built on those.
 */
#include "vorn-base/text/time.hpp"

#include <fmt/format.h>
#include <time.h>

#include <iterator>
#include <limits>

namespace vorn {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days), valid for
// the whole range of day counts a 64-bit second count produces.
CivilDate civil_from_days(std::int64_t z) noexcept {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it does
  // not shift the months before it. Day 0 becomes 719468, which is era 4, year 369 of that era and
  // day 306 of that year, and comes out as 1970-01-01.
  z += 719'468;
  // Division truncates toward zero, so negative values are lowered first to get the floor: -1 must
  // fall in era -1, not era 0. An era is 400 years, or 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146'097);                     // [0, 146096]
  // Removes the leap days counted so far, so that dividing by 365 gives the year within the era.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  // Months from March run in groups of five with 153 days in total, which this linear formula
  // reproduces. Month 0 is March and 11 is February.
  const std::uint64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year and belong to the next calendar year.
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

// The inverse, for years 0..9999 (all that parsing needs).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // The same March-based year: January of year 0 becomes part of year -1, which is why the era
  // below needs its negative branch.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  const std::uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

bool is_leap_year(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, because it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// The value must be below 100, otherwise the first character is not a digit.
void append_2digits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// "YYYY-MM-DDTHH:MM:SS" in UTC. Digits are written by hand: this runs for every log line.
void append_date_time(std::string& out, std::int64_t seconds) {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rem = seconds % kSecondsPerDay;
  // Turns the truncated division into a floor, so the time of day is never negative. For -1
  // second, day 0 and remainder -1 become day -1 and 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const auto secs_of_day = static_cast<unsigned>(rem);
  if (date.year >= 0 && date.year <= 9999) {
    const auto y = static_cast<unsigned>(date.year);
    append_2digits(out, y / 100);
    append_2digits(out, y % 100);
  } else if (date.year > 9999) {
    fmt::format_to(std::back_inserter(out), "+{}", date.year);
  } else {
    // The sign is written separately so that the padding counts digits only: year -1 gives
    // "-0001".
    fmt::format_to(std::back_inserter(out), "-{:04}", -date.year);
  }
  out += '-';
  append_2digits(out, date.month);
  out += '-';
  append_2digits(out, date.day);
  out += 'T';
  append_2digits(out, secs_of_day / 3600);
  out += ':';
  append_2digits(out, secs_of_day / 60 % 60);
  out += ':';
  append_2digits(out, secs_of_day % 60);
}

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& value) noexcept {
  // The subtraction is unsigned, so the position must not be past the end. The parser keeps to
  // that by advancing only over characters it has found.
  if (s.size() - pos < n) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Position and value change only on success, so a failed read leaves both as they were.
  pos += n;
  value = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) noexcept {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The divisor is the place value of the first digit, and the value must be below ten times that.
// Leading zeros are kept and trailing ones dropped: 100 with divisor 100,000,000 gives "0000001".
void append_fraction_digits(std::string& out, std::uint32_t value, std::uint32_t divisor) {
  // Writes the digits of value/divisor's decimal fraction, stopping once nothing is left.
  while (value > 0 && divisor > 0) {
    out += static_cast<char>('0' + value / divisor);
    value %= divisor;
    divisor /= 10;
  }
}

}  // namespace

std::optional<Duration> Duration::from_chrono(std::chrono::nanoseconds d) noexcept {
  if (d.count() < 0) return std::nullopt;
  return from_nanos(static_cast<std::uint64_t>(d.count()));
}

std::optional<std::chrono::nanoseconds> Duration::to_chrono() const noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Bounds the seconds before multiplying, so the product cannot wrap. The second check then
  // covers the nanoseconds: 9223372036 s fits with up to 854775807 ns.
  if (seconds > kMax / kNanosPerSecond) return std::nullopt;
  const std::uint64_t ns = seconds * kNanosPerSecond;
  if (ns > kMax - nanos) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns + nanos));
}

std::chrono::nanoseconds Duration::to_chrono_saturated() const noexcept {
  return to_chrono().value_or(std::chrono::nanoseconds::max());
}

std::optional<std::uint64_t> Duration::as_millis() const noexcept {
  // The limit is rearranged into a division because the direct sum could wrap before it was
  // compared. Parts of a millisecond are dropped.
  if (seconds > (UINT64_MAX - nanos / 1'000'000) / 1000) return std::nullopt;
  return seconds * 1000 + nanos / 1'000'000;
}

std::optional<std::uint64_t> Duration::as_nanos() const noexcept {
  if (seconds > (UINT64_MAX - nanos) / kNanosPerSecond) return std::nullopt;
  return seconds * kNanosPerSecond + nanos;
}

std::optional<Duration> Duration::checked_add(Duration other) const noexcept {
  std::uint64_t s = 0;
  if (__builtin_add_overflow(seconds, other.seconds, &s)) return std::nullopt;
  // Two values below one billion add up to less than two billion, which fits 32 bits.
  std::uint32_t ns = nanos + other.nanos;
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    // The carry can overflow even when the sum of the seconds did not.
    if (s == UINT64_MAX) return std::nullopt;
    ++s;
  }
  return Duration{s, ns};
}

std::optional<Duration> Duration::checked_sub(Duration other) const noexcept {
  // Also protects the borrow below: if this span is not shorter but has fewer nanoseconds, its
  // seconds are larger, so taking one away cannot wrap. For 3.1 s minus 1.6 s, 2 s and
  // 1,100,000,000 - 600,000,000 ns become 1.5 s.
  if (*this < other) return std::nullopt;
  std::uint64_t s = seconds - other.seconds;
  std::uint32_t ns = nanos;
  if (ns < other.nanos) {
    ns += kNanosPerSecond;
    --s;
  }
  return Duration{s, ns - other.nanos};
}

Duration Duration::saturating_add(Duration other) const noexcept {
  return checked_add(other).value_or(max());
}

Duration Duration::saturating_sub(Duration other) const noexcept {
  return checked_sub(other).value_or(zero());
}

Timestamp Timestamp::now() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Timestamp Timestamp::from_system_clock(std::chrono::system_clock::time_point t) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  std::int64_t s = ns.count() / kNanosPerSecond;
  std::int64_t rem = ns.count() % kNanosPerSecond;
  // Floors as the date formatting does, since nanoseconds count forward from the second. For -1.5
  // s, -1 and -500,000,000 become -2 and 500,000,000.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --s;
  }
  return Timestamp{s, static_cast<std::uint32_t>(rem)};
}

std::optional<std::chrono::system_clock::time_point> Timestamp::to_system_clock() const noexcept {
  using Tick = std::chrono::system_clock::duration;
  // Work in the clock's own tick; reject anything whose tick count leaves 64 bits.
  constexpr std::int64_t kTicksPerSecond = Tick::period::den / Tick::period::num;
  // The conversion needs a whole number of ticks per second and a tick no finer than a nanosecond,
  // or the divisor below would be zero.
  static_assert(Tick::period::num == 1 && kTicksPerSecond <= kNanosPerSecond);
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(seconds, kTicksPerSecond, &ticks)) return std::nullopt;
  const std::int64_t sub = static_cast<std::int64_t>(nanos) / (kNanosPerSecond / kTicksPerSecond);
  if (__builtin_add_overflow(ticks, sub, &ticks)) return std::nullopt;
  return std::chrono::system_clock::time_point(Tick(ticks));
}

std::optional<Timestamp> Timestamp::checked_add(Duration d) const noexcept {
  if (d.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  std::int64_t s = 0;
  if (__builtin_add_overflow(seconds, static_cast<std::int64_t>(d.seconds), &s)) {
    return std::nullopt;
  }
  std::uint32_t ns = nanos + d.nanos;
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    // The carried second can itself pass the end of the range.
    if (__builtin_add_overflow(s, 1, &s)) return std::nullopt;
  }
  return Timestamp{s, ns};
}

std::optional<Timestamp> Timestamp::checked_sub(Duration d) const noexcept {
  if (d.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return std::nullopt;
  }
  // seconds - d.seconds, computed without overflowing for d.seconds == 2^63.
  std::int64_t s = 0;
  const std::uint64_t ds = d.seconds;
  // 2^63 has no positive signed form, so it is subtracted as 2^63-1 and then 1. From 0 this
  // reaches the smallest 64-bit value; from -1 the second step overflows and the result is absent.
  if (ds == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    if (__builtin_sub_overflow(seconds, std::numeric_limits<std::int64_t>::max(), &s) ||
        __builtin_sub_overflow(s, 1, &s)) {
      return std::nullopt;
    }
  } else if (__builtin_sub_overflow(seconds, static_cast<std::int64_t>(ds), &s)) {
    return std::nullopt;
  }
  std::uint32_t ns = nanos;
  if (ns < d.nanos) {
    ns += kNanosPerSecond;
    if (__builtin_sub_overflow(s, 1, &s)) return std::nullopt;
  }
  return Timestamp{s, ns - d.nanos};
}

std::optional<Duration> Timestamp::duration_since(Timestamp earlier) const noexcept {
  if (*this < earlier) return std::nullopt;
  // The difference of two signed 64-bit values always fits an unsigned 64-bit one.
  std::uint64_t s =
      static_cast<std::uint64_t>(seconds) - static_cast<std::uint64_t>(earlier.seconds);
  std::uint32_t ns = nanos;
  // The borrow cannot wrap, because an earlier point with more nanoseconds has fewer seconds.
  if (ns < earlier.nanos) {
    ns += kNanosPerSecond;
    --s;
  }
  return Duration{s, ns - earlier.nanos};
}

std::string format_rfc3339(Timestamp t) {
  std::string out;
  // Enough for a four-digit year with nine fraction digits, which takes 30 characters.
  out.reserve(32);
  append_date_time(out, t.seconds);
  if (t.nanos != 0) {
    out += '.';
    append_fraction_digits(out, t.nanos, kNanosPerSecond / 10);
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_micros(Timestamp t) {
  std::string out;
  out.reserve(32);
  append_date_time(out, t.seconds);
  out += '.';
  const std::uint32_t micros = t.nanos / 1000;
  // Runs through all six places, so zeros are written too, unlike the trimmed fraction.
  for (std::uint32_t div = 100'000; div > 0; div /= 10) {
    out += static_cast<char>('0' + micros / div % 10);
  }
  out += 'Z';
  return out;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // The month is tested first because the day check uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    std::uint32_t scale = kNanosPerSecond / 10;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The ninth digit has scale 1. Later digits are passed over without rounding, so the sum
      // stays at or below 999,999,999.
      if (digits < 9) {
        nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    unsigned oh = 0, om = 0;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: -01:30 is -5400 seconds.
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  // Rejects text left after the zone.
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  const std::int64_t local =
      days * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second;
  // An offset tells how far local time is ahead of UTC, so it is subtracted: 12:20:30+02:00 is
  // 10:20:30Z.
  return Timestamp{local - offset, nanos};
}

std::string format_short(Duration d) {
  std::string out;
  std::uint64_t whole = 0;
  std::uint32_t frac = 0;
  std::uint32_t divisor = 0;
  const char* unit = nullptr;
  // Takes the largest unit with a non-zero whole part; the divisor is a tenth of that unit in
  // nanoseconds. 1,500,000 ns gives whole 1, rest 500,000 and "1.5ms". Plain nanoseconds have no
  // fraction, so their divisor stays 0.
  if (d.seconds > 0) {
    whole = d.seconds;
    frac = d.nanos;
    divisor = kNanosPerSecond / 10;
    unit = "s";
  } else if (d.nanos >= 1'000'000) {
    whole = d.nanos / 1'000'000;
    frac = d.nanos % 1'000'000;
    divisor = 100'000;
    unit = "ms";
  } else if (d.nanos >= 1'000) {
    whole = d.nanos / 1'000;
    frac = d.nanos % 1'000;
    divisor = 100;
    unit = "\u00b5s";
  } else {
    whole = d.nanos;
    unit = "ns";
  }
  out = fmt::to_string(whole);
  if (frac != 0) {
    out += '.';
    append_fraction_digits(out, frac, divisor);
  }
  out += unit;
  return out;
}

}  // namespace vorn
