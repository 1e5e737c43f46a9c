// The periodic resync: every minute, attachments whose jail is gone are detached, every recorded
// network is programmed again, then one IPsec pass and one DNS listener refresh follow. A failing
// network is logged and retried next time; it never holds up the others.
#include <chrono>

#include "vorn-base/async/next_tick.hpp"
#include "vorn-base/log/log.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay {

namespace {

boost::asio::awaitable<void> run_resync(std::shared_ptr<OverlayManager> manager,
                                        CancellationToken token) {
  Interval ticks(manager->clock(), manager->resync_period(), Interval::MissedTicks::delay);
  // The first tick is due at once and only starts the schedule: the first pass is one period on.
  (void)ticks.try_tick();
  // A pass runs to its end; cancellation takes effect at the next wait.
  while (co_await next_tick(ticks, token)) co_await manager->resync();
}

}  // namespace

JoinHandle<void> spawn_resync(std::shared_ptr<OverlayManager> manager, CancellationToken token) {
  auto executor = manager->executor();
  return vorn::spawn(executor, run_resync(std::move(manager), std::move(token)));
}

boost::asio::awaitable<void> OverlayManager::detach_dead_attachments() {
  // The attached tasks are collected before the jails are listed: a task attached after the
  // listing would otherwise be taken for dead, and its fresh epair destroyed for good.
  std::vector<core::Id> collected;
  {
    auto held = co_await mutex_.lock();
    for (const auto& [network_id, state] : inner_.networks) {
      for (const auto& [task_id, attached] : state.attached) collected.push_back(task_id);
    }
  }
  runtime::JailListing listing;
  std::optional<std::string> failed;
  try {
    listing = co_await tools_.jails.list();
  } catch (const runtime::JailError& e) {
    failed = e.message();
  }
  if (failed) {
    VORN_WARN(kOverlayTarget)
        .field("error", *failed)
        .message("cannot list this node's jails; skipping the dead-attachment sweep");
    co_return;
  }
  // Dying jails count as present: their tasks are still being taken down.
  std::set<std::string> jails;
  for (const auto& [name, state] : listing) jails.insert(name);
  for (const auto& task_id : collected) {
    if (jails.contains(task_id.str())) continue;
    VORN_WARN(kOverlayTarget)
        .field("task_id", task_id.str())
        .message("detaching an overlay attachment whose jail is gone");
    co_await detach(task_id);
  }
}

boost::asio::awaitable<void> OverlayManager::resync() {
  co_await detach_dead_attachments();
  std::vector<core::Id> ids;
  {
    auto held = co_await mutex_.lock();
    for (const auto& [id, state] : inner_.networks) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto held = co_await mutex_.lock();
    if (!inner_.identity) co_return;
    const auto found = inner_.networks.find(id);
    if (found == inner_.networks.end()) continue;
    const Identity identity = *inner_.identity;
    std::optional<std::string> failed;
    try {
      co_await program(found->second, identity);
    } catch (const OverlayError& e) {
      failed = e.message();
    }
    if (failed) {
      VORN_WARN(kOverlayTarget)
          .field("network_id", id.str())
          .field("error", *failed)
          .message("periodic overlay resync failed; retrying next interval");
    }
  }
  co_await reconcile_security();
  co_await refresh_dns();
  VORN_DEBUG(kOverlayTarget)
      .field("networks", static_cast<std::uint64_t>(ids.size()))
      .message("periodic overlay resync pass complete");
}

}  // namespace vorn::daemon::overlay
