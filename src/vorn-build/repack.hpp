// Image packaging: the last stage as an OCI image configuration and manifest.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vorn-build/stage.hpp"
#include "vorn-image/platform.hpp"
#include "vorn-image/reference.hpp"

namespace vorn::build {

struct PackagedImage {
  std::string manifest;
  std::string config;
  std::vector<std::pair<image::Digest, std::filesystem::path>> layers;  // the step layers only
  image::Platform platform;
};

inline constexpr const char* kGzipLayerType = "application/vnd.oci.image.layer.v1.tar+gzip";

// "YYYY-MM-DDTHH:MM:SSZ" of `when`, to the second (1970-01-01T00:00:00Z before the epoch).
std::string creation_time(std::chrono::system_clock::time_point when);

// Throws BuildError Package (a JSON writer failure, or a step digest that does not parse).
PackagedImage package_image(const Stage& stage, const std::vector<image::LayerDescriptor>& base,
                            const std::vector<StepRecord>& steps,
                            std::chrono::system_clock::time_point created);

}  // namespace vorn::build
