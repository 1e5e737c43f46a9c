// Pulling an image: the progress events a pull reports, the resolving of a reference to the one
// image manifest it stores (choosing a platform from an index), and the presence test of a layer
// blob. The sequence itself is ImageStore::pull_with_progress (image_store.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "vorn-base/async/async_queue.hpp"
#include "vorn-image/manifest.hpp"
#include "vorn-image/platform.hpp"
#include "vorn-image/reference.hpp"

namespace vorn::image {

class RegistryClient;
struct FetchedManifest;

// One step of a pull, in the order a pull sends them. Failures are not events: the pull's error
// reports them.
struct PullProgress {
  // Sent once the pull lock is held, before the registry is contacted.
  struct Resolving {
    std::string reference;  // canonical
    bool operator==(const Resolving&) const = default;
  };
  // The configuration is stored and the platform settled.
  struct Resolved {
    Digest manifest_digest;
    Platform platform;
    bool operator==(const Resolved&) const = default;
  };
  struct LayerDownloading {
    Digest digest;
    std::uint64_t size = 0;  // as the manifest declares it
    bool operator==(const LayerDownloading&) const = default;
  };
  struct LayerPresent {
    Digest digest;
    bool operator==(const LayerPresent&) const = default;
  };
  struct LayerDownloaded {
    Digest digest;
    bool operator==(const LayerDownloaded&) const = default;
  };
  // The repository record is written.
  struct Stored {
    Digest manifest_digest;
    bool operator==(const Stored&) const = default;
  };
  using Variant =
      std::variant<Resolving, Resolved, LayerDownloading, LayerPresent, LayerDownloaded, Stored>;

  Variant event;
  bool operator==(const PullProgress&) const = default;
};

using ProgressQueue = AsyncQueue<PullProgress>;
using ProgressSender = ProgressQueue::Sender;

// Puts `event` on the channel without waiting; without a sender, or with its receiver gone, the
// event is dropped. Never fails.
void send_progress(const std::optional<ProgressSender>& sender, PullProgress event);

// What a reference resolves to: the image manifest to store, and the index it was chosen from.
struct ResolvedManifest {
  std::string content;  // as fetched
  std::string media_type;
  Digest digest;
  ImageManifest manifest;
  struct Index {
    std::string content;
    std::string media_type;
    Digest digest;
  };
  std::optional<Index> index;
  std::optional<Platform> platform;  // chosen from the index
};

// Fetches the manifest the reference names (its digest, else its tag); an index is narrowed to
// the platform the policy chooses, whose manifest is fetched by digest.
boost::asio::awaitable<ResolvedManifest> resolve_remote_manifest(const RegistryClient& client,
                                                                 const ImageReference& reference,
                                                                 const PlatformPolicy& policy,
                                                                 std::string canonical);

// Whether a blob file of the declared size (any size when 0) exists at `path`; its content is not
// read. Any failure to look counts as absent.
boost::asio::awaitable<bool> blob_present(std::filesystem::path path, std::uint64_t size);

}  // namespace vorn::image
