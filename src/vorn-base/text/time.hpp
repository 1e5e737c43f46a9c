// Points in time and spans of time as vorn stores and shows them.
//
// `Timestamp` and `Duration` are plain seconds-plus-nanoseconds values rather than
// std::chrono types, because the stored and transmitted forms reach far beyond what a 64-bit
// nanosecond count holds (about 292 years):
//   - a `Timestamp` is signed 64-bit whole seconds since 1970-01-01T00:00:00Z plus 0 to
//     999,999,999 nanoseconds added to them, so it holds any point up to 2^63-1 seconds after
//     the epoch (and as far before it). Instants before the epoch are {negative seconds,
//     non-negative nanos}: 1.5 s before the epoch is {-2, 500000000}.
//   - a `Duration` is a non-negative span: unsigned 64-bit whole seconds plus 0 to 999,999,999
//     nanoseconds, the range the record codecs carry ("secs" is unsigned 64-bit). A difference
//     that would be negative is reported as absent (`duration_since`) or clamped to zero
//     (`saturating_sub`), never wrapped.
// Conversions to std::chrono exist for the range chrono can represent and report absence
// beyond it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // always below kNanosPerSecond

  static constexpr Duration from_seconds(std::uint64_t s) noexcept { return Duration{s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) noexcept {
    return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  }
  static constexpr Duration from_micros(std::uint64_t us) noexcept {
    return Duration{us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
    return Duration{ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
  }
  // Seconds plus a nanosecond count that may be a billion or more: whole seconds in `nanos`
  // carry into the seconds. Absent when the seconds then overflow 64 bits.
  static constexpr std::optional<Duration> from_parts(std::uint64_t s, std::uint64_t ns) noexcept {
    const std::uint64_t carry = ns / kNanosPerSecond;
    if (s > UINT64_MAX - carry) return std::nullopt;
    return Duration{s + carry, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
  }
  static constexpr Duration zero() noexcept { return Duration{}; }
  static constexpr Duration max() noexcept { return Duration{UINT64_MAX, kNanosPerSecond - 1}; }

  // From a chrono duration; absent for a negative one.
  static std::optional<Duration> from_chrono(std::chrono::nanoseconds d) noexcept;

  constexpr bool is_zero() const noexcept { return seconds == 0 && nanos == 0; }

  // The span as chrono nanoseconds; absent beyond what a signed 64-bit count holds.
  std::optional<std::chrono::nanoseconds> to_chrono() const noexcept;
  // The span as chrono nanoseconds, clamped to the largest representable value.
  std::chrono::nanoseconds to_chrono_saturated() const noexcept;

  // The span in whole milliseconds / nanoseconds; absent when it does not fit 64 bits.
  std::optional<std::uint64_t> as_millis() const noexcept;
  std::optional<std::uint64_t> as_nanos() const noexcept;
  double as_seconds_f64() const noexcept {
    return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
  }

  std::optional<Duration> checked_add(Duration other) const noexcept;
  std::optional<Duration> checked_sub(Duration other) const noexcept;
  Duration saturating_add(Duration other) const noexcept;
  Duration saturating_sub(Duration other) const noexcept;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

struct Timestamp {
  std::int64_t seconds = 0;  // whole seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // always below kNanosPerSecond, added to `seconds`

  // The current wall-clock time.
  static Timestamp now() noexcept;
  static constexpr Timestamp unix_epoch() noexcept { return Timestamp{}; }
  // Every system_clock time point is representable.
  static Timestamp from_system_clock(std::chrono::system_clock::time_point t) noexcept;
  // Absent when the instant lies outside system_clock's range.
  std::optional<std::chrono::system_clock::time_point> to_system_clock() const noexcept;

  // The point `d` after / before this one; absent when it leaves the signed 64-bit range.
  std::optional<Timestamp> checked_add(Duration d) const noexcept;
  std::optional<Timestamp> checked_sub(Duration d) const noexcept;
  // The span from `earlier` to this point; absent when `earlier` is later than this point.
  std::optional<Duration> duration_since(Timestamp earlier) const noexcept;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 in UTC with the zone letter "Z" and the nanoseconds with their trailing zeros
// removed: "2026-12-17T10:20:30Z", "2026-12-17T10:20:30.5Z", "1970-01-01T00:00:00.0000001Z".
// Years outside 0000-9999 (which RFC 3339 cannot write) use the ISO 8601 expanded form with a
// sign: "+10000-01-01T00:00:00Z", "-0001-12-31T23:59:59Z".
std::string format_rfc3339(Timestamp t);

// The same with exactly six fraction digits (microseconds, truncated), as log lines show it:
// "2026-12-17T10:20:30.123456Z".
std::string format_rfc3339_micros(Timestamp t);

// Reads an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any number of
// digits (digits past the ninth are ignored), then "Z" or an offset "+hh:mm" / "-hh:mm". The
// letters T and Z may be lower case. Absent when the text is not such a date-time, names an
// impossible date or time (February 30, hour 24, second 60), or the offset is out of range.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// The short duration form of messages: the whole seconds with as many decimals as the
// nanoseconds need and "s" (60s, 59.5s, 7.5s, 1.000000001s); below one second the same in
// milliseconds ("ms"), microseconds ("µs") or nanoseconds ("ns"): 1.5ms, 250µs, 0ns.
std::string format_short(Duration d);

}  // namespace vorn
