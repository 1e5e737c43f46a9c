// ImageBackend: the image family of the engine backend: pull, list and tag in images.cpp, the
// prune in prune_images.cpp's collection behind its seam.
#pragma once

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/backend_access.hpp"

namespace vorn::backend {

class ImageBackend final : public api::ImageOperations {
 public:
  explicit ImageBackend(const BackendAccess& access) : access_(access) {}

  VORN_IMAGE_OPERATIONS(VORN_OVERRIDE_OPERATION)

 private:
  const BackendAccess& access_;
};

}  // namespace vorn::backend
