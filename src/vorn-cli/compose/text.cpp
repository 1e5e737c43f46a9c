/*
 * Copies the text in one left-to-right walk, turning `$$` into `$` and recording a message for a
 * dollar that opens a variable. Index, line, column and the next passed range only move forward,
 * so `passed` has to be sorted and free of overlaps.
 */
#include "vorn-cli/compose/text.hpp"

#include <fmt/format.h>

namespace vorn::cli::compose {

namespace {

bool compose_starts_variable(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '{';
}

}  // namespace

SettledText settle_dollars(std::string_view text, std::string_view path,
                           const std::vector<std::pair<std::size_t, std::size_t>>& passed) {
  SettledText settled;
  std::string& out = settled.text;
  out.reserve(text.size());
  std::vector<std::string>& refused = settled.refused;
  auto next_passed = passed.begin();
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    while (next_passed != passed.end() && next_passed->second <= i) ++next_passed;
    const bool in_passed = next_passed != passed.end() && next_passed->first <= i;
    const char c = text[i];
    if (c == '\n') {
      out += c;
      ++line;
      column = 1;
      ++i;
      continue;
    }
    if (c == '$' && !in_passed) {
      // At the end of the text the NUL matches neither test below, so a final dollar is kept.
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      if (next == '$') {
        out += '$';
        // Columns follow the source, not the output: `$$` counts two, so in `a: $$ then $z` the
        // `$z` is at column 12.
        column += 2;
        i += 2;
        continue;
      }
      if (compose_starts_variable(next)) {
        refused.push_back(fmt::format(
            "{}: line {} column {}: variable interpolation is not implemented: substitute the "
            "value before deploying, or write `$$` for a literal dollar",
            path, line, column));
      }
      out += '$';
      ++column;
      ++i;
      continue;
    }
    // One Unicode scalar value: the lead byte and its continuation bytes.
    out += c;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      out += text[i];
      ++i;
    }
    ++column;
  }
  return settled;
}

}  // namespace vorn::cli::compose
