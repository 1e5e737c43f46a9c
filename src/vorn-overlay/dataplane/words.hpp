// The word splitting that the line protocols of the overlay tools share (the ARP helper's
// request and response, setkey's dumps and scripts).
#pragma once

#include <string_view>
#include <vector>

namespace vorn::overlay {

// An ASCII white-space character (what separates the words of these protocols).
bool is_word_separator(char c) noexcept;
// The words of `text`, separated by runs of white space.
std::vector<std::string_view> words_of(std::string_view text);

}  // namespace vorn::overlay
