// The sweep of overlay interfaces that no recorded network accounts for: the network manager's
// task epairs and bridges first, then this system's VTEPs, in name order.
#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"
#include "vornd-overlay/programming.hpp"

namespace vorn::daemon::overlay_manager {

namespace vx = vorn::overlay;

std::string sweep_summary(const node::OverlaySweepReport& report) {
  return fmt::format(
      "destroyed {} epair(s), {} bridge(s), {} vtep(s); adopted {} epair(s), {} "
      "bridge(s)",
      report.destroyed_epairs.size(), report.destroyed_bridges.size(),
      report.destroyed_vteps.size(), report.adopted_epairs, report.adopted_bridges);
}

// With an empty kept set, only the networks in the records are spared.
boost::asio::awaitable<node::OverlaySweepReport> NetworkProgramming::sweep() {
  net::OverlayWanted nothing;
  co_return co_await sweep(std::move(nothing));
}

boost::asio::awaitable<node::OverlaySweepReport> NetworkProgramming::sweep(
    net::OverlayWanted kept) {
  // Held to the end, not only for the snapshot: an epair or bridge made after the snapshot would
  // otherwise be destroyed while its record stays, and nothing would rebuild it.
  auto held = co_await records_.lock();
  Inner& inner = records_.get(held);
  // The records are merged into what the caller asked to keep, so an entry in kept can gain tasks
  // here but is not dropped.
  net::OverlayWanted wanted = std::move(kept);
  // operator[] makes an entry even for a network with no attached task. That entry keeps no epair,
  // but it makes the contains check further down spare the network's VTEP.
  for (const auto& [id, state] : inner.networks) {
    auto& tasks = wanted[state.network.spec.annotations.name];
    for (const auto& [task, attached] : state.attached) tasks.insert(task.str());
  }
  if (!net_) {
    throw OverlayError::wrap(OverlayError::Kind::Net,
                             Error("the node-local network manager is not available on this build "
                                   "yet, so no overlay leftovers can be swept"));
  }
  net::OverlaySweep swept;
  try {
    // A NetError here ends the sweep before the VTEP part below has started.
    swept = co_await net_->sweep_overlay(wanted);
  } catch (const net::NetError& e) {
    throw OverlayError::wrap(OverlayError::Kind::Net, e);
  }
  node::OverlaySweepReport report;
  report.destroyed_epairs = std::move(swept.destroyed_epairs);
  report.destroyed_bridges = std::move(swept.destroyed_bridges);
  // What was adopted is reported as a count, while what was destroyed is reported by name.
  report.adopted_epairs = swept.adopted_epairs.size();
  report.adopted_bridges = swept.adopted_bridges.size();
  try {
    std::vector<vx::OwnedVtep> owned = co_await vxlan_.list_owned();
    // Plain string order, which fixes the order of the log lines and of destroyed_vteps:
    // vorn-vx10000 comes before vorn-vx4100, because '1' sorts before '4'.
    std::sort(owned.begin(), owned.end(),
              [](const auto& a, const auto& b) { return a.iface < b.iface; });
    for (const auto& vtep : owned) {
      // This test has to come before the contains check, which dereferences network.
      if (!vtep.network) {
        VORN_WARN(kOverlayTarget)
            .field("iface", vtep.iface)
            .field("descr", vtep.descr)
            .message(
                "vxlan interface carries a Vorn marker this version cannot attribute to a "
                "network; leaving it alone");
        continue;
      }
      if (wanted.contains(*vtep.network)) continue;
      // On false the interface is left out of both the log and the report, so the two list what
      // this sweep destroyed itself.
      if (!co_await vxlan_.destroy_if_exists(vtep.iface)) continue;
      VORN_WARN(kOverlayTarget)
          .field("iface", vtep.iface)
          .field("network", *vtep.network)
          .message("destroyed the VTEP of an overlay network with no local task");
      report.destroyed_vteps.push_back(vtep.iface);
    }
  } catch (const vx::VxlanError& e) {
    throw OverlayError::wrap(OverlayError::Kind::Vxlan, e);
  }
  co_return report;
}

}  // namespace vorn::daemon::overlay_manager
