// The sweep of overlay leftovers: task epairs of tasks no longer attached, then the bridges of
// networks this node no longer serves. Only interfaces with an overlay marker of this system are
// destroyed; VTEPs belong to the overlay manager and are at most taken out of a bridge.
#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {

namespace {

struct SweptEpair {
  std::string network;
  std::string task_id;
  std::string iface;
};

std::string sweep_kind_debug(const std::optional<OwnedKind>& kind) {
  return kind ? fmt::format("Some({})", kind->debug()) : "None";
}

}  // namespace

boost::asio::awaitable<OverlaySweep> NetworkManager::sweep_overlay(const OverlayWanted& wanted) {
  const logging::Span span("sweep_overlay", {{"networks", wanted.size()}});
  OverlaySweep result;
  std::vector<std::pair<std::string, std::string>> bridges;
  std::vector<SweptEpair> epairs;
  std::map<std::string, std::string, std::less<>> vteps;
  for (const auto& iface : co_await list_owned()) {
    switch (iface.kind.type) {
      case OwnedKind::Type::Task:
      case OwnedKind::Type::Network:
        break;
      case OwnedKind::Type::OverlayNetwork:
        bridges.emplace_back(iface.kind.network, iface.name);
        break;
      case OwnedKind::Type::OverlayTask:
        epairs.push_back({iface.kind.network, iface.kind.task_id, iface.name});
        break;
      case OwnedKind::Type::Vtep:
        vteps[iface.kind.network] = iface.name;
        result.preserved_vteps.push_back(iface.name);
        break;
    }
  }
  try {
    for (const auto& epair : epairs) {
      const auto network = wanted.find(epair.network);
      if (network != wanted.end() && network->second.contains(epair.task_id)) {
        result.adopted_epairs.push_back(epair.iface);
        continue;
      }
      if (!co_await ifconfig_.destroy_if_exists(epair.iface)) continue;
      VORN_WARN(kOverlayTarget)
          .field("network", epair.network)
          .field("task_id", epair.task_id)
          .field("iface", epair.iface)
          .in(span)
          .message("destroyed orphaned overlay epair");
      result.destroyed_epairs.push_back(epair.iface);
    }
  } catch (const IfconfigError& e) {
    throw NetError(e);
  }
  for (const auto& [network, bridge] : bridges) {
    if (wanted.contains(network)) {
      result.adopted_bridges.push_back(bridge);
      continue;
    }
    const auto vtep = vteps.find(network);
    const bool destroyed = co_await destroy_overlay_bridge(
        network, bridge,
        vtep == vteps.end() ? std::nullopt : std::optional<std::string_view>(vtep->second));
    if (!destroyed) continue;
    VORN_WARN(kOverlayTarget)
        .field("network", network)
        .field("bridge", bridge)
        .in(span)
        .message("destroyed the overlay bridge of a network with no local tasks");
    result.destroyed_bridges.push_back(bridge);
  }
  for (auto* list : {&result.destroyed_epairs, &result.destroyed_bridges, &result.adopted_epairs,
                     &result.adopted_bridges, &result.preserved_vteps})
    std::sort(list->begin(), list->end());
  VORN_INFO(kOverlayTarget)
      .field("destroyed_epairs", result.destroyed_epairs.size())
      .field("destroyed_bridges", result.destroyed_bridges.size())
      .field("adopted_epairs", result.adopted_epairs.size())
      .field("adopted_bridges", result.adopted_bridges.size())
      .field("preserved_vteps", result.preserved_vteps.size())
      .in(span)
      .message("overlay sweep complete");
  co_return result;
}

boost::asio::awaitable<bool> NetworkManager::destroy_overlay_bridge(
    std::string_view network, std::string_view bridge, std::optional<std::string_view> vtep) {
  try {
    const auto state = co_await ifconfig_.state_if_exists(bridge);
    if (!state) {
      co_await forget_isolated_network(network);
      co_return false;
    }
    const std::string marker = overlay_network_descr(network);
    if (state->description != marker) {
      throw NetError(OverlayError::not_ours(std::string(network), std::string(bridge),
                                            state->description, marker));
    }
    if (vtep && co_await ifconfig_.bridge_deletem_if_member(bridge, *vtep)) {
      VORN_INFO(kOverlayTarget)
          .field("vtep", *vtep)
          .message("detached VTEP from the overlay bridge (not destroyed)");
    }
    for (const auto& member : state->members) {
      if (vtep && member == *vtep) continue;
      const auto member_state = co_await ifconfig_.state_if_exists(member);
      std::optional<OwnedKind> kind;
      if (member_state && member_state->description)
        kind = classify_marker(config_.group, *member_state->description);
      if (kind && kind->type == OwnedKind::Type::Vtep) {
        VORN_WARN(kOverlayTarget)
            .field("iface", member)
            .field("vtep_network", kind->network)
            .message("leaving a VTEP bridged here: vorn-overlay owns its lifecycle");
      } else if (kind && kind->type == OwnedKind::Type::OverlayTask && kind->network == network) {
        if (co_await ifconfig_.destroy_if_exists(member)) {
          VORN_WARN(kOverlayTarget)
              .field("iface", member)
              .field("task_id", kind->task_id)
              .message("destroyed an orphaned epair still on the overlay bridge");
        }
      } else {
        VORN_WARN(kOverlayTarget)
            .field("iface", member)
            .field("kind", sweep_kind_debug(kind))
            .message("leaving a bridge member Vorn does not own; it is only un-bridged");
      }
    }
    const bool destroyed = co_await ifconfig_.destroy_if_exists(bridge);
    if (destroyed) VORN_INFO(kOverlayTarget).message("destroyed overlay bridge");
    co_await forget_isolated_network(network);
    co_return destroyed;
  } catch (const IfconfigError& e) {
    throw NetError(e);
  }
}

}  // namespace vorn::net
