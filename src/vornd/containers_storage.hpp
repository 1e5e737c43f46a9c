// The node's ZFS container storage: the layer store, the task root file systems and the named
// volumes, each over its own production zfs wrapper, made once at start and kept in the node
// runtime; the engine backend reaches the volumes and the space listing through adapters.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorn-node/node_runtime.hpp"
#include "vorn-node/storage.hpp"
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

// Fills the node runtime's storage parts from its dataset names: the layer store over
// `datasets.layers`, the task root file systems over `datasets.containers` and the volumes over
// `datasets.volumes`, plus the backend's volume and space adapters. The node agent's executor
// takes the layer store and the root file systems from there.
class DaemonContainers {
 public:
  static void build(node::NodeRuntime& node);
};

}  // namespace vorn::daemon
