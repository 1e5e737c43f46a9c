// Whether this node can carry an overlay network yet, and with which interfaces and addresses:
// the segment the bridge code programs, derived from the network record and this node's identity
// alone. Both checks are pure and log nothing; a network that is not programmable yet is a normal
// waiting state for every caller.
#pragma once

#include <cstdint>
#include <optional>
#include <tl/expected.hpp>

#include "vorn-core/id.hpp"
#include "vorn-core/network.hpp"
#include "vorn-net/overlay.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay_manager {

struct SegmentOf {
  net::OverlaySegment segment;
  std::uint32_t vni = 0;
};

// The segment MTU over an underlay MTU: the VXLAN header costs 50 bytes, ESP in transport mode
// 34 more; 0 when the underlay is smaller than that.
std::uint32_t segment_mtu(std::uint32_t underlay_mtu, bool encrypted);

// The segment of `network` on node `node_id` with the given MTU, or NotReady with the first
// missing piece.
tl::expected<SegmentOf, OverlayError> segment_of(const core::Network& network,
                                                 const core::Id& node_id, std::uint32_t mtu);

// BlackholeIsAPeer when an endpoint of the network (the smallest task id first) sits at this
// node's blackhole default remote.
std::optional<OverlayError> check_blackhole_against_peers(const NetworkState& state,
                                                          const Identity& identity);

}  // namespace vorn::daemon::overlay_manager
