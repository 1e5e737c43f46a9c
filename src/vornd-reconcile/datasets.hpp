// Leftover container datasets: root file systems named by a task nobody claims. At start-up they
// are destroyed at once; while the daemon runs only after two consecutive listings agreed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vornd-reconcile/claims.hpp"
#include "vornd-reconcile/report.hpp"

namespace vorn::daemon::reconcile {

class DatasetSweeper {
 public:
  // The listed names unclaimed now and in the last good listing, in byte order. The unclaimed
  // names become the memory; a name no longer listed forgets its reported failure.
  std::vector<std::string> plan(const std::vector<std::string>& observed, const ClaimSet& claims);

  // A destroyed dataset leaves the memory.
  void destroyed(const std::string& id);
  // A failed destroy; true when it is the first failure reported for this name.
  bool failed(const std::string& id) { return failing_.insert(id).second; }

  const ClaimSet& previous() const noexcept { return previous_; }
  const ClaimSet& failing() const noexcept { return failing_; }

 private:
  ClaimSet previous_;
  // Names whose failed destroy was already reported at WARN.
  ClaimSet failing_;
};

boost::asio::awaitable<void> sweep_datasets(const SweepHost& host,
                                            const role::ClusterCore* cluster_now,
                                            const ClaimSet& claims, ReconcileReport& report);

boost::asio::awaitable<void> dataset_sweep_pass(const SweepHost& host,
                                                const role::ClusterCore* cluster_now,
                                                const ClaimSet& claims, DatasetSweeper& sweeper);

}  // namespace vorn::daemon::reconcile
