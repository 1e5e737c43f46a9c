// The build facts, fixed when the program is built (the generated build_info.cpp of the vornd
// program defines them).
#pragma once

#include <string_view>

namespace vorn::daemon::build {

// "0.1.0".
extern const std::string_view kVersion;
// The short source revision: seven lower-case hexadecimal digits ("0000000" outside a checkout).
extern const std::string_view kRevision;
// When this revision was first built, RFC 3339 in UTC ("2026-12-17T13:05:00Z").
extern const std::string_view kBuildTime;

}  // namespace vorn::daemon::build
