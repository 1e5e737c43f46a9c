// The two line layouts of the event log.
//
// Text: the UTC time with microseconds, the level right-aligned in five columns, the spans
// from the outermost ("name{field=value ...}:" each, then a blank), the target and ": ", the
// message, then each field as name=value, separated by blanks:
//
//   2026-12-17T10:20:30.123456Z  INFO task{task_id="abc"}: vornd::node: started attempt=2
//
// Text values are in quoted form, numbers and booleans bare, display values as their text.
// With `ansi` the time and target are dimmed, the level coloured (TRACE purple, DEBUG blue,
// INFO green, WARN yellow, ERROR red), span names bold and field names italic.
//
// JSON: one object per line with "timestamp", "level", "fields" (the message as "message",
// then the fields, each with its JSON kind), "target", and inside spans "span" (the innermost
// span: its fields, then "name") and "spans" (every span, outermost first). Invalid UTF-8 is
// replaced so the line always parses.
//
// Both end with a line feed.
#pragma once

#include <string>
#include <string_view>

#include "vorn-base/log/log_sink.hpp"

namespace vorn::logging {

void append_text_line(std::string& out, const Record& record, bool ansi);
void append_json_line(std::string& out, const Record& record);

std::string format_text_line(const Record& record, bool ansi = false);
std::string format_json_line(const Record& record);

// Appends `s` as a JSON string literal (with the quotes).
void append_json_string(std::string& out, std::string_view s);

}  // namespace vorn::logging
