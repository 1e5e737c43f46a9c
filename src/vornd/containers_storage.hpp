// The node's ZFS container storage: the layer store, the task root file systems and the named
// volumes, each over its own production zfs wrapper, made once at start; the engine backend
// reaches the volumes, the space listing and the layer datasets through adapters the node runtime
// holds, and the builder keeps the layer store and the root file systems for the node agent and
// the sweeps.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorn-node/layers.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-node/storage.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/layers.hpp"
#include "vorn-storage/volumes.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::daemon {

// The engine backend's volume store over the ZFS one: texts are kept, kinds translated.
class ZfsVolumeStore final : public node::VolumeStore {
 public:
  explicit ZfsVolumeStore(std::shared_ptr<const storage::VolumeStore> store)
      : store_(std::move(store)) {}

  boost::asio::awaitable<std::filesystem::path> ensure(std::string name) const override;
  boost::asio::awaitable<std::vector<node::VolumeEntry>> list() const override;
  boost::asio::awaitable<void> remove(std::string name) const override;
  std::string root() const override { return store_->parent(); }

 private:
  std::shared_ptr<const storage::VolumeStore> store_;
};

// The engine backend's space listing over `zfs list -p` (exact bytes). Throws ZfsError.
class ZfsSpaceListing final : public node::SpaceListing {
 public:
  explicit ZfsSpaceListing(storage::Zfs zfs) : zfs_(std::move(zfs)) {}
  boost::asio::awaitable<std::vector<node::DatasetSpace>> list_space(
      std::string dataset) const override;

 private:
  storage::Zfs zfs_;
};

// The image prune's layer datasets over the layer store; the clone origins are read below
// `zfs_root` through `zfs`. Chain ids are computed as the layer store names its datasets.
class ZfsLayerDatasets final : public node::LayerDatasets {
 public:
  ZfsLayerDatasets(std::shared_ptr<const storage::LayerStore> store, storage::Zfs zfs,
                   std::string zfs_root)
      : store_(std::move(store)), zfs_(std::move(zfs)), zfs_root_(std::move(zfs_root)) {}

  std::string root() const override { return store_->root(); }
  boost::asio::awaitable<std::vector<node::LayerDataset>> list() const override;
  std::set<std::string> applying_now() const override { return store_->applying_now(); }
  boost::asio::awaitable<void> destroy(std::string chain_hex) const override;
  boost::asio::awaitable<std::vector<node::DatasetOrigin>> origins() const override;
  // Throws storage::ChainIdError.
  std::vector<std::string> chains_of(const std::vector<std::string>& diff_ids) const override;

 private:
  std::shared_ptr<const storage::LayerStore> store_;
  storage::Zfs zfs_;
  std::string zfs_root_;
};

// The stores the builder keeps for wiring: the node agent applies layers and clones the task
// root file systems, the sweeps list and destroy those.
struct ContainerStores {
  std::shared_ptr<const storage::LayerStore> layers;
  std::shared_ptr<const storage::ContainerFsStore> container_fs;
};

// Makes the stores from the node runtime's dataset names: the layer store over
// `datasets.layers`, the task root file systems over `datasets.containers` and the volumes over
// `datasets.volumes`; fills the node runtime's volume, space and layer dataset adapters and
// answers the layer store and the root file systems.
class DaemonContainers {
 public:
  static ContainerStores build(node::NodeRuntime& node);
};

}  // namespace vorn::daemon
