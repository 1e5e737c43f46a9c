// What the start-up reconciliation removed, one list per kind, filled by each sweep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::daemon::reconcile {

struct ReconcileReport {
  std::vector<std::string> jails;       // containers deleted from the jail runtime
  std::vector<std::string> rctl_rules;  // jails whose resource-limit rules were purged
  std::vector<std::string> datasets;    // container datasets destroyed
  std::vector<std::string> epairs;      // orphaned task interfaces destroyed
  std::vector<std::string> overlay_epairs;
  std::vector<std::string> overlay_bridges;
  std::vector<std::string> vteps;
  std::vector<std::string> mounts;  // mount points unmounted
  std::uint64_t ports_republished = 0;

  // Whether nothing was removed (the republished count aside).
  bool empty() const noexcept {
    return jails.empty() && rctl_rules.empty() && datasets.empty() && epairs.empty() &&
           overlay_epairs.empty() && overlay_bridges.empty() && vteps.empty() && mounts.empty();
  }
};

}  // namespace vorn::daemon::reconcile
