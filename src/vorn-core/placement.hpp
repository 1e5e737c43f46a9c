// Placement records: where the tasks of a service may run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/node.hpp"

namespace vorn::core {

struct SpreadPreference {
  std::string spread_descriptor;  // node.id, node.hostname, node.labels.<key>, engine.labels.<key>
  bool operator==(const SpreadPreference&) const = default;
};
constexpr auto fields(rec::tag<SpreadPreference>) {
  using T = SpreadPreference;
  return rec::record("SpreadPreference", rec::field("spread_descriptor", &T::spread_descriptor));
}

struct PlacementPreference {
  // An empty map reads as a preference with no spread. A spread that is present must carry its
  // descriptor, so an empty map under `spread` is refused.
  std::optional<SpreadPreference> spread;
  bool operator==(const PlacementPreference&) const = default;
};
constexpr auto fields(rec::tag<PlacementPreference>) {
  using T = PlacementPreference;
  return rec::record("PlacementPreference", rec::field("spread", &T::spread));
}

struct Placement {
  std::vector<std::string> constraints;
  std::uint64_t max_replicas = 0;   // per node; 0 for no limit
  std::vector<Platform> platforms;  // empty for any
  std::vector<PlacementPreference> preferences;
  bool operator==(const Placement&) const = default;
};
// Only preferences may be left out of the input: default_when_missing turns its absence into an
// empty list, while a map lacking constraints, max_replicas or platforms is refused.
constexpr auto fields(rec::tag<Placement>) {
  using T = Placement;
  return rec::record("Placement", rec::field("constraints", &T::constraints),
                     rec::field("max_replicas", &T::max_replicas),
                     rec::field("platforms", &T::platforms),
                     rec::field("preferences", &T::preferences).default_when_missing());
}

}  // namespace vorn::core

// These match the VORN_CBOR_INSTANTIATE lines in placement.cpp; a record added here needs its line
// there.
VORN_CBOR_EXTERN(vorn::core::SpreadPreference);
VORN_CBOR_EXTERN(vorn::core::PlacementPreference);
VORN_CBOR_EXTERN(vorn::core::Placement);
