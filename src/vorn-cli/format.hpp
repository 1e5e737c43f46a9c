// Cell formats of the program's listings: sizes, ages, timestamps, commands, published ports and
// capitalised state words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn-cli/api/container.hpp"

namespace vorn::cli {

// A byte count in decimal units (B, kB, MB ... EB): 1536 → "1.536kB", 999999 → "1000kB".
std::string human_size(std::int64_t bytes);

// An age in words: "Less than a second", "About a minute", "47 hours", "2 years".
std::string human_duration(std::int64_t seconds);

// The Unix seconds of an RFC 3339 date-time, read as UTC with the zone and fraction ignored;
// nothing when the text does not have that shape.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// "{} ago" for a timestamp, or the empty text when it cannot be read.
std::string timestamp_cell(std::string_view timestamp, std::int64_t now);

// The current time in Unix seconds (0 before 1970).
std::int64_t now_unix();

// The text cut to `max` characters, the last of them an ellipsis, when it is longer.
std::string ellipsis(std::string_view text, std::size_t max);

// The command in double quotes, cut to 20 characters unless `no_trunc`.
std::string command_cell(std::string_view command, bool no_trunc);

// The ports cell of the container list: "0.0.0.0:8080->80/tcp, 53/udp".
std::string display_ports(std::span<const api::PortSummary> ports);

// The ID cell of a listing: the whole ID with `no_trunc`, else its first 12 characters after
// a leading "sha256:".
std::string id_cell(std::string_view id, bool no_trunc);
// id_cell as a view into `id` (the cell is always a part of it).
std::string_view id_cell_view(std::string_view id, bool no_trunc);

// The text with its first character replaced by its full upper-case mapping.
std::string capitalize(std::string_view text);

}  // namespace vorn::cli
