#include "vornd/neighbours.hpp"

#include "vornd/bringup.hpp"

namespace vorn::daemon {

Neighbours built_neighbours() {
  Neighbours out;
  out.cluster = std::make_shared<DaemonCluster>();
  return out;
}

}  // namespace vorn::daemon
