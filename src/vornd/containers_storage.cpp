#include "vornd/containers_storage.hpp"

#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/layers.hpp"

namespace vorn::daemon {

namespace {

node::VolumeStoreError backend_volume_error(const storage::VolumeStoreError& error) {
  using From = storage::VolumeStoreError::Kind;
  using To = node::VolumeStoreError::Kind;
  To kind = To::Zfs;
  switch (error.kind()) {
    case From::invalid_name:
      kind = To::InvalidName;
      break;
    case From::not_found:
      kind = To::NotFound;
      break;
    case From::in_use:
      kind = To::InUse;
      break;
    case From::zfs:
      kind = To::Zfs;
      break;
  }
  return node::VolumeStoreError(kind, error.message());
}

}  // namespace

boost::asio::awaitable<std::filesystem::path> ZfsVolumeStore::ensure(std::string name) const {
  try {
    co_return std::filesystem::path(co_await store_->ensure(std::move(name)));
  } catch (const storage::VolumeStoreError& e) {
    throw backend_volume_error(e);
  }
}

boost::asio::awaitable<std::vector<node::VolumeEntry>> ZfsVolumeStore::list() const {
  std::vector<storage::VolumeInfo> volumes;
  try {
    volumes = co_await store_->list();
  } catch (const storage::VolumeStoreError& e) {
    throw backend_volume_error(e);
  }
  std::vector<node::VolumeEntry> out;
  out.reserve(volumes.size());
  for (auto& volume : volumes) {
    out.push_back(node::VolumeEntry{std::move(volume.name), std::move(volume.mountpoint)});
  }
  co_return out;
}

boost::asio::awaitable<void> ZfsVolumeStore::remove(std::string name) const {
  try {
    co_await store_->remove(std::move(name));
  } catch (const storage::VolumeStoreError& e) {
    throw backend_volume_error(e);
  }
}

boost::asio::awaitable<std::vector<node::DatasetSpace>> ZfsSpaceListing::list_space(
    std::string dataset) const {
  std::vector<node::DatasetSpace> out;
  for (auto& row : co_await zfs_.list_space(std::move(dataset))) {
    out.push_back(node::DatasetSpace{std::move(row.name), std::move(row.origin), row.used});
  }
  co_return out;
}

void DaemonContainers::build(node::NodeRuntime& node) {
  const node::Datasets& datasets = node.datasets;
  node.layer_store =
      std::make_shared<const storage::LayerStore>(storage::Zfs::system(), datasets.layers);
  node.container_fs = std::make_shared<const storage::ContainerFsStore>(storage::Zfs::system(),
                                                                        datasets.containers);
  node.volumes = std::make_shared<const ZfsVolumeStore>(
      std::make_shared<const storage::VolumeStore>(storage::Zfs::system(), datasets.volumes));
  node.space = std::make_shared<const ZfsSpaceListing>(storage::Zfs::system());
}

}  // namespace vorn::daemon
