/*
 * Builds the node's ZFS stores from the dataset names in the node runtime, which must be filled in
 * before the call. The layer store is made first because the runtime's layer datasets wrap that
 * same shared object, so the returned store and the runtime's view stay one.
 */
#include "vornd/containers_storage.hpp"

#include "vorn-storage/node_storage.hpp"
#include "vorn-storage/volumes.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::daemon {

ContainerStores DaemonContainers::build(node::NodeRuntime& node) {
  const node::Datasets& datasets = node.datasets;
  ContainerStores stores;
  stores.layers =
      std::make_shared<const storage::LayerStore>(storage::Zfs::system(), datasets.layers);
  stores.container_fs = std::make_shared<const storage::ContainerFsStore>(storage::Zfs::system(),
                                                                          datasets.containers);
  node.volumes = std::make_shared<const storage::ZfsVolumeStore>(
      std::make_shared<const storage::VolumeStore>(storage::Zfs::system(), datasets.volumes));
  node.space = std::make_shared<const storage::ZfsSpaceListing>(storage::Zfs::system());
  node.layers = std::make_shared<const storage::ZfsLayerDatasets>(
      stores.layers, storage::Zfs::system(), datasets.root);
  return stores;
}

}  // namespace vorn::daemon
