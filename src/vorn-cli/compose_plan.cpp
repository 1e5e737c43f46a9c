#include "vorn-cli/compose_plan.hpp"

#include <fmt/format.h>

#include "vorn-base/error.hpp"
#include "vorn-cli/compose_text.hpp"
#include "vorn-cli/yaml.hpp"

namespace vorn::cli::compose::plan {

ComposeFile parse(std::string_view text, std::string_view path) {
  // Refused before the text pass copies it.
  const yaml::Limits limits;
  if (text.size() > limits.input_bytes) {
    throw Error(yaml::Error(fmt::format("the input exceeds {} bytes", limits.input_bytes), {})
                    .render(text, path));
  }
  const std::string working = settle_dollars(text, path);
  try {
    const yaml::NodePtr root = yaml::compose(working, limits);
    return read_compose_file(*root);
  } catch (const yaml::Error& e) {
    // The reader sees the working text, so the excerpt is taken from it too.
    throw Error(e.render(working, path));
  }
}

}  // namespace vorn::cli::compose::plan
