// The text pass a compose file goes through before YAML reading: vorn performs no variable
// interpolation, so every variable reference is refused instead of being deployed unexpanded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::cli::compose {

struct SettledText {
  std::string text;                  // the working text
  std::vector<std::string> refused;  // one line per variable reference, in text order
};

// The working text of `text`: "$$" becomes "$"; a "$" before an ASCII letter, "_" or "{" is
// kept as it is and refused with "{path}: line L column C: variable interpolation is not
// implemented: ..." (columns count Unicode scalar values, a tab or "é" is one), every such "$"
// of the text a line of its own; any other "$" stays. The working text is returned with the
// refusals, so that the reader can go on and name the file's other refusals in the same run.
// Knows nothing of YAML: it applies inside quoted and block scalars and keys alike, and inside
// comments unless their byte ranges are in `passed` (text there is copied as it is).
SettledText settle_dollars(std::string_view text, std::string_view path,
                           const std::vector<std::pair<std::size_t, std::size_t>>& passed = {});

}  // namespace vorn::cli::compose
