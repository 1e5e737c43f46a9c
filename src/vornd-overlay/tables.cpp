// One overlay network's data plane on this node: the VTEP's static forwarding entries, the jails'
// permanent ARP entries for every endpoint on another node and for this node's gateway, and on the
// ingress network the host's own ARP entries, so the host reaches tasks elsewhere through the
// overlay bridge.
#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vornd-overlay/programming.hpp"

namespace vorn::daemon::overlay_manager {

namespace prog = vorn::overlay::program;

boost::asio::awaitable<void> NetworkProgramming::reconcile_tables(
    NetworkState& state, const Identity& identity, const net::OverlaySegment& segment,
    prog::ReadBack read_back) {
  prog::DesiredOverlay desired;
  desired.iface = segment.vtep;
  for (const auto& [task, attached] : state.attached) {
    if (attached.epairs.empty()) {
      // Recorded without a link (at start-up, for a task whose epair did not survive): its jail
      // has no interface on this network to hold the entries, because the task no longer runs
      // here or has not been attached again yet. Its attach programs it.
      if (state.unlinked.insert(task).second) {
        VORN_INFO(kOverlayTarget)
            .field("network", segment.network)
            .field("task_id", task.str())
            .field("jail", attached.jail)
            .message(
                "skipping the overlay tables of a jail with no link on this network: its task "
                "no longer runs here or is not attached yet");
      }
      continue;
    }
    desired.locals.push_back({attached.jail, attached.address});
  }
  for (const auto& [task, endpoint] : state.endpoints) {
    if (endpoint.node_id != identity.node_id)
      desired.remotes.push_back({endpoint.addr, endpoint.vtep});
  }
  for (const auto& [node, gateway] : state.gateways) {
    if (gateway.node_id != identity.node_id) {
      desired.remotes.push_back({gateway.addr, gateway.vtep});
    }
  }
  desired.local_vtep = identity.vtep;
  desired.subnet = segment.subnet;
  desired.gateway = segment.gateway;

  prog::Applied applied;
  if (!state.unit) {
    VORN_WARN(kOverlayTarget)
        .field("network", segment.network)
        .field("iface", segment.vtep)
        .message(
            "pushing the overlay tables without a read-back: the VTEP's clone unit is unknown, so "
            "stale entries cannot be removed");
    // Named, not temporaries inside the co_await: GCC 12 moves such temporaries bit by bit,
    // which breaks the self-pointing header of an empty std::map.
    const prog::ProgrammedState nothing;
    const prog::OverlayDelta delta = prog::OverlayDelta::between(desired, nothing);
    applied = co_await programmer_.apply(delta);
    // Nothing was read, so nothing is known of what else the tables hold.
    state.tables = prog::TableRecord{};
  } else {
    std::optional<prog::ProgramError> failed;
    try {
      applied = co_await programmer_.reconcile(desired, *state.unit, state.tables, read_back);
    } catch (const prog::ProgramError& e) {
      failed = e;
    }
    if (failed) throw OverlayError::wrap(OverlayError::Kind::Program, *failed);
  }
  VORN_DEBUG(kOverlayTarget)
      .field("network", segment.network)
      .field("iface", segment.vtep)
      .field("local", static_cast<std::uint64_t>(state.attached.size()))
      .field("endpoints", static_cast<std::uint64_t>(state.endpoints.size()))
      .field("applied", applied.summary())
      .message("overlay data plane reconciled");
  if (applied.flushed) {
    VORN_WARN(kOverlayTarget)
        .field("network", segment.network)
        .message(
            "the whole forwarding table had to be flushed and re-pushed: this network has more "
            "endpoints on this node than the dump sysctl can report (about 81), so every pass "
            "will do the same");
  }
  if (!applied.failures.empty()) {
    throw OverlayError::partial(segment.network,
                                fmt::format("{}", fmt::join(applied.failures, "; ")));
  }
  if (state.network.spec.ingress) co_await reconcile_host_arp(state, identity);
}

boost::asio::awaitable<void> NetworkProgramming::reconcile_host_arp(NetworkState& state,
                                                                    const Identity& identity) {
  std::map<core::Ipv4Addr, core::MacAddr> wanted;
  for (const auto& [task, endpoint] : state.endpoints) {
    if (endpoint.node_id != identity.node_id) {
      wanted.emplace(endpoint.addr, core::derived_mac(endpoint.addr));
    }
  }
  const net::Arp& arp = host_arp_;
  std::vector<core::Ipv4Addr> stale;
  for (const auto& [addr, mac] : state.host_arp) {
    if (!wanted.contains(addr)) stale.push_back(addr);
  }
  for (const auto addr : stale) {
    std::optional<std::string> error;
    try {
      co_await arp.remove(addr);
    } catch (const net::ArpError& e) {
      error = e.message();
    }
    if (error) {
      VORN_WARN(kOverlayTarget)
          .field("addr", addr.to_string())
          .field("error", *error)
          .message("deleting a stale host ARP entry failed");
      continue;
    }
    state.host_arp.erase(addr);
  }
  // The entries to install, set in batches: a first programming of a large ingress network
  // would otherwise start a process or two for each of its peers.
  std::vector<net::ArpEntry> missing;
  for (const auto& [addr, mac] : wanted) {
    const auto held = state.host_arp.find(addr);
    if (held != state.host_arp.end() && held->second == mac) continue;
    missing.push_back({addr, mac});
  }
  if (missing.empty()) co_return;
  const auto results = co_await arp.set_all(missing);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const auto& [addr, mac] = missing[i];
    if (results[i]) {
      VORN_WARN(kOverlayTarget)
          .field("addr", addr.to_string())
          .field("mac", mac.to_string())
          .field("error", results[i]->message())
          .message("installing a host ARP entry failed");
      continue;
    }
    state.host_arp.insert_or_assign(addr, mac);
  }
}

}  // namespace vorn::daemon::overlay_manager
