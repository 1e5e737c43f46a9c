// Signal names and numbers as containers on the host know them ("USR1", "SIGUSR1" or "30").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::core {

// The host's number of a signal given by name (any case, with or without "SIG") or by number
// (1 to 127); none for anything else.
std::optional<int> signal_number(std::string_view text);

// "SIG<NAME>" of a number with a name, else the number as text.
std::string signal_name(int number);

}  // namespace vorn::core
