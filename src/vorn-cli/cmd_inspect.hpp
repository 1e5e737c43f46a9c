// The printed form of inspected documents, shared by every inspect verb.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorn::cli::cmd::inspect {

// The documents as one JSON array indented by four spaces ("[]" when there are none), without a
// final line feed.
std::string render(const std::vector<nlohmann::json>& documents);

}  // namespace vorn::cli::cmd::inspect
