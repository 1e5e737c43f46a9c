/*
 * Splits tool output into lines and words without copying: the results are views into the caller's
 * text, which must outlive them.
 */
#include "vorn-net/tool_text.hpp"

#include "vorn-base/text/text.hpp"

namespace vorn::net {

std::vector<std::string_view> tool_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    // A last line without a newline is kept as it is; a final newline adds no empty line.
    if (nl == std::string_view::npos) {
      lines.push_back(out);
      break;
    }
    std::string_view line = out.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    out.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> tool_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    // Decoding moves `pos` past a whole character, so `here` keeps its first byte as the possible
    // token edge.
    const bool blank = is_whitespace(decode_utf8(text, pos));
    if (blank && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

}  // namespace vorn::net
