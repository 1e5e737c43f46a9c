// The stage build driver: one stage's root from its base image (or from nothing), then its
// steps one by one, each from the build cache or run by the executor and packed into a layer
// that is staged in the local image store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn-build/cache.hpp"
#include "vorn-build/executor.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/platform.hpp"

namespace vorn::build {

// One layer made by a step.
struct StepRecord {
  std::string description;
  std::string diff_id;
  std::string digest;
  std::string blob;  // staged in the image store's tmp directory
  std::uint64_t size = 0;
  friend bool operator==(const StepRecord&, const StepRecord&) = default;
};

struct StageOutput {
  std::vector<image::LayerDescriptor> base_layers;
  std::vector<StepRecord> steps;
  std::string rootfs;
};

struct StageBuild {
  const Stage& stage;
  std::size_t index = 0;
  std::string workdir;  // the build's working directory
  std::span<const StageOutput> stages;
  std::string context;
  std::string pkg_abi = kDefaultPkgAbi;
  std::optional<BuildCache> cache;
  image::ImageStore& store;
  image::PlatformPolicy policy;
  // Runs the steps; the host executor when not given.
  Executor* executor = nullptr;
};

// Throws BuildError.
boost::asio::awaitable<StageOutput> build_stage(StageBuild build);

}  // namespace vorn::build
