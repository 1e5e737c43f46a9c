// What an earlier daemon left: every wanted network and local task attachment is recorded (those
// the node's agent still runs too, from its own records), the surviving epair of each such task is
// put into its record for the next attach to adopt, the sweep then destroys whatever neither a
// record nor such a task accounts for, and a running task whose epair did not survive is linked
// again.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"
#include "vornd-overlay/resync.hpp"

namespace vorn::daemon::overlay_manager {

namespace {

// A task the node's agent still runs or may still resume: not finished, and not wanted past
// running (the agent takes a task that is being stopped off its networks itself).
bool resumable(const node::TaskRecord& record) {
  return !core::is_terminal(record.status.state) &&
         core::code(record.task.desired_state) <= core::code(core::DesiredState::Running);
}

// The address of the first attachment text that reads as "a.b.c.d/len".
std::optional<core::Ipv4Addr> first_address(const std::vector<std::string>& addresses) {
  for (const auto& text : addresses) {
    if (auto cidr = core::Ipv4Cidr::parse(text)) return cidr->addr();
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<std::vector<node::TaskRecord>>> OverlayResync::resumable_tasks(
    std::string_view unreadable) const {
  std::vector<node::TaskRecord> out;
  if (!task_records_) co_return out;
  std::optional<std::string> failed;
  try {
    for (auto& record : co_await task_records_->records()) {
      if (resumable(record)) out.push_back(std::move(record));
    }
  } catch (const node::TaskRecordsError& e) {
    failed = e.message();
  }
  if (failed) {
    VORN_ERROR(kOverlayTarget).field("error", *failed).message("{}", unreadable);
    co_return std::nullopt;
  }
  co_return out;
}

boost::asio::awaitable<node::OverlaySweepReport> OverlayResync::reconcile_startup(
    std::vector<node::WantedOverlayNetwork> wanted) {
  Survivors survivors;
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
  // What the node's own agent runs decides over the wanted list, which may come from an older
  // store (a manager's replica starts from its last snapshot and catches up only once it hears
  // from a leader): none of its tasks' epairs goes, whatever network it is on.
  const std::optional<std::vector<node::TaskRecord>> local = co_await resumable_tasks(
      "cannot read this node's task records; the overlay startup sweep keeps the epairs of "
      "every task");
  std::set<std::string> local_ids;
  if (local) {
    for (const auto& record : *local) local_ids.insert(record.task.id.str());
  }
  net::OverlayWanted kept;
  for (const auto& [key, ifaces] : survivors) {
    if (!local || local_ids.contains(key.second)) kept[key.first].insert(key.second);
  }
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    for (auto& network : wanted) {
      const core::Id id = network.network.id;
      const std::string name = network.network.spec.annotations.name;
      auto found = inner.networks.find(id);
      if (found == inner.networks.end()) {
        found = inner.networks.emplace(id, NetworkState(std::move(network.network))).first;
      }
      for (auto& task : network.tasks) {
        // Taken off by this process already: the view the wanted list came from is older than
        // that, and recording the task again would program a jail that no longer has a link.
        if (inner.detached.contains(task.task_id)) {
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
    if (local) record_local_tasks(inner, *local, survivors);
  }
  std::optional<node::OverlaySweepReport> report;
  std::optional<std::string> failed;
  try {
    report = co_await parts_.programming.sweep(std::move(kept));
  } catch (const OverlayError& e) {
    failed = e.message();
  }
  if (local) co_await relink_running_attachments(*local);
  if (failed) {
    VORN_ERROR(kOverlayTarget)
        .field("error", *failed)
        .message(
            "the overlay startup sweep failed; leaked interfaces may survive until the next "
            "restart");
    co_return node::OverlaySweepReport{};
  }
  VORN_INFO(kOverlayTarget)
      .field("report", sweep_summary(*report))
      .message("overlay startup sweep complete");
  co_return std::move(*report);
}

void OverlayResync::record_local_tasks(Inner& inner, const std::vector<node::TaskRecord>& local,
                                       const Survivors& survivors) {
  for (const auto& record : local) {
    const core::Task& task = record.task;
    if (inner.detached.contains(task.id)) continue;
    for (const auto& attachment : task.networks) {
      const auto found = inner.networks.find(attachment.network_id);
      // A network no record holds yet: its epairs are only kept, and the first assignment
      // snapshot records the task.
      if (found == inner.networks.end()) continue;
      const auto address = first_address(attachment.addresses);
      if (!address) continue;
      NetworkState& state = found->second;
      const std::string name = state.network.spec.annotations.name;
      if (state.attached.contains(task.id)) continue;
      const auto survived = survivors.find({name, task.id.str()});
      std::vector<std::string> epairs;
      if (survived != survivors.end()) epairs = survived->second;
      VORN_INFO(kOverlayTarget)
          .field("network", name)
          .field("task_id", task.id.str())
          .field("epairs", logging::Display{fmt::format("{}", epairs)})
          .message(
              "recording a task this node's agent runs that the wanted networks do not name yet");
      // A task's jail carries the task's id as its name.
      state.attached.try_emplace(task.id, Attached{task.id.str(), std::move(epairs), *address});
    }
  }
}

boost::asio::awaitable<void> OverlayResync::sweep_after_snapshot(
    std::vector<dispatcher::NetworkAssignment> networks) {
  // Once per process, whatever this call then does.
  if (startup_swept_.exchange(true)) co_return;
  std::optional<core::Id> me;
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    if (inner.identity) me = inner.identity->node_id;
  }
  if (!me) co_return;
  std::vector<node::WantedOverlayNetwork> wanted;
  for (auto& assignment : networks) {
    if (assignment.network.spec.driver != core::NetworkDriver::Overlay) continue;
    node::WantedOverlayNetwork network{std::move(assignment.network), {}};
    for (const auto& [task_id, endpoint] : assignment.endpoints) {
      // A task's jail carries the task's id as its name.
      if (endpoint.node_id == *me) {
        network.tasks.push_back(node::WantedOverlayTask{task_id, task_id.str(), endpoint.addr});
      }
    }
    wanted.push_back(std::move(network));
  }
  const node::OverlaySweepReport report = co_await reconcile_startup(std::move(wanted));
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

}  // namespace vorn::daemon::overlay_manager
