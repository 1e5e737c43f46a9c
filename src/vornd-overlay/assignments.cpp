// The assignments of this node's overlay networks. An assigned network becomes kernel state in a
// fixed order: IPsec, the VTEP, the bridge with this node's gateway, the forwarding and ARP
// tables, then the DNS listeners; programming never fails the assignment itself: what fails is
// left to the periodic resync and the next task attach. A network leaving this node is dropped
// from the state, then swept away with whatever else no recorded network accounts for; its DNS
// records, IPsec state and listeners follow.
#include "vorn-base/log/log.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay_manager {

// Works in two lock scopes: the first records the assignment, the second programs it, with the
// IPsec pass between them and the DNS refresh after. The records can change whenever the lock is
// free, so the second scope looks the network up again and does not reuse the first iterator.
boost::asio::awaitable<void> OverlayManager::apply_network(
    dispatcher::NetworkAssignment assignment) {
  const core::Id network_id = assignment.id();
  const logging::Span span(
      "apply_network", {{"network_id", network_id.str()},
                        {"network", assignment.network.spec.annotations.name},
                        {"endpoints", static_cast<std::uint64_t>(assignment.endpoints.size())}});
  // Noting the id matters later: a task attach skips networks in this set, whereas an id found in
  // neither place makes the attach fail as an unknown network.
  if (assignment.network.spec.driver != core::NetworkDriver::Overlay) {
    VORN_DEBUG(kOverlayTarget)
        .in(span)
        .message("not an overlay network; nothing to program on this node");
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    inner.non_overlay.insert(network_id);
    co_return;
  }
  Identity identity;
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    // Thrown before the insert below, so a node without an identity records nothing.
    if (!inner.identity) throw OverlayError::no_identity();
    identity = *inner.identity;
    auto found = inner.networks.find(network_id);
    if (found == inner.networks.end()) {
      found = inner.networks.emplace(network_id, NetworkState(assignment.network)).first;
    }
    // Only these three members are replaced. For a network already on record, the attached tasks,
    // the known tables and the segment flag survive a repeated assignment.
    found->second.network = std::move(assignment.network);
    found->second.endpoints = std::move(assignment.endpoints);
    found->second.gateways = std::move(assignment.gateways);
  }
  // Runs for encrypted and plain networks alike. An exception from here leaves the method at once,
  // before the programming and the DNS refresh, though the network stays recorded.
  co_await security_.reconcile_security();
  std::exception_ptr failed;
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    auto found = inner.networks.find(network_id);
    if (found == inner.networks.end()) co_return;  // removed meanwhile
    // The lock is held across this await, which keeps the reference to the record valid. A failure
    // is carried out in an exception_ptr so that the DNS refresh still happens before the caller
    // sees it; exceptions of other types skip that refresh.
    try {
      co_await programming_.program(found->second, identity);
    } catch (const OverlayError&) {
      failed = std::current_exception();
    }
  }
  co_await dns_.refresh_dns();
  if (failed) std::rethrow_exception(failed);
}

// Turns an OverlayError into a log line, so the caller does not see it. Other exceptions pass
// through and skip the notification at the end. The id is copied first because the assignment is
// moved into apply_network.
boost::asio::awaitable<void> OverlayManager::on_network_assigned(
    dispatcher::NetworkAssignment assignment) {
  const core::Id network_id = assignment.id();
  try {
    co_await apply_network(std::move(assignment));
  } catch (const OverlayError& e) {
    VORN_ERROR(kOverlayTarget)
        .field("network_id", network_id.str())
        .field("error", e.message())
        .message(
            "cannot program this node's segment of an overlay network; the periodic resync and "
            "the next task attach will retry");
  }
  dns_.feed().notify_one();
}

// The record is erased before the sweep, because the sweep spares what a recorded network accounts
// for. A second removal of the same id finds no record and returns without sweeping.
boost::asio::awaitable<void> OverlayManager::remove_network(core::Id network_id) {
  const logging::Span span("remove_network", {{"network_id", network_id.str()}});
  std::optional<NetworkState> removed;
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    inner.non_overlay.erase(network_id);
    auto found = inner.networks.find(network_id);
    if (found != inner.networks.end()) {
      // Moved out of the map so that the name and the attachment count are still there for the log
      // lines once the entry is erased.
      removed.emplace(std::move(found->second));
      inner.networks.erase(found);
    }
  }
  if (!removed) {
    VORN_DEBUG(kOverlayTarget).in(span).message("no overlay state for this network on this node");
    co_return;
  }
  const std::string& name = removed->network.spec.annotations.name;
  if (!removed->attached.empty()) {
    VORN_WARN(kOverlayTarget)
        .field("network", name)
        .field("tasks", static_cast<std::uint64_t>(removed->attached.size()))
        .in(span)
        .message(
            "tearing down an overlay segment that still records local attachments: their epairs "
            "go with the bridge");
  }
  std::optional<node::OverlaySweepReport> report;
  std::exception_ptr failed;
  // A failed sweep does not stop the DNS records, IPsec state and listeners from being brought in
  // line; the error is rethrown only after them.
  try {
    report = co_await programming_.sweep();
  } catch (const OverlayError&) {
    failed = std::current_exception();
  }
  dns_.forget_network(network_id);
  co_await security_.reconcile_security();
  co_await dns_.refresh_dns();
  if (failed) std::rethrow_exception(failed);
  // The report is set here: either the sweep assigned it, or the line above has already thrown.
  if (!report->destroyed_epairs.empty() || !report->destroyed_bridges.empty() ||
      !report->destroyed_vteps.empty()) {
    VORN_INFO(kOverlayTarget)
        .field("network", name)
        .field("report", sweep_summary(*report))
        .in(span)
        .message("overlay torn down");
  }
}

boost::asio::awaitable<void> OverlayManager::on_network_removed(core::Id network_id) {
  try {
    co_await remove_network(network_id);
  } catch (const OverlayError& e) {
    VORN_ERROR(kOverlayTarget)
        .field("network_id", network_id.str())
        .field("error", e.message())
        .message(
            "cannot tear down this node's segment of an overlay network; the next startup sweep "
            "will");
  }
  // Reached after success and after a logged OverlayError, so the feed is woken in both cases.
  dns_.feed().notify_one();
}

}  // namespace vorn::daemon::overlay_manager
