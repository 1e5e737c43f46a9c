// What the start-up reconciliation removed, one list per kind, filled by each sweep.
#pragma once

#include <string>
#include <vector>

namespace vorn::daemon::reconcile {

struct ReconcileReport {
  std::vector<std::string> jails_destroyed;
  std::vector<std::string> rctl_rules_purged;
  std::vector<std::string> mounts_unmounted;
  std::vector<std::string> datasets_destroyed;
  std::vector<std::string> epairs_destroyed;
  std::vector<std::string> ports_republished;
  std::vector<std::string> overlays_removed;
};

}  // namespace vorn::daemon::reconcile
