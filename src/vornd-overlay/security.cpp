/*
 * Derives two wanted states from the recorded networks, IPsec peers and the cleartext guard, and
 * brings the kernel to both in one pass. reconcile_security builds the views under the state lock
 * and hands the peers to reconcile_ipsec, which reads the kernel's entries, narrows them to the
 * managed ones and applies the difference as one plan. The view functions keep nothing between
 * passes, so each pass starts from the records and the kernel alone.
 */
#include "vornd-overlay/security.hpp"

#include <algorithm>
#include <set>

#include "vorn-base/log/log.hpp"
#include "vornd-overlay/error.hpp"

namespace vorn::daemon::overlay_manager {

namespace ipsec = vorn::overlay::ipsec;

namespace {

// Both ends are inclusive. A policy on any other destination port stays out of the plan, so those
// on 4789 and 5000 are left alone.
constexpr std::uint16_t kEncryptedPortFirst = 4790;
constexpr std::uint16_t kEncryptedPortLast = 4999;

struct SecurityCounts {
  std::uint64_t sas_added = 0;
  std::uint64_t sps_added = 0;
  std::uint64_t sps_removed = 0;
  std::uint64_t sas_removed = 0;
};

SecurityCounts security_counts(const ipsec::SecurityPlan& plan) {
  SecurityCounts counts;
  for (const auto& op : plan.ops) {
    if (std::holds_alternative<ipsec::AddSa>(op)) ++counts.sas_added;
    if (std::holds_alternative<ipsec::AddSp>(op)) ++counts.sps_added;
    if (std::holds_alternative<ipsec::DeleteSp>(op)) ++counts.sps_removed;
    if (std::holds_alternative<ipsec::DeleteSa>(op)) ++counts.sas_removed;
  }
  return counts;
}

}  // namespace

SecurityView desired_security(const std::map<core::Id, NetworkState>& networks,
                              const Identity& identity) {
  SecurityView view;
  for (const auto& [id, state] : networks) {
    const core::Network& network = state.network;
    const std::string& name = network.spec.annotations.name;
    if (!network.spec.encrypted) continue;
    if (!network.vxlan_port) {
      view.skipped.emplace_back(name, "the allocator has not assigned it a VXLAN port yet");
      continue;
    }
    if (network.keys.empty()) {
      view.skipped.emplace_back(name, "the leader has not shipped its keyring yet");
      continue;
    }
    // Tasks on one node share its VTEP, so the set leaves one entry per peer and network:
    // endpoints at .12, .11 and .12 give two. A network with only this node's tasks gives neither
    // a peer nor a skip reason.
    std::set<core::Ipv4Addr> peers;
    for (const auto& [task, endpoint] : state.endpoints) {
      if (endpoint.node_id != identity.node_id) peers.insert(endpoint.vtep);
    }
    for (const auto& [node, gateway] : state.gateways) {
      if (gateway.node_id != identity.node_id) peers.insert(gateway.vtep);
    }
    for (const auto& peer : peers) {
      view.peers.push_back(ipsec::PeerSecurity{peer, *network.vxlan_port, network.keys});
    }
  }
  // The map runs by network id, so one peer's entries lie apart until sorted; a peer on two
  // networks keeps an entry for each port.
  std::stable_sort(view.peers.begin(), view.peers.end(), [](const auto& a, const auto& b) {
    return std::tie(a.peer, a.port) < std::tie(b.peer, b.port);
  });
  return view;
}

GuardWanted desired_guard(const std::map<core::Id, NetworkState>& networks,
                          const Identity& identity) {
  GuardWanted wanted;
  for (const auto& [id, state] : networks) {
    if (state.network.spec.encrypted) {
      // Set without looking at port or keys, so the guard already covers an encrypted network that
      // desired_security still skips.
      wanted.encrypted = true;
      continue;
    }
    wanted.plain = true;
    for (const auto& [task, endpoint] : state.endpoints) {
      if (endpoint.node_id != identity.node_id) wanted.members.insert(endpoint.vtep);
    }
    for (const auto& [node, gateway] : state.gateways) {
      if (gateway.node_id != identity.node_id) wanted.members.insert(gateway.vtep);
    }
  }
  return wanted;
}

ipsec::PresentSecurity vorn_managed_present(core::Ipv4Addr local,
                                            const std::vector<ipsec::PeerSecurity>& peers,
                                            const ipsec::PresentSecurity& present) {
  ipsec::PresentSecurity managed;
  std::set<core::Ipv4Addr> managed_peers;
  for (const auto& peer : peers) managed_peers.insert(peer.peer);
  for (const auto& sp : present.sps) {
    const bool ours = sp.dir == ipsec::Direction::Out && sp.src == local && !sp.src_port.port &&
                      sp.proto == "udp" && sp.dst_port.port &&
                      *sp.dst_port.port >= kEncryptedPortFirst &&
                      *sp.dst_port.port <= kEncryptedPortLast;
    if (!ours) continue;
    managed.sps.push_back(sp);
    managed_peers.insert(sp.dst);
  }
  for (const auto& sa : present.sas) {
    if ((sa.src == local && managed_peers.contains(sa.dst)) ||
        (sa.dst == local && managed_peers.contains(sa.src))) {
      managed.sas.push_back(sa);
    }
  }
  return managed;
}

boost::asio::awaitable<void> SecurityReconciler::reconcile_ipsec(
    core::Ipv4Addr local, const std::vector<ipsec::PeerSecurity>& peers) {
  ipsec::PresentSecurity present;
  // Read afresh on every call, so after a failed batch the next plan starts from what the kernel
  // really holds.
  present.sas = co_await ipsec_.sas();
  present.sps = co_await ipsec_.sps();
  const auto plan = ipsec::plan_security(local, peers, vorn_managed_present(local, peers, present));
  if (plan.empty()) {
    VORN_DEBUG(kOverlayTarget)
        .field("peers", static_cast<std::uint64_t>(peers.size()))
        .message("overlay IPsec state already matches the desired view");
    co_return;
  }
  const auto counts = security_counts(plan);
  co_await ipsec_.apply(plan);
  VORN_INFO(kOverlayTarget)
      .field("peers", static_cast<std::uint64_t>(peers.size()))
      .field("sas_added", counts.sas_added)
      .field("sps_added", counts.sps_added)
      .field("sps_removed", counts.sps_removed)
      .field("sas_removed", counts.sas_removed)
      .message("overlay IPsec state reconciled");
}

boost::asio::awaitable<void> SecurityReconciler::reconcile_security() {
  // Held to the end of the coroutine, across the IPsec and guard commands, so both views come from
  // the same records.
  auto held = co_await records_.lock();
  Inner& inner = records_.get(held);
  if (!inner.identity) co_return;
  const Identity identity = *inner.identity;
  const SecurityView view = desired_security(inner.networks, identity);
  for (const auto& [network, reason] : view.skipped) {
    VORN_INFO(kOverlayTarget)
        .field("network", network)
        .field("reason", reason)
        .message("encrypted overlay recorded but not securable yet");
  }
  try {
    co_await reconcile_ipsec(identity.facts.address, view.peers);
  } catch (const ipsec::IpsecError& e) {
    VORN_ERROR(kOverlayTarget)
        .field("error", e.message())
        .message("cannot reconcile the overlay IPsec state; the next pass will retry");
  }
  // Outside the try block, so the guard is brought up to date even when the IPsec step failed.
  co_await guard_->reconcile(desired_guard(inner.networks, identity), identity.facts.iface);
}

}  // namespace vorn::daemon::overlay_manager
