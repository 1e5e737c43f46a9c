/*
 * Builds a container's root file system from a pulled image. Each image layer becomes a source
 * with its diff id, blob path and compression; the layer store applies the list and returns the
 * chain id of the top layer. That id is the base for the container's own file system, unless its
 * dataset already exists and is adopted.
 */
#include "vorn-agent/controller/controller.hpp"
#include "vorn-storage/container_fs.hpp"

namespace vorn::agent {

namespace {

storage::LayerCompression storage_compression(image::LayerCompression compression) {
  switch (compression) {
    case image::LayerCompression::None:
      return storage::LayerCompression::none;
    case image::LayerCompression::Zstd:
      return storage::LayerCompression::zstd;
    // Gzip leaves the switch and shares the final return, which also covers a value outside the
    // enumeration.
    case image::LayerCompression::Gzip:
      break;
  }
  return storage::LayerCompression::gzip;
}

}  // namespace

boost::asio::awaitable<std::filesystem::path> Controller::apply_layers(
    const image::PulledImage& image) {
  const auto& parts = executor_->parts();
  std::vector<storage::LayerSource> sources;
  sources.reserve(image.layers.size());
  // A chain id depends on the order of the layers, so the sources keep the order of image.layers.
  for (const auto& layer : image.layers) {
    image::LayerCompression compression{};
    try {
      compression = layer.compression();
    } catch (const image::ImageError& e) {
      throw ControllerError::wrap(ControllerError::Kind::Image, e);
    }
    sources.push_back(storage::LayerSource{layer.diff_id.text(),
                                           parts.images->blob_path(layer.digest),
                                           storage_compression(compression)});
  }
  std::optional<storage::ChainId> top;
  std::optional<storage::LayerStoreError> failure;
  try {
    top = co_await parts.layers->apply_image(std::move(sources));
  } catch (const storage::LayerStoreError& e) {
    failure = e;
  }
  // Without a failure apply_image() has returned, so top is set when it is dereferenced below.
  if (failure) throw ControllerError::wrap(ControllerError::Kind::LayerStore, *failure);
  co_return co_await ensure_container_fs(*top);
}

boost::asio::awaitable<std::filesystem::path> Controller::ensure_container_fs(
    const storage::ChainId& top) {
  const auto& parts = executor_->parts();
  const std::string dataset = executor_->container_dataset(task_id_);
  std::optional<storage::ZfsError> zfs_failure;
  std::optional<std::string> adopted;
  try {
    // An existing dataset is reused as it stands, and top plays no part then. This lets a repeated
    // prepare pick up the same root file system.
    if (co_await parts.zfs->dataset_exists(dataset)) {
      adopted = co_await parts.zfs->mountpoint_of(dataset);
    }
  } catch (const storage::ZfsError& e) {
    zfs_failure = e;
  }
  if (zfs_failure) throw ControllerError::wrap(ControllerError::Kind::Zfs, *zfs_failure);
  if (adopted) {
    VORN_INFO(kControllerTarget)
        .in(step_span_)
        .field("dataset", dataset)
        .field("mountpoint", *adopted)
        .message("adopting existing container rootfs");
    co_return std::filesystem::path(*adopted);
  }
  std::optional<storage::ContainerFsError> fs_failure;
  std::filesystem::path mountpoint;
  try {
    mountpoint = co_await parts.container_fs->create(task_id_.str(), top);
  } catch (const storage::ContainerFsError& e) {
    fs_failure = e;
  }
  if (fs_failure) throw ControllerError::wrap(ControllerError::Kind::ContainerFs, *fs_failure);
  co_return mountpoint;
}

}  // namespace vorn::agent
