// A whole build: every stage of a Vornfile in one temporary working directory, the last one
// packaged and registered in the local image store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vorn-build/vornfile.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/reference.hpp"

namespace vorn {
class Clock;
}

namespace vorn::build {

struct BuildRequest {
  image::ImageStore& store;
  const Vornfile& file;
  image::ImageReference reference;
  std::string pkg_abi;
  std::string context;
  std::optional<std::string> cache_dir;  // none: every step runs
  // The creation time of an image the cache does not know yet; the system clock if null.
  std::shared_ptr<Clock> clock;
};

struct BuiltImage {
  std::string name;  // the canonical reference text
  image::PulledImage image;
};

// "vorn-build." and six letters and digits from the CSPRNG, under $TMPDIR (or /tmp).
std::string make_work_dir();

// Throws BuildError. The working directory is removed at the end either way; the staged layer
// files that registration did not move (the store had the blob already), or that a failed build
// made, are removed too.
boost::asio::awaitable<BuiltImage> build(BuildRequest request);

}  // namespace vorn::build
