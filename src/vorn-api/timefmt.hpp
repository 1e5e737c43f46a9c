// The engine API's time texts: RFC 3339 with trimmed nanoseconds for every rendered time, the
// reader of time query values (`since`, `until`), and the human durations of status texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-api/backend/model.hpp"

namespace vorn::api::timefmt {

// UTC, "Z", the fraction without trailing zeros: 2024-05-01T12:30:45.12Z, 1970-01-01T00:00:00Z.
std::string rfc3339_nano(Time t);

// A query time: Unix seconds with an optional fraction ("60", "-5.25", "+60.5"), or an RFC 3339
// date-time with a zone. Blank text gives no time; anything else that fits neither form gives
// the message "invalid time format {}: ..." with the text quoted.
tl::expected<std::optional<Time>, std::string> parse_timestamp(std::string_view text);

// "Less than a second", "1 second", "{} seconds", "About a minute", "{} minutes", "About an
// hour", "{} hours", "{} days", "{} weeks", "{} months", "{} years".
std::string humanize_duration(std::chrono::nanoseconds d);

}  // namespace vorn::api::timefmt
