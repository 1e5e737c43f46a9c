// Where a COPY source really is: its canonical path, which must lie inside its base (the build
// context or an earlier stage's root).
#pragma once

#include <string>
#include <string_view>

namespace vorn::build {

// `source` (a leading "/" names a path inside `base`) resolved with every link followed.
// Throws BuildError CopyRead (the base, or the base joined with the source, cannot be resolved)
// or CopyOutside (the result leaves the base; names the source as written).
std::string resolve_copy_source(const std::string& base, const std::string& under,
                                std::string_view source);

}  // namespace vorn::build
