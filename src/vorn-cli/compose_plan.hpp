// Reading a compose file for deployment: the `$` pass, then the YAML reader into the records.
#pragma once

#include <string_view>

#include "vorn-cli/compose_model.hpp"

namespace vorn::cli::compose::plan {

// The compose file of `text`; `path` labels the errors. Every failure is a vorn::Error whose
// message is the whole text to print: the `$` pass's message, or the reader's rendered error
// with its source excerpt.
ComposeFile parse(std::string_view text, std::string_view path);

}  // namespace vorn::cli::compose::plan
