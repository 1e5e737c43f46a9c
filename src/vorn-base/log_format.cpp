/*
 * Renders a Record as one text line, optionally coloured, or as one JSON object, each ended by a
 * newline. The append functions add to a caller's string, and the format functions wrap them for a
 * fresh one. Both forms walk the span chain through collect_spans and so list spans from the
 * outermost in. In JSON, names and string values go through append_json_string, which keeps the
 * output valid whatever bytes they hold.
 */
#include "vorn-base/log/log_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "vorn-base/text/text.hpp"

namespace vorn::logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// Resets after each piece, so styles never carry over into the next one; without ansi the text
// goes out bare.
void paint(std::string& out, std::string_view style, std::string_view text, bool ansi) {
  if (ansi) out += style;
  out += text;
  if (ansi) out += kReset;
}

// Each name is five characters wide, so the columns after it line up.
std::string_view padded_level(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return " INFO";
}

std::string_view level_colour(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
      return "\x1b[31m";
  }
  return "";
}

// "name=value name=value", the text-line form of a list of fields.
void append_text_fields(std::string& out, std::span<const Field> fields, bool ansi,
                        bool leading_blank) {
  // Starting with first == false puts a blank before the first field too, which separates the list
  // from a preceding message.
  bool first = !leading_blank;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    paint(out, kItalic, f.name, ansi);
    paint(out, kDim, "=", ansi);
    f.value.append_text(out);
  }
}

void collect_spans(const Span* span, std::vector<Span>& chain) {
  // Outermost first.
  for (Span s = *span; s; s = s.parent()) chain.push_back(s);
  // The walk runs from the innermost span to its parents, so the chain has to be turned round: a
  // span b inside a is collected as b, a and becomes a, b.
  std::reverse(chain.begin(), chain.end());
}

void append_json_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::signed_int:
    case Value::Kind::unsigned_int:
      v.append_text(out);
      return;
    case Value::Kind::floating:
      if (std::isfinite(v.as_double())) {
        fmt::format_to(std::back_inserter(out), "{}", v.as_double());
      } else {
        out += "null";  // JSON has no infinities or NaN
      }
      return;
    case Value::Kind::string:
    // Display values are text with no JSON type of their own, so they are quoted like strings.
    case Value::Kind::display:
      append_json_string(out, v.text());
      return;
  }
}

void append_json_fields(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    // Every field gets a comma in front, the first included; callers collect the list in a string
    // of its own and drop its first character.
    out += ',';
    append_json_string(out, f.name);
    out += ':';
    append_json_value(out, f.value);
  }
}

void append_json_span(std::string& out, const Span& span) {
  out += '{';
  // Fields first, then the name; strip the leading comma of the field list.
  std::string fields;
  append_json_fields(fields, span.fields());
  // An empty list has no leading comma to drop, and the name then needs no comma before it.
  if (!fields.empty()) {
    out.append(fields, 1);
    out += ',';
  }
  out += "\"name\":";
  append_json_string(out, span.name());
  out += '}';
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Copy a run of printable ASCII that needs no escape in one go.
    std::size_t run = pos;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + pos, run - pos);
    pos = run;
    if (pos >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b >= 0x80) {
      const std::size_t start = pos;
      // decode_utf8 moves pos past the sequence. Its replacement result is ambiguous, since the
      // input may really contain U+FFFD, so the consumed bytes are compared with that character's
      // own encoding.
      if (decode_utf8(s, pos) == kReplacementChar &&
          s.substr(start, pos - start) != "\xef\xbf\xbd") {
        out += "\xef\xbf\xbd";  // an invalid sequence becomes U+FFFD
      } else {
        out.append(s.data() + start, pos - start);
      }
      continue;
    }
    ++pos;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
  }
  out += '"';
}

// Builds a line such as "<time>  INFO outer{a=1}:inner: vornd::node: message k=v". Each span ends
// in a colon, and a single blank follows the whole chain.
void append_text_line(std::string& out, const Record& record, bool ansi) {
  paint(out, kDim, format_rfc3339_micros(record.time), ansi);
  out += ' ';
  paint(out, level_colour(record.level), padded_level(record.level), ansi);
  out += ' ';
  if (record.span != nullptr) {
    std::vector<Span> chain;
    collect_spans(record.span, chain);
    for (const Span& s : chain) {
      paint(out, kBold, s.name(), ansi);
      if (!s.fields().empty()) {
        paint(out, kBold, "{", ansi);
        append_text_fields(out, s.fields(), ansi, false);
        paint(out, kBold, "}", ansi);
      }
      paint(out, kDim, ":", ansi);
    }
    out += ' ';
  }
  paint(out, kDim, record.target, ansi);
  paint(out, kDim, ":", ansi);
  out += ' ';
  out += record.message;
  // With no message, the blank after the target's colon already separates the fields, so a leading
  // one would double it.
  append_text_fields(out, record.fields, ansi, !record.message.empty());
  out += '\n';
}

void append_json_line(std::string& out, const Record& record) {
  out += "{\"timestamp\":\"";
  out += format_rfc3339_micros(record.time);
  out += "\",\"level\":\"";
  out += level_name(record.level);
  out += "\",\"fields\":{";
  std::string fields;
  if (!record.message.empty()) {
    // The message is collected as if it were the first field. With the message "up" and a field
    // n=1 the list is ,"message":"up","n":1 and the append below skips the first comma; with
    // neither, "fields" is an empty object.
    fields += ",\"message\":";
    append_json_string(fields, record.message);
  }
  append_json_fields(fields, record.fields);
  if (!fields.empty()) out.append(fields, 1);
  out += "},\"target\":";
  append_json_string(out, record.target);
  if (record.span != nullptr) {
    std::vector<Span> chain;
    collect_spans(record.span, chain);
    out += ",\"span\":";
    // The chain ends with the innermost span, so that span appears both here and as the last entry
    // of "spans". back() relies on a non-null record.span holding a span.
    append_json_span(out, chain.back());
    out += ",\"spans\":[";
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i != 0) out += ',';
      append_json_span(out, chain[i]);
    }
    out += ']';
  }
  out += "}\n";
}

std::string format_text_line(const Record& record, bool ansi) {
  std::string out;
  // A starting capacity, not a limit: longer lines make the string grow.
  out.reserve(160);
  append_text_line(out, record, ansi);
  return out;
}

std::string format_json_line(const Record& record) {
  std::string out;
  out.reserve(200);
  append_json_line(out, record);
  return out;
}

}  // namespace vorn::logging
