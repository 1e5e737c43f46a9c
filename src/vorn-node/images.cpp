/*
 * Renders an image platform as os/arch, adding the variant as a third part when present.
 */
#include "vorn-node/images.hpp"

#include <fmt/format.h>

namespace vorn::node {

std::string ImagePlatform::display() const {
  if (variant) return fmt::format("{}/{}/{}", os, arch, *variant);
  return fmt::format("{}/{}", os, arch);
}

}  // namespace vorn::node
