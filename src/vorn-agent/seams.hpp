// What a task controller reaches of its neighbours that have no interface of their own yet: the
// image store as the controller needs it, the layer store, the container root file systems, the
// node's network manager and the overlay hooks. Adapters over each subsystem's type implement
// them once it lands; doubles live in vorn-agent/testing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn-agent/bundle.hpp"
#include "vorn-base/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/task.hpp"
#include "vorn-net/pf_rules.hpp"
#include "vorn-node/agent.hpp"
#include "vorn-node/images.hpp"

namespace vorn::agent {

// The image store's error as the controller tells it apart: what the registry answered, when the
// failure came from a registry.
class ImageStoreError : public Error {
 public:
  enum class Kind {
    Request,     // "registry {}: {} for {}: {}": no HTTP status
    HttpStatus,  // "registry {}: {} for {}: HTTP {}: {}"
    TokenFetch,  // "registry {}: token fetch from {} for scope {} failed: {}"
    Other,
  };
  struct Registry {
    std::string registry;
    std::string operation;
    std::string repository;
    std::uint16_t status = 0;
  };
  static ImageStoreError request(Registry where, std::string_view error);
  static ImageStoreError http_status(Registry where, std::string_view body);
  static ImageStoreError token_fetch(std::string_view registry, std::string_view realm,
                                     std::string_view scope, std::string_view error);
  static ImageStoreError other(std::string message);
  Kind kind() const noexcept { return kind_; }
  const Registry& where() const noexcept { return where_; }

 private:
  ImageStoreError(Kind kind, std::string message, Registry where)
      : Error(std::move(message)), kind_(kind), where_(std::move(where)) {}
  Kind kind_;
  Registry where_;
};

// The node's image store. Failures are ImageStoreError.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The stored image of `reference`, none when it is not stored.
  virtual boost::asio::awaitable<std::optional<LocalImage>> resolve(
      std::string reference) const = 0;
  virtual boost::asio::awaitable<LocalImage> pull(
      std::string reference, node::PlatformPolicy policy,
      std::optional<node::RegistryCredentials> credentials) const = 0;
  virtual std::filesystem::path blob_path(std::string digest) const = 0;
};

// The layer store: applies an image's layers, answering the dataset of the top layer.
class LayerSeam {
 public:
  virtual ~LayerSeam() = default;
  virtual boost::asio::awaitable<std::string> apply_image(const LocalImage& image) const = 0;
};

// The container root file systems.
class ContainerFsSeam {
 public:
  virtual ~ContainerFsSeam() = default;
  // Clones the top layer for the task (an existing one is kept); its mountpoint.
  virtual boost::asio::awaitable<std::filesystem::path> create(std::string task_id,
                                                               std::string top_layer) const = 0;
  virtual boost::asio::awaitable<void> destroy(std::string task_id) const = 0;
};

// An interface the network manager made for a task.
struct OwnedIface {
  std::string name;
  std::string task_id;
  bool operator==(const OwnedIface&) const = default;
};

// What attaching a task to the node's network gave it.
struct TaskAttachment {
  std::string host_iface;
  std::string jail_iface;
  core::Ipv4Addr address;
  bool operator==(const TaskAttachment&) const = default;
};

class NetError : public Error {
 public:
  using Error::Error;
};

// The node-local network manager. Failures are NetError.
class TaskNetwork {
 public:
  virtual ~TaskNetwork() = default;
  virtual boost::asio::awaitable<std::vector<OwnedIface>> list_owned() const = 0;
  virtual boost::asio::awaitable<TaskAttachment> attach_task(std::string task_id,
                                                             std::string jail) const = 0;
  virtual boost::asio::awaitable<void> detach_task(std::string task_id, std::string host_iface,
                                                   core::Ipv4Addr address) const = 0;
  virtual boost::asio::awaitable<void> publish_ports(std::string task_id,
                                                     std::vector<net::PortPublish> ports) const = 0;
  virtual boost::asio::awaitable<void> unpublish_ports(std::string task_id) const = 0;
};

// The overlay hooks of a task's network set-up; failures are errors shown with their own text.
class TaskOverlay {
 public:
  virtual ~TaskOverlay() = default;
  // The resolver configuration the overlay wants in the container, none for the host's.
  virtual boost::asio::awaitable<std::optional<core::DnsConfig>> resolv_conf(
      const core::Task& task) const = 0;
  virtual boost::asio::awaitable<void> attach(const core::Task& task, std::string jail) const = 0;
  virtual boost::asio::awaitable<void> detach(std::string task_id) const = 0;
};

}  // namespace vorn::agent
