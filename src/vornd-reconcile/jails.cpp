/*
 * Ends containers that no task claims, at start-up and periodically, through one shared routine.
 * end_unclaimed_jails lists the containers, passes over those in the claims, takes a fresh look at
 * each of the others, finds its root file system and deletes it. sweep_jails adds the ended ids to
 * the report, while jail_sweep_pass drops them and relies on the log. A failure on one container
 * is logged and does not stop the rest.
 */
#include "vornd-reconcile/jails.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"

namespace vorn::daemon::reconcile {

namespace asio = boost::asio;

namespace {

// The container's root file system; "/nonexistent" (under which nothing is mounted) when its
// dataset has no usable mountpoint, so the delete touches no mount.
asio::awaitable<std::string> leftover_rootfs(const SweepHost& host, const std::string& id) {
  // The container id doubles as the dataset's child name: parent "tank/c" and id "t1" give
  // "tank/c/t1".
  const std::string dataset = fmt::format("{}/{}", host.containers_dataset(), id);
  try {
    // A failed lookup is no reason to keep the container: the error is logged at DEBUG and the
    // fallback path below is used.
    co_return co_await host.mountpoint_of(dataset);
  } catch (const std::exception& e) {
    VORN_DEBUG(kTarget)
        .field("dataset", dataset)
        .field("error", e.what())
        .message("no dataset for this container; sweeping mounts under a non-existent rootfs");
  }
  co_return std::string("/nonexistent");
}

}  // namespace

// Used for log fields only in this file. The switch has no default, so a compiler can warn when a
// new status is not handled.
std::string_view runtime_status_text(runtime::RuntimeStatus status) noexcept {
  switch (status) {
    case runtime::RuntimeStatus::Created:
      return "Created";
    case runtime::RuntimeStatus::Running:
      return "Running";
    case runtime::RuntimeStatus::Stopped:
      return "Stopped";
  }
  // Reached only for a value outside the three enumerators, which then reads as "Created".
  return "Created";
}

namespace {

// Deletes with force every listed container that `claims` leaves out and that is still
// unclaimed at a fresh look just before, with `message` as its WARN; the ids deleted.
asio::awaitable<std::vector<std::string>> end_unclaimed_jails(const SweepHost& host,
                                                              const role::ClusterCore* cluster_now,
                                                              const ClaimSet& claims,
                                                              std::string_view message) {
  std::vector<std::string> ended;
  std::vector<runtime::RuntimeState> containers;
  try {
    containers = co_await host.list_containers();
  } catch (const std::exception& e) {
    VORN_ERROR(kTarget)
        .field("error", e.what())
        .message("cannot list containers from the ocijail state db");
    // The caller gets an empty list, the same as when nothing had to be ended; only the ERROR
    // tells them apart.
    co_return ended;
  }
  for (const auto& container : containers) {
    const std::string_view status = runtime_status_text(container.status);
    // Adopting changes nothing: the container is logged and left running or stopped as it was
    // found.
    if (claims.count(container.id) != 0) {
      VORN_DEBUG(kTarget)
          .field("jail_id", container.id)
          .field("status", status)
          .message("adopted container");
      continue;
    }
    // Asked before the rootfs lookup and the WARN, so a container claimed in the meantime is not
    // announced as destroyed.
    if (co_await claimed_now(container.id, cluster_now, host)) continue;
    const std::string rootfs = co_await leftover_rootfs(host, container.id);
    // Logged ahead of the delete, so the log names the container and its rootfs even if the delete
    // then fails. The message is passed as an argument, so braces in it would not be read as
    // placeholders.
    VORN_WARN(kTarget)
        .field("jail_id", container.id)
        .field("status", status)
        .field("rootfs", rootfs)
        .message("{}", message);
    try {
      co_await host.delete_container(container.id, rootfs);
      // Reached only when the delete did not throw, so the answer holds no container whose
      // deletion failed.
      ended.push_back(container.id);
    } catch (const std::exception& e) {
      VORN_ERROR(kTarget)
          .field("jail_id", container.id)
          .field("error", e.what())
          .message("deleting the orphaned container failed");
    }
  }
  co_return ended;
}

}  // namespace

asio::awaitable<void> sweep_jails(const SweepHost& host, const role::ClusterCore* cluster_now,
                                  const ClaimSet& claims, ReconcileReport& report) {
  // The returned vector lives until the loop ends, so its strings can be moved into the report.
  for (auto& id : co_await end_unclaimed_jails(host, cluster_now, claims,
                                               "destroying a container no live task claims")) {
    report.jails.push_back(std::move(id));
  }
}

// Unlike the periodic dataset pass, this keeps no memory between passes: one listing and one fresh
// look are enough to end a container. One that could not be deleted is tried again whenever a
// later pass still lists it unclaimed.
asio::awaitable<void> jail_sweep_pass(const SweepHost& host, const role::ClusterCore* cluster_now,
                                      const ClaimSet& claims) {
  (void)co_await end_unclaimed_jails(host, cluster_now, claims,
                                     "the periodic sweep ended a container no live task claims");
}

}  // namespace vorn::daemon::reconcile
