// Leftover container mounts: the mounts inside the directory of a task nobody claims. At start-up
// they go at once; while the daemon runs only after two consecutive passes agreed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vornd-reconcile/claims.hpp"
#include "vornd-reconcile/report.hpp"

namespace vorn::daemon::reconcile {

// The memory of the periodic mount sweep: the unclaimed tasks of the last pass that read the
// mount table.
class MountSweeper {
 public:
  // The observed tasks that are unclaimed now and were in the last pass too; this pass's
  // unclaimed ones become the memory.
  ClaimSet plan(const ClaimSet& observed, const ClaimSet& claims);
  const ClaimSet& previous() const noexcept { return previous_; }

 private:
  ClaimSet previous_;
};

// Where container datasets are mounted; none, with one WARN, when it cannot be resolved.
boost::asio::awaitable<std::optional<std::string>> containers_root_path(const SweepHost& host);

// Start-up: every mount of an unclaimed task goes, deepest first (each task looked at again just
// before); the mount points land in the report.
boost::asio::awaitable<void> sweep_mounts(const SweepHost& host,
                                          const role::ClusterCore* cluster_now,
                                          const ClaimSet& claims, ReconcileReport& report);

// One periodic pass: unmounts the mounts of tasks two passes agree are unclaimed leftovers.
boost::asio::awaitable<void> mount_sweep_pass(const SweepHost& host,
                                              const role::ClusterCore* cluster_now,
                                              const ClaimSet& claims, MountSweeper& sweeper);

}  // namespace vorn::daemon::reconcile
