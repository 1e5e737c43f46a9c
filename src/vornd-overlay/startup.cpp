// What an earlier daemon left: every wanted network and local task attachment is recorded, the
// surviving epair of each wanted task is put into its record for the next attach to adopt, and
// the sweep then destroys whatever no record accounts for.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay {

boost::asio::awaitable<SweepReport> OverlayManager::reconcile_startup(
    std::vector<WantedNetwork> wanted) {
  // (network name, task id) -> the interfaces carrying that marker, in listing order.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> survivors;
  std::optional<std::string> unlisted;
  if (!net_) {
    unlisted = "the node-local network manager is not available on this build yet";
  } else {
    try {
      const std::vector<net::OwnedIface> owned = co_await net_->list_owned();
      for (const auto& iface : owned) {
        if (iface.kind.type != net::OwnedKind::Type::OverlayTask) continue;
        survivors[{iface.kind.network, iface.kind.task_id}].push_back(iface.name);
      }
    } catch (const net::NetError& e) {
      unlisted = e.message();
      survivors.clear();
    }
  }
  if (unlisted) {
    VORN_ERROR(kOverlayTarget)
        .field("error", *unlisted)
        .message(
            "cannot list this node's interfaces; overlay epairs that survived the daemon cannot "
            "be adopted and will be re-created");
  }
  {
    auto held = co_await mutex_.lock();
    for (auto& network : wanted) {
      const core::Id id = network.network.id;
      const std::string name = network.network.spec.annotations.name;
      auto found = inner_.networks.find(id);
      if (found == inner_.networks.end()) {
        found = inner_.networks.emplace(id, NetworkState(std::move(network.network))).first;
      }
      for (auto& task : network.tasks) {
        // Taken off by this process already: the view the wanted list came from is older than
        // that, and recording the task again would program a jail that no longer has a link.
        if (inner_.detached.contains(task.task_id)) {
          VORN_DEBUG(kOverlayTarget)
              .field("task_id", task.task_id.str())
              .field("network", name)
              .message("not recording a task this node already took off its overlay network");
          continue;
        }
        const auto survived = survivors.find({name, task.task_id.str()});
        std::vector<std::string> epairs;
        if (survived != survivors.end()) epairs = survived->second;
        found->second.attached.try_emplace(
            task.task_id, Attached{std::move(task.jail), std::move(epairs), task.address});
      }
    }
  }
  std::optional<SweepReport> report;
  std::optional<std::string> failed;
  try {
    report = co_await sweep();
  } catch (const OverlayError& e) {
    failed = e.message();
  }
  if (failed) {
    VORN_ERROR(kOverlayTarget)
        .field("error", *failed)
        .message(
            "the overlay startup sweep failed; leaked interfaces may survive until the next "
            "restart");
    co_return SweepReport{};
  }
  VORN_INFO(kOverlayTarget)
      .field("report", report->summary())
      .message("overlay startup sweep complete");
  co_return std::move(*report);
}

boost::asio::awaitable<void> OverlayManager::sweep_after_snapshot(
    std::vector<dispatcher::NetworkAssignment> networks) {
  // Once per process, whatever this call then does.
  if (startup_swept_.exchange(true)) co_return;
  std::optional<core::Id> me;
  {
    auto held = co_await mutex_.lock();
    if (inner_.identity) me = inner_.identity->node_id;
  }
  if (!me) co_return;
  std::vector<WantedNetwork> wanted;
  for (auto& assignment : networks) {
    if (assignment.network.spec.driver != core::NetworkDriver::Overlay) continue;
    WantedNetwork network{std::move(assignment.network), {}};
    for (const auto& [task_id, endpoint] : assignment.endpoints) {
      // A task's jail carries the task's id as its name.
      if (endpoint.node_id == *me) {
        network.tasks.push_back(WantedTask{task_id, task_id.str(), endpoint.addr});
      }
    }
    wanted.push_back(std::move(network));
  }
  const SweepReport report = co_await reconcile_startup(std::move(wanted));
  if (report.destroyed_epairs.empty() && report.destroyed_bridges.empty() &&
      report.destroyed_vteps.empty()) {
    co_return;
  }
  VORN_WARN(kOverlayTarget)
      .field("epairs", logging::Display{fmt::format("{}", report.destroyed_epairs)})
      .field("bridges", logging::Display{fmt::format("{}", report.destroyed_bridges)})
      .field("vteps", logging::Display{fmt::format("{}", report.destroyed_vteps)})
      .message(
          "the first assignment snapshot exposed overlay leftovers from a previous run; "
          "destroyed");
}

}  // namespace vorn::daemon::overlay
