#include "vorn-net/runner.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"

namespace vorn::net {

std::string debug_string(const Failure& failure) {
  return fmt::format("Failure {{ argv: {}, exit_code: {}, stderr: {} }}",
                     vorn::quoted(failure.argv),
                     failure.exit_code ? fmt::format("Some({})", *failure.exit_code) : "None",
                     vorn::quoted(failure.err));
}

CommandSpec tool_spec(std::string path, std::vector<std::string> args) {
  CommandSpec spec(std::move(path), std::move(args));
  spec.decode_utf8 = true;
  // An interface, route or rule change is let finish when its run is given up on.
  spec.cancel_grace = kHostToolCancelGrace;
  return spec;
}

}  // namespace vorn::net
