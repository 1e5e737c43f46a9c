// gzip of a byte string: one member, deflate level 6, a header without time or name (so the
// same input always gives the same bytes), operating system "unknown".
#pragma once

#include <string>
#include <string_view>

namespace vorn::build {

// Throws vorn::Error when zlib fails.
std::string gzip(std::string_view bytes);

}  // namespace vorn::build
