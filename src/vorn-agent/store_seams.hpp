// The controller's store seams over the storage library's own types: the layer store and the
// container file-system store. The daemon builds the stores and hands them here; the image store
// is the controller's seam itself.
#pragma once

#include <memory>

#include "vorn-agent/seams.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/layers.hpp"

namespace vorn::agent {

std::shared_ptr<const LayerSeam> layer_seam(std::shared_ptr<const storage::LayerStore> store);
// `layers_root` is the layer store's root dataset, where the top layer's snapshot lies.
std::shared_ptr<const ContainerFsSeam> container_fs_seam(
    std::shared_ptr<const storage::ContainerFsStore> store, std::string layers_root);

}  // namespace vorn::agent
