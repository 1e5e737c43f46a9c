#include "vorn-cli/compose/text.hpp"

#include "vorn-base/error.hpp"

namespace vorn::cli::compose {

namespace {

bool compose_starts_variable(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '{';
}

}  // namespace

std::string settle_dollars(std::string_view text, std::string_view path) {
  std::string out;
  out.reserve(text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      out += c;
      ++line;
      column = 1;
      ++i;
      continue;
    }
    if (c == '$') {
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      if (next == '$') {
        out += '$';
        column += 2;
        i += 2;
        continue;
      }
      if (compose_starts_variable(next)) {
        throw Error::format(
            "{}: line {} column {}: variable interpolation is not implemented: substitute the "
            "value before deploying, or write `$$` for a literal dollar",
            path, line, column);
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
  return out;
}

}  // namespace vorn::cli::compose
