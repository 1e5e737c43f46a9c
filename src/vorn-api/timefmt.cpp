/*
 * Turns time points, query texts and durations into one another's forms without keeping any state.
 * A query text is trimmed and tried first as Unix seconds, worked out in whole-number arithmetic
 * rather than floating point, and then as an RFC 3339 date-time. Text that fits neither form, or
 * whose value cannot be held, ends in one shared error message.
 */
#include "vorn-api/timefmt.hpp"

#include <fmt/format.h>

#include <limits>

#include "vorn-base/text/text.hpp"
#include "vorn-base/text/time.hpp"

namespace vorn::api::timefmt {

namespace {

// False for empty text, so a number without whole seconds, such as ".5" or a lone "-", is refused.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The Unix-seconds form, or nullopt when the text is not in it (or leaves the clock's range).
std::optional<Time> parse_unix_seconds(std::string_view text) {
  const auto dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  bool negative = false;
  if (!whole.empty() && (whole.front() == '+' || whole.front() == '-')) {
    negative = whole.front() == '-';
    whole.remove_prefix(1);
  }
  if (!all_digits(whole)) return std::nullopt;
  // An empty fraction passes, so "60." reads like "60".
  if (!fraction.empty() && !all_digits(fraction)) return std::nullopt;
  // The magnitude of the seconds, which must fit a signed 64-bit number with its sign.
  std::uint64_t seconds = 0;
  for (char c : whole) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently and a huge
    // number would come out as a small one.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (seconds > limit) return std::nullopt;
  // Reads exactly nine places, padding with zeros on the right: "25" becomes 250000000. Digits
  // past the ninth are dropped, not rounded.
  std::uint64_t nanos = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    nanos = nanos * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
  }
  // The clock counts signed 64-bit nanoseconds: about 292 years either side of the epoch.
  constexpr std::uint64_t kMaxSeconds =
      std::uint64_t(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
  if (seconds > kMaxSeconds) return std::nullopt;
  const std::int64_t total =
      static_cast<std::int64_t>(seconds) * 1'000'000'000 + static_cast<std::int64_t>(nanos);
  // The sign is applied to the sum, so the fraction moves away from zero too: "-5.25" gives
  // -5250000000 ns, and "-0.5" keeps its sign.
  return Time(std::chrono::nanoseconds(negative ? -total : total));
}

}  // namespace

std::string rfc3339_nano(Time t) {
  return format_rfc3339(Timestamp::from_system_clock(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
}

tl::expected<std::optional<Time>, std::string> parse_timestamp(std::string_view text) {
  const std::string_view trimmed = trim_whitespace(text);
  // Success with an empty optional, which callers must tell apart from the error case.
  if (trimmed.empty()) return std::optional<Time>();
  // Digits alone are always seconds: "2024" is 2024 seconds after the epoch, not a year. A full
  // date falls through, since its dashes are not digits.
  if (auto unix_time = parse_unix_seconds(trimmed)) return unix_time;
  if (const auto stamp = parse_rfc3339(trimmed)) {
    if (const auto point = stamp->to_system_clock()) {
      return std::optional<Time>(std::chrono::time_point_cast<std::chrono::nanoseconds>(*point));
    }
  }
  return tl::unexpected(fmt::format(
      "invalid time format {}: expected unix seconds (optionally with a nanosecond fraction) or "
      "an RFC 3339 timestamp",
      quoted(trimmed)));
}

std::string humanize_duration(std::chrono::nanoseconds d) {
  // Negative durations count as zero and read "Less than a second".
  const auto ns = d.count() < 0 ? 0 : d.count();
  const std::int64_t s = ns / 1'000'000'000;
  if (s == 0) return "Less than a second";
  if (s == 1) return "1 second";
  if (s < 60) return fmt::format("{} seconds", s);
  if (s < 120) return "About a minute";
  if (s < 3600) return fmt::format("{} minutes", s / 60);
  // Hours round to the nearest while minutes truncate: 5399 s is "About an hour", 5400 s is "2
  // hours". The limits below are in these rounded hours: 48 is 2 days, 336 is 14 days, 1440 is 60
  // days and 17520 is 730 days.
  const auto h = static_cast<std::int64_t>(static_cast<double>(ns) / 3.6e12 + 0.5);
  if (h == 1) return "About an hour";
  if (h < 48) return fmt::format("{} hours", h);
  if (h < 336) return fmt::format("{} days", h / 24);
  if (h < 1440) return fmt::format("{} weeks", h / 168);
  if (h < 17520) return fmt::format("{} months", h / 720);
  return fmt::format("{} years", s / 31'536'000);
}

}  // namespace vorn::api::timefmt
