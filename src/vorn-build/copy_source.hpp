// Where a COPY source really is: its canonical path, which must lie inside its base (the build
// context or an earlier stage's root).
#pragma once

#include <string>
#include <string_view>

namespace vorn::build {

// How links below the base are read: as host paths (the build context, whose links may lead
// anywhere and are refused when they leave it), or as paths of an image root whose absolute
// targets start again at the base (an earlier stage's root).
enum class LinkBase { Host, Root };

// `source` (a leading "/" names a path inside `base`) resolved with every link followed.
// Throws BuildError CopyRead (the base, or the base joined with the source, cannot be resolved)
// or CopyOutside (the result leaves the base; names the source as written).
std::string resolve_copy_source(const std::string& base, const std::string& under,
                                std::string_view source, LinkBase links = LinkBase::Host);

}  // namespace vorn::build
