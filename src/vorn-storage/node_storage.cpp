/*
 * Adapts the ZFS-backed stores to the interfaces the node expects. Each call is forwarded to a
 * store or to the zfs wrapper, and the resulting rows are moved field by field into the node's own
 * types. Only the volume calls translate errors; the space and layer calls let the errors of the
 * lower level pass through unchanged.
 */
#include "vorn-storage/node_storage.hpp"

#include "vorn-storage/chain.hpp"

namespace vorn::storage {

namespace {

// Carries over the kind and the message text, nothing else. The unqualified VolumeStoreError is
// this namespace's type; the node's type of the same name is always written with its namespace.
node::VolumeStoreError backend_volume_error(const VolumeStoreError& error) {
  using From = VolumeStoreError::Kind;
  using To = node::VolumeStoreError::Kind;
  // The start value gives a kind outside the four cases a defined result, the general Zfs one.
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

boost::asio::awaitable<std::filesystem::path> ZfsVolumeStore::ensure(
    std::string name, node::VolumeLabels labels) const {
  try {
    // The co_await has to stay inside the try block, because a failure of the awaited call is
    // rethrown at this point. Exceptions of other types leave untranslated.
    co_return std::filesystem::path(co_await store_->ensure(std::move(name), std::move(labels)));
  } catch (const VolumeStoreError& e) {
    throw backend_volume_error(e);
  }
}

boost::asio::awaitable<std::vector<node::VolumeEntry>> ZfsVolumeStore::list() const {
  // Declared outside the try block so that the rows outlive it and only the store call is covered
  // by the translation.
  std::vector<storage::VolumeInfo> volumes;
  try {
    volumes = co_await store_->list();
  } catch (const VolumeStoreError& e) {
    throw backend_volume_error(e);
  }
  std::vector<node::VolumeEntry> out;
  out.reserve(volumes.size());
  for (auto& volume : volumes) {
    out.push_back(node::VolumeEntry{std::move(volume.name), std::move(volume.mountpoint),
                                    std::move(volume.labels)});
  }
  co_return out;
}

boost::asio::awaitable<void> ZfsVolumeStore::remove(std::string name) const {
  try {
    co_await store_->remove(std::move(name));
  } catch (const VolumeStoreError& e) {
    throw backend_volume_error(e);
  }
}

boost::asio::awaitable<std::vector<node::DatasetSpace>> ZfsSpaceListing::list_space(
    std::string dataset) const {
  std::vector<node::DatasetSpace> out;
  // The awaited vector lives until the loop ends, so moving strings out of its rows is sound; the
  // same holds for the loops below.
  for (auto& row : co_await zfs_.list_space(std::move(dataset))) {
    out.push_back(node::DatasetSpace{std::move(row.name), std::move(row.origin), row.used});
  }
  co_return out;
}

boost::asio::awaitable<std::vector<node::LayerDataset>> ZfsLayerDatasets::list() const {
  std::vector<node::LayerDataset> out;
  for (auto& layer : co_await store_->list()) {
    out.push_back(node::LayerDataset{std::move(layer.chain), std::move(layer.parent), layer.used,
                                     layer.sealed});
  }
  co_return out;
}

boost::asio::awaitable<void> ZfsLayerDatasets::destroy(std::string chain_hex) const {
  co_await store_->destroy(std::move(chain_hex));
}

boost::asio::awaitable<std::vector<node::DatasetOrigin>> ZfsLayerDatasets::origins() const {
  std::vector<node::DatasetOrigin> out;
  // Reads from zfs_root_ rather than the layer store's root, so clones kept elsewhere under that
  // root are listed with their origins too.
  for (auto& row : co_await zfs_.list_with_origin(zfs_root_)) {
    out.push_back(
        node::DatasetOrigin{std::move(row.name), std::move(row.origin), std::move(row.mountpoint)});
  }
  co_return out;
}

std::vector<std::string> ZfsLayerDatasets::chains_of(
    const std::vector<std::string>& diff_ids) const {
  // Plain computation on the given ids, without a zfs command, which is why this is no coroutine.
  return storage::chain_hexes_of(diff_ids);
}

}  // namespace vorn::storage
