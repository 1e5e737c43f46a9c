#include "vorn-overlay/dataplane/words.hpp"

namespace vorn::overlay {

bool is_word_separator(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_word_separator(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_word_separator(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace vorn::overlay
