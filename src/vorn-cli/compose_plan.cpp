#include "vorn-cli/compose_plan.hpp"

#include "vorn-base/error.hpp"
#include "vorn-cli/compose_text.hpp"
#include "vorn-cli/yaml.hpp"

namespace vorn::cli::compose::plan {

ComposeFile parse(std::string_view text, std::string_view path) {
  const std::string working = settle_dollars(text, path);
  try {
    const yaml::NodePtr root = yaml::compose(working);
    return read_compose_file(*root);
  } catch (const yaml::Error& e) {
    // The reader sees the working text, so the excerpt is taken from it too.
    throw Error(e.render(working, path));
  }
}

}  // namespace vorn::cli::compose::plan
