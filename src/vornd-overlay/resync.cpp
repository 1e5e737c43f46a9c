// The periodic resync: every minute, attachments whose jail is gone are detached, those whose
// running jail lacks its link are linked again, every recorded network is programmed again, then
// one IPsec pass and one DNS listener refresh follow. A failing network is logged and retried next
// time; it never holds up the others.
#include "vornd-overlay/resync.hpp"

#include <chrono>

#include "vorn-base/async/next_tick.hpp"
#include "vorn-base/log/log.hpp"
#include "vornd-overlay/feed.hpp"

namespace vorn::daemon::overlay_manager {

namespace {

boost::asio::awaitable<void> run_resync(std::shared_ptr<OverlayManager> manager,
                                        CancellationToken token) {
  Interval ticks(manager->clock(), manager->resync().period(), Interval::MissedTicks::delay);
  // The first tick is due at once and only starts the schedule: the first pass is one period on.
  (void)ticks.try_tick();
  // A pass runs to its end; cancellation takes effect at the next wait.
  while (co_await next_tick(ticks, token)) co_await manager->resync().pass();
}

}  // namespace

JoinHandle<void> spawn_resync(std::shared_ptr<OverlayManager> manager, CancellationToken token) {
  auto executor = manager->executor();
  return vorn::spawn(executor, run_resync(std::move(manager), std::move(token)));
}

OverlayResync::OverlayResync(OverlayRecords& records, ResyncParts parts,
                             std::shared_ptr<net::NetworkManager> net, runtime::Jails jails,
                             std::shared_ptr<const node::TaskRecords> task_records,
                             std::chrono::seconds period)
    : records_(records),
      parts_(parts),
      net_(std::move(net)),
      jails_(std::move(jails)),
      task_records_(std::move(task_records)),
      period_(period) {}

boost::asio::awaitable<void> OverlayResync::detach_dead_attachments() {
  // The attached tasks are collected before the jails are listed: a task attached after the
  // listing would otherwise be taken for dead, and its fresh epair destroyed for good.
  std::vector<core::Id> collected;
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    for (const auto& [network_id, state] : inner.networks) {
      for (const auto& [task_id, attached] : state.attached) collected.push_back(task_id);
    }
  }
  runtime::JailListing listing;
  std::optional<std::string> failed;
  try {
    listing = co_await jails_.list();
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
    co_await parts_.attachments.detach(task_id);
  }
}

boost::asio::awaitable<void> OverlayResync::relink_running_attachments(
    const std::vector<node::TaskRecord>& local) {
  std::set<std::string> recorded_running;
  for (const auto& record : local) {
    // A task's jail carries the task's id as its name.
    if (record.status.state == core::TaskState::Running)
      recorded_running.insert(record.task.id.str());
  }
  if (recorded_running.empty()) co_return;
  runtime::JailListing listing;
  std::optional<std::string> failed;
  try {
    listing = co_await jails_.list();
  } catch (const runtime::JailError& e) {
    failed = e.message();
  }
  if (failed) {
    VORN_WARN(kOverlayTarget)
        .field("error", *failed)
        .message(
            "cannot list this node's jails; running tasks without their overlay links are linked "
            "at the next resync");
    co_return;
  }
  // A dying jail's task is being taken down: it gets no new link.
  std::set<std::string> running;
  for (const auto& [name, state] : listing) {
    if (state == runtime::JailState::Active && recorded_running.contains(name))
      running.insert(name);
  }
  (void)co_await parts_.attachments.relink(running);
}

boost::asio::awaitable<void> OverlayResync::pass() {
  co_await detach_dead_attachments();
  const std::optional<std::vector<node::TaskRecord>> local = co_await resumable_tasks(
      "cannot read this node's task records; running tasks without their overlay links are "
      "linked at a later resync");
  if (local) co_await relink_running_attachments(*local);
  std::vector<core::Id> ids;
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    for (const auto& [id, state] : inner.networks) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    if (!inner.identity) co_return;
    const auto found = inner.networks.find(id);
    if (found == inner.networks.end()) continue;
    const Identity identity = *inner.identity;
    std::optional<std::string> failed;
    try {
      co_await parts_.programming.program(found->second, identity);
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
  co_await parts_.security.reconcile_security();
  co_await parts_.dns.refresh_dns();
  VORN_DEBUG(kOverlayTarget)
      .field("networks", static_cast<std::uint64_t>(ids.size()))
      .message("periodic overlay resync pass complete");
}

}  // namespace vorn::daemon::overlay_manager
