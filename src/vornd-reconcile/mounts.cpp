/*
 * Has the host unmount what is mounted below the containers root for tasks no claim covers. Both
 * entry points resolve that root, turn the mount table into a set of task ids, take out the
 * claimed ones, and ask claimed_now once more for each id left before unmounting. sweep_mounts
 * acts on a single reading; mount_sweep_pass goes through MountSweeper::plan, whose memory holds a
 * task back until the pass before also found it unclaimed. Failures to read the table or to
 * unmount are logged here, not thrown to the caller.
 */
#include "vornd-reconcile/mounts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"

namespace vorn::daemon::reconcile {

namespace asio = boost::asio;

namespace {

// The tasks of the mount table's entries below the containers root.
ClaimSet tasks_with_mounts(const std::vector<runtime::MountEntry>& entries,
                           const std::string& root) {
  ClaimSet out;
  for (const auto& entry : entries) {
    // Several mounts of one task become one id; an entry that belongs to no task is dropped.
    if (auto task = runtime::task_of_mount(entry, root)) out.insert(std::move(*task));
  }
  return out;
}

// The tasks still unclaimed at a second look.
asio::awaitable<ClaimSet> still_unclaimed(const ClaimSet& tasks, const SweepHost& host,
                                          const role::ClusterCore* cluster_now) {
  ClaimSet out;
  for (const auto& id : tasks) {
    if (!co_await claimed_now(id, cluster_now, host)) out.insert(id);
  }
  co_return out;
}

}  // namespace

// With a and b remembered, b, c and d observed and d claimed, the leftovers are b and c, and b
// alone is confirmed. The memory is then b and c; a has to be seen in two passes again.
ClaimSet MountSweeper::plan(const ClaimSet& observed, const ClaimSet& claims) {
  ClaimSet leftovers;
  ClaimSet confirmed;
  for (const auto& id : observed) {
    if (claims.count(id) != 0) continue;
    leftovers.insert(id);
    if (previous_.count(id) != 0) confirmed.insert(id);
  }
  // Replaced, not merged, or two sightings with a claimed pass between them would count as
  // consecutive. Confirmed ids stay in, so a failed unmount can be tried again on the next pass.
  previous_ = std::move(leftovers);
  return confirmed;
}

asio::awaitable<std::optional<std::string>> containers_root_path(const SweepHost& host) {
  const std::string dataset = host.containers_dataset();
  try {
    co_return co_await host.containers_mountpoint();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("dataset", dataset)
        .field("error", e.what())
        .message(
            "cannot resolve where container datasets are mounted; skipping the leftover "
            "mount sweep");
  }
  co_return std::nullopt;
}

asio::awaitable<void> sweep_mounts(const SweepHost& host, const role::ClusterCore* cluster_now,
                                   const ClaimSet& claims, ReconcileReport& report) {
  const auto root = co_await containers_root_path(host);
  if (!root) co_return;
  try {
    ClaimSet leftovers;
    for (const auto& id : tasks_with_mounts(co_await host.list_mounts(), *root)) {
      if (claims.count(id) == 0) leftovers.insert(id);
    }
    // Catches tasks claimed since `claims` was read.
    leftovers = co_await still_unclaimed(leftovers, host, cluster_now);
    if (leftovers.empty()) co_return;
    report.mounts = co_await host.unmount_tasks_under(*root, std::move(leftovers));
  } catch (const std::exception& e) {
    VORN_ERROR(kTarget)
        .field("containers_root", *root)
        .field("error", e.what())
        .message("cannot sweep leftover container mounts");
  }
}

asio::awaitable<void> mount_sweep_pass(const SweepHost& host, const role::ClusterCore* cluster_now,
                                       const ClaimSet& claims, MountSweeper& sweeper) {
  const auto root = co_await containers_root_path(host);
  if (!root) co_return;
  std::vector<runtime::MountEntry> table;
  try {
    // A failed reading returns before plan runs, so the memory neither confirms nor forgets a
    // task.
    table = co_await host.list_mounts();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", e.what())
        .message("the periodic sweep cannot read the mount table");
    co_return;
  }
  const ClaimSet observed = tasks_with_mounts(table, *root);
  if (observed.empty()) {
    // An empty table counts as a pass too: this clears the memory.
    sweeper.plan({}, {});
    co_return;
  }
  const ClaimSet confirmed = sweeper.plan(observed, claims);
  std::vector<std::string> first_seen;
  // After plan, previous() holds this pass's leftovers, the confirmed among them; what is not
  // confirmed is new.
  for (const auto& id : sweeper.previous()) {
    if (confirmed.count(id) == 0) first_seen.push_back(id);
  }
  if (!first_seen.empty()) {
    VORN_DEBUG(kTarget)
        .field("tasks", logging::Display{fmt::format("{}", first_seen)})
        .message(
            "leftover container mounts seen for the first time; they need a second agreeing "
            "pass before anything is unmounted");
  }
  if (confirmed.empty()) co_return;
  // Only the mounts of the confirmed tasks are touched, read afresh: a task whose first mounts
  // appeared after the first reading is in neither the claims nor the observed set.
  const ClaimSet targets = co_await still_unclaimed(confirmed, host, cluster_now);
  if (targets.empty()) co_return;
  try {
    const auto unmounted = co_await host.unmount_tasks_under(*root, targets);
    if (!unmounted.empty()) {
      VORN_INFO(kTarget)
          .field("tasks", static_cast<std::uint64_t>(confirmed.size()))
          .field("mounts", static_cast<std::uint64_t>(unmounted.size()))
          .message("the periodic sweep unmounted leftover container mounts no live task claims");
    }
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("containers_root", *root)
        .field("error", e.what())
        .message("the periodic sweep cannot read the mount table to unmount leftovers");
  }
}

}  // namespace vorn::daemon::reconcile
