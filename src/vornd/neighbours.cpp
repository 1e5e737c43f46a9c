/*
 * Builds one cluster object and gives its slot to both the engine API and the metrics, so the
 * three share it.
 */
#include "vornd/neighbours.hpp"

#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vornd/cluster_neighbour.hpp"
#include "vornd/engine_api.hpp"
#include "vornd/metrics.hpp"

namespace vorn::daemon {

Neighbours built_neighbours() {
  Neighbours out;
  auto cluster = std::make_shared<DaemonCluster>();
  out.engine_api = std::make_shared<DaemonEngineApi>(cluster->slot());
  out.metrics = std::make_shared<metrics::DaemonMetrics>(cluster->slot());
  // Moved last, because slot() is still called on it above.
  out.cluster = std::move(cluster);
  out.arp_helper = &vorn::overlay::arphelper::child_main;
  return out;
}

}  // namespace vorn::daemon
