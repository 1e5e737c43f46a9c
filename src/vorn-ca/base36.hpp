// Base-36 text of a big-endian unsigned number, as join tokens and root digests write it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::ca::base36 {

// The bytes as one unsigned big-endian number in the digits 0-9a-z, most significant first,
// padded on the left with "0" to `width`. A number needing more digits is written in full; zero
// and the empty input give "0" padded to the width.
std::string encode(std::string_view bytes, std::size_t width);

}  // namespace vorn::ca::base36
