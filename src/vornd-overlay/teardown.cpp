// A network leaving this node: dropped from the state, then swept away with whatever else no
// recorded network accounts for; its DNS records, IPsec state and listeners follow.
#include "vorn-base/log/log.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay {

boost::asio::awaitable<void> OverlayManager::remove_network(core::Id network_id) {
  const logging::Span span("remove_network", {{"network_id", network_id.str()}});
  std::optional<NetworkState> removed;
  {
    // The lock covers just this block, so the sweep and refreshes below run without it. The
    // non-overlay entry is erased even when the id has no overlay state.
    auto held = co_await mutex_.lock();
    inner_.non_overlay.erase(network_id);
    auto found = inner_.networks.find(network_id);
    if (found != inner_.networks.end()) {
      // Moved out before the erase, so the name and attachments stay readable for the rest of the
      // coroutine.
      removed.emplace(std::move(found->second));
      inner_.networks.erase(found);
    }
  }
  // A repeated call for the same id also ends here, with no sweep, because the first call already
  // erased the record.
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
  std::optional<SweepReport> report;
  std::exception_ptr failed;
  try {
    // A failed sweep is held back until endpoints, security and DNS have been brought in line with
    // the smaller state. Exceptions other than OverlayError leave at once.
    report = co_await sweep();
  } catch (const OverlayError&) {
    failed = std::current_exception();
  }
  endpoints_.remove_network(network_id);
  co_await reconcile_security();
  co_await refresh_dns();
  // Must come before the report is read: report is empty exactly when failed is set.
  if (failed) std::rethrow_exception(failed);
  if (!report->destroyed_epairs.empty() || !report->destroyed_bridges.empty() ||
      !report->destroyed_vteps.empty()) {
    VORN_INFO(kOverlayTarget)
        .field("network", name)
        .field("report", report->summary())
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
  // Reached after success, after the early return and after a logged OverlayError alike.
  feed_.notify_one();
}

}  // namespace vorn::daemon::overlay
