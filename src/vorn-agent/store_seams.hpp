// The controller's store seams over the stores' own types: the image store of vorn-image, the
// layer store and the container file-system store of vorn-storage. The daemon builds the stores
// and hands them here.
#pragma once

#include <memory>

#include "vorn-agent/seams.hpp"
#include "vorn-image/store.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/layers.hpp"

namespace vorn::agent {

std::shared_ptr<const ImageSource> image_source(std::shared_ptr<image::ImageStore> store);
std::shared_ptr<const LayerSeam> layer_seam(std::shared_ptr<const storage::LayerStore> store);
// `layers_root` is the layer store's root dataset, where the top layer's snapshot lies.
std::shared_ptr<const ContainerFsSeam> container_fs_seam(
    std::shared_ptr<const storage::ContainerFsStore> store, std::string layers_root);

}  // namespace vorn::agent
