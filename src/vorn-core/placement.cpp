/*
 * Supplies the CBOR codecs that placement.hpp declares for its three records.
 */
#include "vorn-core/placement.hpp"

VORN_CBOR_INSTANTIATE(vorn::core::SpreadPreference);
VORN_CBOR_INSTANTIATE(vorn::core::PlacementPreference);
VORN_CBOR_INSTANTIATE(vorn::core::Placement);
