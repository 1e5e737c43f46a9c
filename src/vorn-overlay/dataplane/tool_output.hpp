// How the overlay tools' answers are cut up (into lines by `split_lines`): white-space separated
// tokens and the plain unsigned numbers the parsers of vxlan.cpp and ftable.cpp read.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::overlay {

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> output_tokens(std::string_view text);

// A number in `base` with an optional leading "+" that fits in T; none for anything else.
template <typename T>
std::optional<T> output_number(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vorn::overlay
