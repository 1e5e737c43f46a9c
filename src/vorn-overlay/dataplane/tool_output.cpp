/*
 * Splits text at Unicode white space, one decoded character at a time; the returned views point
 * into the caller's text, which must outlive them.
 */
#include "vorn-overlay/dataplane/tool_output.hpp"

#include "vorn-base/text/text.hpp"

namespace vorn::overlay {

std::vector<std::string_view> output_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, start = 0;
  bool in_token = false;
  while (pos < text.size()) {
    // decode_utf8 moves pos past the character, so its start is kept as the token's possible end.
    const std::size_t here = pos;
    if (is_whitespace(decode_utf8(text, pos))) {
      if (in_token) tokens.push_back(text.substr(start, here - start));
      in_token = false;
    } else if (!in_token) {
      in_token = true;
      start = here;
    }
  }
  if (in_token) tokens.push_back(text.substr(start));
  return tokens;
}

}  // namespace vorn::overlay
