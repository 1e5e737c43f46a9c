// How the network tools' answers are cut up: lines and white-space separated tokens.
#pragma once

#include <string_view>
#include <vector>

namespace vorn::net {

// The lines of a tool's output: cut at each newline, a carriage return directly before it
// dropped; a last line without newline counts; an empty output has none.
std::vector<std::string_view> tool_lines(std::string_view out);

// The pieces of `text` between runs of Unicode white space, empty pieces never counted.
std::vector<std::string_view> tool_tokens(std::string_view text);

}  // namespace vorn::net
