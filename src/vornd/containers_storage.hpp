// The node's ZFS container storage: the layer store, the task root file systems and the named
// volumes, each over its own production zfs wrapper, made once at start; the engine backend
// reaches the volumes, the space listing and the layer datasets through the storage library's
// parts the node runtime holds, and the builder keeps the layer store and the root file systems
// for the node agent and the sweeps.
#pragma once

#include <memory>

#include "vorn-node/node_runtime.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/layers.hpp"

namespace vorn::daemon {

// The stores the builder keeps for wiring: the node agent applies layers and clones the task
// root file systems, the sweeps list and destroy those.
struct ContainerStores {
  std::shared_ptr<const storage::LayerStore> layers;
  std::shared_ptr<const storage::ContainerFsStore> container_fs;
};

// Makes the stores from the node runtime's dataset names: the layer store over
// `datasets.layers`, the task root file systems over `datasets.containers` and the volumes over
// `datasets.volumes`; fills the node runtime's volume store, space listing and layer datasets and
// answers the layer store and the root file systems.
class DaemonContainers {
 public:
  static ContainerStores build(node::NodeRuntime& node);
};

}  // namespace vorn::daemon
