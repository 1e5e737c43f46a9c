// The text pass a compose file goes through before YAML reading: vorn performs no variable
// interpolation, so every variable reference is refused instead of being deployed unexpanded.
#pragma once

#include <string>
#include <string_view>

namespace vorn::cli::compose {

// The working text of `text`: "$$" becomes "$"; a "$" before an ASCII letter, "_" or "{" fails
// with "{path}: line L column C: variable interpolation is not implemented: ..." (columns count
// Unicode scalar values, a tab or "é" is one); any other "$" stays. Knows nothing of YAML: it
// applies inside comments, quoted and block scalars and keys alike. Throws vorn::Error.
std::string settle_dollars(std::string_view text, std::string_view path);

}  // namespace vorn::cli::compose
