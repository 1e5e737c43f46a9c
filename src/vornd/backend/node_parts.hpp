// The node-local neighbours the engine backend reaches: the node agent's health registry and
// executor, the image store, the volume store and its space listing, the address manager, the
// exec registry, the log streamer and the image collector. Each is an interface that its own
// library implements when it lands; until then the member is null. A null member answers reads
// empty (without a log line) and refuses writes with 501 "{} is not available on this build yet".
//
// The names are the neighbours' own: `Executor` and `Zfs` here are the backend's view of the
// node agent's executor and of the ZFS wrapper, not those types themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-api/backend_error.hpp"
#include "vorn-api/backend_model.hpp"
#include "vorn-base/async_queue.hpp"
#include "vorn-base/async_stream.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/time.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/task.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::daemon::backend {

class DaemonBackend;

// The refusal of a write whose neighbour is not built in: "{operation} is not available on this
// build yet".
api::BackendError not_available(std::string_view operation);

// The operations named in those refusals.
inline constexpr std::string_view kImagePull = "image pull";
inline constexpr std::string_view kImageTag = "image tagging";
inline constexpr std::string_view kLogStreaming = "log streaming";
inline constexpr std::string_view kExec = "exec";
inline constexpr std::string_view kVolumeManagement = "volume management";
inline constexpr std::string_view kImagePrune = "image prune";

// ---- node agent ----

// The health the node's probers keep for the tasks this node runs.
class HealthRegistry {
 public:
  virtual ~HealthRegistry() = default;
  // None when the probers hold no entry for the task.
  virtual std::optional<api::ContainerHealth> get(const core::Id& task_id) const = 0;
};

// The platform choice handed to a pull.
struct PlatformPolicy {
  std::string os;
  std::string arch;
  bool allow_linux = false;
  bool operator==(const PlatformPolicy&) const = default;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // <root>/logs/<task id>: where the task's stdout.log and stderr.log lie. No file access.
  virtual std::filesystem::path log_dir(const core::Id& task_id) const = 0;
  // The host's policy, the requested platform's os and architecture in place of the wanted one.
  virtual PlatformPolicy platform_policy(const std::optional<core::Platform>& requested) const = 0;
};

// ---- image store ----

// An image's platform: os and architecture, optionally a variant.
struct ImagePlatform {
  std::string os;
  std::string arch;
  std::optional<std::string> variant;
  // "os/arch", "/variant" added when there is one.
  std::string display() const;
  bool operator==(const ImagePlatform&) const = default;
};

// A parsed image reference; `canonical` is registry "/" repository ":" tag (or "@" digest).
struct ImageReference {
  std::string canonical;
};

struct PulledImage {
  std::string reference;  // canonical text, the key of its repository index entry
  std::string manifest_digest;
  ImagePlatform platform;
  std::vector<std::uint64_t> layer_sizes;  // bytes, one per layer
  std::optional<Timestamp> created;
};

// What the store reports while it pulls.
struct PullProgress {
  enum class Kind {
    PullingFrom,       // text: the canonical reference
    ManifestResolved,  // text: the manifest digest; platform
    LayerDownloading,  // text: the layer digest; size
    LayerExists,       // text: the layer digest
    LayerDownloaded,   // text: the layer digest
    ImageRecorded,     // text: the manifest digest
  };
  Kind kind = Kind::PullingFrom;
  std::string text;
  std::optional<ImagePlatform> platform;
  std::uint64_t size = 0;
};

// Basic registry credentials. Never printed.
struct RegistryCredentials {
  std::string username;
  std::string password;
};

class ImageError : public Error {
 public:
  enum class Kind { NoSuchImage, Other };
  ImageError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class ImageStore {
 public:
  virtual ~ImageStore() = default;
  // The reference, or the text "invalid image reference {}: {}".
  virtual tl::expected<ImageReference, std::string> parse(std::string_view text) const = 0;
  // One image per repository index entry. Throws ImageError.
  virtual boost::asio::awaitable<std::vector<PulledImage>> list() const = 0;
  // Pulls and records the image, sending progress while it runs; the sender goes with the call,
  // so the receiver sees the channel close after the last record. Throws ImageError.
  virtual boost::asio::awaitable<PulledImage> pull_with_progress(
      ImageReference reference, PlatformPolicy policy,
      std::optional<RegistryCredentials> credentials,
      AsyncQueue<PullProgress>::Sender progress) const = 0;
  // Records `target` for the image of `source`. Throws ImageError (NoSuchImage: "no such image
  // in the local store: {}").
  virtual boost::asio::awaitable<void> tag(ImageReference source, ImageReference target) const = 0;
};

// ---- ZFS storage ----

struct VolumeEntry {
  std::string name;
  std::filesystem::path mountpoint;
};

class VolumeStoreError : public Error {
 public:
  enum class Kind { Zfs, InvalidName, InUse, NotFound };
  VolumeStoreError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class VolumeStore {
 public:
  virtual ~VolumeStore() = default;
  // Creates the volume's dataset when it is missing; its mountpoint. Throws VolumeStoreError.
  virtual boost::asio::awaitable<std::filesystem::path> ensure(std::string name) const = 0;
  // The volumes, in the listing's order. Throws VolumeStoreError.
  virtual boost::asio::awaitable<std::vector<VolumeEntry>> list() const = 0;
  // Throws VolumeStoreError (NotFound, InUse, ...).
  virtual boost::asio::awaitable<void> remove(std::string name) const = 0;
  // The name of the volumes root dataset.
  virtual std::string root() const = 0;
};

// One row of a space listing.
struct DatasetSpace {
  std::string name;
  std::optional<std::string> origin;
  std::uint64_t used = 0;
};

class Zfs {
 public:
  virtual ~Zfs() = default;
  // The dataset, its snapshots and its descendants two levels deep. Throws on any failure.
  virtual boost::asio::awaitable<std::vector<DatasetSpace>> list_space(
      std::string dataset) const = 0;
};

// ---- address management ----

class LocalIpam {
 public:
  virtual ~LocalIpam() = default;
  virtual std::optional<core::Ipv4Addr> address_of(std::string_view network,
                                                   const core::Id& task_id) const = 0;
  virtual std::optional<net::SubnetV4> subnet(std::string_view network) const = 0;
};

// Loads the address manager from its directory; blocking. Throws on failure.
using IpamOpener =
    std::function<std::shared_ptr<const LocalIpam>(const std::filesystem::path&, net::SubnetV4)>;

// ---- engine backend extensions ----

// The exec instances of this node, in memory.
class ExecRegistry {
 public:
  virtual ~ExecRegistry() = default;
  // Registers the command for the task. Throws BackendError (400 without a command, ...).
  virtual api::ExecId create(const core::Task& task, api::ExecConfig config) const = 0;
  // Runs it once in the task's jail; output files go to `scratch`. Throws BackendError.
  virtual boost::asio::awaitable<api::ExecStream> start(std::string exec_id,
                                                        std::filesystem::path scratch) const = 0;
  // Throws BackendError (404 "No such exec instance: {}").
  virtual api::ExecInspect inspect(std::string_view exec_id) const = 0;
  // Drops every instance of the container.
  virtual void forget_container(const core::Id& task_id) const = 0;
};

// Answers true once the container has finished; never fails.
using FinishedProbe = std::shared_ptr<const std::function<bool()>>;

class LogStreamer {
 public:
  virtual ~LogStreamer() = default;
  // The task's output from `log_dir`; with `follow` the stream asks `finished` whenever it has
  // caught up and ends after a last read once it answers true.
  virtual AsyncStream<api::LogFrame> stream(std::filesystem::path log_dir, api::LogOptions options,
                                            FinishedProbe finished) const = 0;
};

// The image garbage collection behind the image prune.
class ImageCollector {
 public:
  virtual ~ImageCollector() = default;
  virtual boost::asio::awaitable<api::PrunedImages> prune_images_impl(const DaemonBackend& backend,
                                                                      bool all) const = 0;
};

// Every neighbour; null members are absent.
struct NodeParts {
  std::shared_ptr<const HealthRegistry> health;
  std::shared_ptr<const Executor> executor;
  std::shared_ptr<const ImageStore> images;
  std::shared_ptr<const VolumeStore> volumes;
  std::shared_ptr<const Zfs> zfs;
  IpamOpener open_ipam;
  std::shared_ptr<const ExecRegistry> execs;
  std::shared_ptr<const LogStreamer> logs;
  std::shared_ptr<const ImageCollector> image_collector;
};

}  // namespace vorn::daemon::backend
