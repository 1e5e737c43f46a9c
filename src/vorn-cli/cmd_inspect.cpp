/*
 * Wraps the inspected documents in one JSON array and serialises it.
 */
#include "vorn-cli/cmd_inspect.hpp"

namespace vorn::cli::cmd::inspect {

std::string render(const std::vector<nlohmann::json>& documents) {
  return nlohmann::json(documents).dump(4);
}

}  // namespace vorn::cli::cmd::inspect
