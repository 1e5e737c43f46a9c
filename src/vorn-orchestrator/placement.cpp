/*
 * Turns the placement part of a task specification into parsed constraints and a platform list, so
 * that many nodes can be tested without parsing the text again.
 */
#include "vorn-orchestrator/placement.hpp"

#include <string>

#include "vorn-base/log.hpp"

namespace vorn::orchestrator {

namespace {

std::string_view normalised_arch(std::string_view arch) {
  if (arch == "aarch64") return "arm64";
  if (arch == "x86_64") return "amd64";
  return arch;
}

bool platform_matches(const core::Platform& wanted, const core::Platform& node) {
  // An empty field on the wanted side accepts anything, while an empty one on the node does not
  // match a named value. A wanted arch of "x86_64" with no os takes an "amd64" node of any os, but
  // not a node whose arch is empty.
  if (!wanted.arch.empty() && normalised_arch(wanted.arch) != normalised_arch(node.arch)) {
    return false;
  }
  return wanted.os.empty() || wanted.os == node.os;
}

}  // namespace

bool platform_supported(std::span<const core::Platform> platforms, const core::Node& node) {
  if (platforms.empty()) return true;
  if (!node.description) return false;
  for (const auto& platform : platforms) {
    if (platform_matches(platform, node.description->platform)) return true;
  }
  return false;
}

PlacementRequirements PlacementRequirements::of(const core::TaskSpec& spec) {
  PlacementRequirements out;
  const auto& texts = spec.placement.constraints;
  if (!texts.empty()) {
    auto parsed = core::Constraints::parse_all(texts);
    if (parsed) {
      out.constraints = std::move(*parsed);
    } else {
      VORN_WARN(kPlacementTarget)
          .field("error", parsed.error().message())
          .message("ignoring unparseable placement constraints");
    }
  }
  out.platforms = spec.placement.platforms;
  return out;
}

bool PlacementRequirements::satisfied_by(const core::Node& node) const {
  return constraints.matches(node) && platform_supported(platforms, node);
}

}  // namespace vorn::orchestrator
