// Placement requirements: the parsed placement constraints and platform list of a task
// specification, and whether a node meets them. The orchestrators that choose nodes for a service
// and the scheduler's filters apply the same rules, so both read them from here.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "vorn-core/constraint.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/task.hpp"

namespace vorn::orchestrator {

// Events of the requirements carry the scheduler filters' target: one message, one place.
inline constexpr std::string_view kPlacementTarget = "vorn_sched::filters";

// Whether `node` runs one of `platforms`: an empty list accepts every node; a node without a
// description fails any other list. "aarch64" reads as "arm64" and "x86_64" as "amd64" on both
// sides; everything else compares byte for byte.
bool platform_supported(std::span<const core::Platform> platforms, const core::Node& node);

struct PlacementRequirements {
  core::Constraints constraints;
  std::vector<core::Platform> platforms;

  // The requirements of `spec`. Unparseable constraints are logged and dropped as a whole, so
  // only the platform list remains.
  static PlacementRequirements of(const core::TaskSpec& spec);
  bool satisfied_by(const core::Node& node) const;
};

}  // namespace vorn::orchestrator
