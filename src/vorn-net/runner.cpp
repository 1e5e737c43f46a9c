/*
 * Renders a failed command as a single debug line, where a run without an exit code shows `None`
 * and a quoted text keeps its whitespace.
 */
#include "vorn-net/runner.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"

namespace vorn::net {

std::string debug_string(const CommandFailure& failure) {
  return fmt::format("Failure {{ argv: {}, exit_code: {}, stderr: {} }}",
                     vorn::quoted(failure.argv),
                     failure.exit_code ? fmt::format("Some({})", *failure.exit_code) : "None",
                     vorn::quoted(failure.err));
}

}  // namespace vorn::net
