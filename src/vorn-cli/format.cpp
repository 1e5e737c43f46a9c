/*
 * Turns raw values into the short texts shown in listing cells: sizes, ages, commands, ports and
 * IDs. A timestamp passes through several steps: it is split into six numbers, turned into Unix
 * seconds, subtracted from the current time and put into words. Arithmetic on parsed numbers is
 * checked or saturating, because a timestamp may hold any digits. Cuts are counted in characters
 * and not bytes, so valid UTF-8 is not split. The functions keep no state, and apart from
 * `now_unix` their results depend on their arguments alone.
 */
#include "vorn-cli/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "vorn-base/text/text.hpp"

namespace vorn::cli {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Without any of the stop characters the whole text is returned.
std::string_view take_until_any(std::string_view s, std::string_view stops) {
  auto pos = s.find_first_of(stops);
  return pos == std::string_view::npos ? s : s.substr(0, pos);
}

// The first three pieces of `s` split at `sep`; nothing when there are fewer.
std::optional<std::array<std::string_view, 3>> three_pieces(std::string_view s, char sep) {
  std::array<std::string_view, 3> pieces;
  // The third piece ends at a further separator, if there is one, and the rest is dropped:
  // "a-b-c-d" gives a, b and c. Pieces may be empty; `decimal_i64` refuses those later.
  for (std::size_t i = 0; i < 3; ++i) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      pieces[i] = s;
    } else {
      pieces[i] = s.substr(0, pos);
      s.remove_prefix(pos + 1);
    }
  }
  return pieces;
}

// A decimal integer with an optional leading "+" that fits in 64 bits.
std::optional<std::int64_t> decimal_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    // A minus sign is refused here as well, so the fields of a date cannot be negative.
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  return value;
}

// 64-bit arithmetic that remembers whether any step overflowed.
struct Checked {
  bool overflow = false;
  std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    overflow |= __builtin_add_overflow(a, b, &r);
    return r;
  }
  std::int64_t sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    overflow |= __builtin_sub_overflow(a, b, &r);
    return r;
  }
  std::int64_t mul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    overflow |= __builtin_mul_overflow(a, b, &r);
    return r;
  }
};

// Days from 1970-01-01 in the proleptic Gregorian calendar; months and days outside their range
// roll over.
std::int64_t days_from_civil(Checked& c, std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y = c.sub(y, m <= 2 ? 1 : 0);
  // Division truncates towards zero, so 399 is taken off a negative year to round down: y = -1
  // gives era -1 and yoe 399, not era 0 and a negative yoe. January of year 0 gets here with y =
  // -1.
  const std::int64_t era = (y >= 0 ? y : c.sub(y, 399)) / 400;
  const std::int64_t yoe = c.sub(y, c.mul(era, 400));
  const std::int64_t mp = c.add(m, m > 2 ? -3 : 9);
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 155 / 5
  // = 31 and May 308 / 5 = 61.
  const std::int64_t doy = c.add(c.add(c.mul(153, mp), 2) / 5, c.sub(d, 1));
  const std::int64_t doe = c.add(c.sub(c.add(c.mul(yoe, 365), yoe / 4), yoe / 100), doy);
  return c.sub(c.add(c.mul(era, 146097), doe), 719468);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Subtracting a negative number can overflow only upwards, and subtracting a positive one only
  // downwards, so the sign of `b` picks the bound.
  return b < 0 ? kMax : kMin;
}

}  // namespace

std::string human_size(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  // The sign is dropped after the conversion to double, because the smallest 64-bit integer has no
  // positive counterpart.
  double value = std::fabs(static_cast<double>(bytes));
  int unit = 0;
  while (value >= 1000.0 && unit < 6) {
    value /= 1000.0;
    ++unit;
  }
  // This keeps about four significant digits. The unit is already chosen, so rounding does not
  // move to the next one: 999999 becomes 999.999, then "1000.0", and is shown as "1000kB".
  const int decimals = value >= 100.0 ? 1 : value >= 10.0 ? 2 : 3;
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  std::string number(buf, result.ptr);
  // Zeros are removed from the end up to the point, then the point itself, so "1000.0" becomes
  // "1000" and keeps the zeros before the point.
  if (number.find('.') != std::string::npos) {
    while (!number.empty() && number.back() == '0') number.pop_back();
    while (!number.empty() && number.back() == '.') number.pop_back();
  }
  return fmt::format("{}{}{}", bytes < 0 ? "-" : "", number, kUnits[unit]);
}

std::string human_duration(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(seconds, 0);
  // Half an hour is added so that hours round to the nearest; near the top of the range the sum is
  // capped instead of overflowing.
  const std::int64_t rounded = s > kMax - 1800 ? kMax : s + 1800;
  if (s <= 0) return "Less than a second";
  if (s == 1) return "1 second";
  if (s < 60) return fmt::format("{} seconds", s);
  if (s < 120) return "About a minute";
  if (s < 3600) return fmt::format("{} minutes", s / 60);
  if (s < 5400) return "About an hour";
  // The bounds from here on are whole units less the 1800 seconds in `rounded`, so each branch
  // starts at 2 and needs no singular. 5400 seconds give 7200 / 3600 = 2 hours, 170999 still give
  // 47 hours, and 171000 give 172800 / 86400 = 2 days.
  if (s < 171000) return fmt::format("{} hours", rounded / 3600);
  if (s < 1207800) return fmt::format("{} days", rounded / 86400);
  if (s < 5182200) return fmt::format("{} weeks", rounded / 604800);
  if (s < 63070200) return fmt::format("{} months", rounded / 2592000);
  return fmt::format("{} years", rounded / 31536000);
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = three_pieces(text.substr(0, t), '-');
  auto time = three_pieces(take_until_any(text.substr(t + 1), "Z+."), ':');
  if (!date || !time) return std::nullopt;
  std::int64_t n[6];
  // Fields 0 to 2 come from the date and 3 to 5 from the time. Their ranges are not checked: hour
  // 25 simply counts into the next day.
  for (std::size_t i = 0; i < 6; ++i) {
    auto v = decimal_i64(i < 3 ? (*date)[i] : (*time)[i - 3]);
    if (!v) return std::nullopt;
    n[i] = *v;
  }
  Checked c;
  const std::int64_t days = days_from_civil(c, n[0], n[1], n[2]);
  const std::int64_t secs =
      c.add(c.add(c.add(c.mul(days, 86400), c.mul(n[3], 3600)), c.mul(n[4], 60)), n[5]);
  // A date too far out for 64-bit seconds has no answer.
  if (c.overflow) return std::nullopt;
  return secs;
}

std::string timestamp_cell(std::string_view timestamp, std::int64_t now) {
  auto t = parse_rfc3339_seconds(timestamp);
  // A timestamp that cannot be read leaves the cell empty. One ahead of `now` gives a negative
  // age, which `human_duration` shows as "Less than a second".
  if (!t) return {};
  return human_duration(saturating_sub(now, *t)) + " ago";
}

std::int64_t now_unix() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const auto secs = duration_cast<seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string ellipsis(std::string_view text, std::size_t max) {
  if (char_count(text) <= max) return std::string(text);
  std::size_t pos = 0;
  // Each call moves `pos` past one character, so after max - 1 of them it is the byte length to
  // keep. Writing `i + 1 < max` avoids the wrap-around that `max - 1` would have at 0.
  for (std::size_t i = 0; i + 1 < max; ++i) decode_utf8(text, pos);
  std::string out(text.substr(0, pos));
  out += "\u2026";
  return out;
}

std::string command_cell(std::string_view command, bool no_trunc) {
  // The cut comes before the escaping, so it cannot split an escape; the cell may therefore be
  // longer than 20 characters plus the quotes.
  const std::string shown = no_trunc ? std::string(command) : ellipsis(command, 20);
  std::string out = "\"";
  for (char c : shown) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string display_ports(std::span<const api::PortSummary> ports) {
  struct Entry {
    std::uint16_t private_port;
    std::uint16_t public_port;
    std::string text;
  };
  std::vector<Entry> entries;
  entries.reserve(ports.size());
  for (const auto& p : ports) {
    const std::string_view type = p.port_type.empty() ? std::string_view("tcp") : p.port_type;
    // A public port of 0 is treated like a missing one: the entry is shown as not published.
    const std::uint16_t published = p.public_port.value_or(0);
    std::string text =
        published != 0
            ? fmt::format("{}:{}->{}/{}", p.ip.empty() ? std::string_view("0.0.0.0") : p.ip,
                          published, p.private_port, type)
            : fmt::format("{}/{}", p.private_port, type);
    entries.push_back({p.private_port, published, std::move(text)});
  }
  // Ports are compared as numbers, so 80 comes before 443, which sorting the texts would reverse.
  // Sorting also puts equal entries side by side, which the loop below needs to drop repeats by
  // looking at the previous one alone.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.private_port, a.public_port, a.text) <
           std::tie(b.private_port, b.public_port, b.text);
  });
  std::string out;
  const std::string* previous = nullptr;
  for (const auto& e : entries) {
    if (previous != nullptr && *previous == e.text) continue;
    if (previous != nullptr) out += ", ";
    out += e.text;
    previous = &e.text;
  }
  return out;
}

std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  std::size_t pos = 0;
  const char32_t first = decode_utf8(text, pos);
  std::string out;
  // The upper-case form is appended rather than written in place because it may be longer than the
  // original: "ß" becomes "SS".
  append_uppercase(out, first);
  out.append(text.substr(pos));
  return out;
}

std::string id_cell(std::string_view id, bool no_trunc) {
  return std::string(id_cell_view(id, no_trunc));
}

// With `no_trunc` a leading "sha256:" stays; otherwise it is removed first and does not count
// towards the 12 characters. A shorter ID is returned whole. The view points into the caller's
// text and must not outlive it.
std::string_view id_cell_view(std::string_view id, bool no_trunc) {
  if (no_trunc) return id;
  if (id.starts_with("sha256:")) id.remove_prefix(7);
  std::size_t pos = 0;
  for (int n = 0; n < 12 && pos < id.size(); ++n) {
    if (static_cast<unsigned char>(id[pos]) < 0x80) {
      ++pos;  // the usual hexadecimal ID: no decoding needed
    } else {
      (void)decode_utf8(id, pos);
    }
  }
  return id.substr(0, pos);
}

}  // namespace vorn::cli
