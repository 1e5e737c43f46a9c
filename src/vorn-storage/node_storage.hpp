// The node's storage parts over the ZFS stores (vorn-node's interfaces): the volumes, the space
// listing of `zfs list -p` and the layer datasets the image prune reads and destroys.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorn-node/layers.hpp"
#include "vorn-node/storage.hpp"
#include "vorn-storage/layers.hpp"
#include "vorn-storage/volumes.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::storage {

// The engine backend's volume store over the ZFS one: texts are kept, kinds translated.
class ZfsVolumeStore final : public node::VolumeStore {
 public:
  explicit ZfsVolumeStore(std::shared_ptr<const storage::VolumeStore> store)
      : store_(std::move(store)) {}

  boost::asio::awaitable<std::filesystem::path> ensure(std::string name,
                                                       node::VolumeLabels labels) const override;
  boost::asio::awaitable<std::vector<node::VolumeEntry>> list() const override;
  boost::asio::awaitable<void> remove(std::string name) const override;
  std::string root() const override { return store_->parent(); }

 private:
  std::shared_ptr<const storage::VolumeStore> store_;
};

// The engine backend's space listing over `zfs list -p` (exact bytes). Throws ZfsError.
class ZfsSpaceListing final : public node::SpaceListing {
 public:
  explicit ZfsSpaceListing(Zfs zfs) : zfs_(std::move(zfs)) {}
  boost::asio::awaitable<std::vector<node::DatasetSpace>> list_space(
      std::string dataset) const override;

 private:
  Zfs zfs_;
};

// The image prune's layer datasets over the layer store; the clone origins are read below
// `zfs_root` through `zfs`. Chain ids are computed as the layer store names its datasets.
class ZfsLayerDatasets final : public node::LayerDatasets {
 public:
  ZfsLayerDatasets(std::shared_ptr<const LayerStore> store, Zfs zfs, std::string zfs_root)
      : store_(std::move(store)), zfs_(std::move(zfs)), zfs_root_(std::move(zfs_root)) {}

  std::string root() const override { return store_->root(); }
  boost::asio::awaitable<std::vector<node::LayerDataset>> list() const override;
  std::set<std::string> applying_now() const override { return store_->applying_now(); }
  boost::asio::awaitable<void> destroy(std::string chain_hex) const override;
  boost::asio::awaitable<std::vector<node::DatasetOrigin>> origins() const override;
  // Throws ChainIdError.
  std::vector<std::string> chains_of(const std::vector<std::string>& diff_ids) const override;

 private:
  std::shared_ptr<const LayerStore> store_;
  Zfs zfs_;
  std::string zfs_root_;
};

}  // namespace vorn::storage
