// The node's layer datasets as the image prune reads and destroys them: one dataset per layer
// stack of a stored image, named by the chain id of the stack, cloned from its parent's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorn::node {

// One layer dataset as listed.
struct LayerDataset {
  std::string chain;                  // the dataset's name below the layers root
  std::optional<std::string> parent;  // the parent chain, from the clone origin
  std::uint64_t used = 0;             // the dataset's bytes plus its snapshots'
  bool sealed = false;                // holds its sealing snapshot
  friend bool operator==(const LayerDataset&, const LayerDataset&) = default;
};

// One dataset under the node's ZFS root with the snapshot it was cloned from.
struct DatasetOrigin {
  std::string name;
  std::optional<std::string> origin;  // none when it was not cloned
  std::optional<std::string> mountpoint;
  friend bool operator==(const DatasetOrigin&, const DatasetOrigin&) = default;
};

class LayerDatasets {
 public:
  virtual ~LayerDatasets() = default;
  // The layers root dataset's name.
  virtual std::string root() const = 0;
  // Ordered by chain; empty when the layers root does not exist. Throws.
  virtual boost::asio::awaitable<std::vector<LayerDataset>> list() const = 0;
  // The chains an apply holds at this moment.
  virtual std::set<std::string> applying_now() const = 0;
  // Checks the name, then destroys the dataset recursively. Throws.
  virtual boost::asio::awaitable<void> destroy(std::string chain_hex) const = 0;
  // Every dataset under the node's ZFS root with its origin and mountpoint. Throws.
  virtual boost::asio::awaitable<std::vector<DatasetOrigin>> origins() const = 0;
  // The chains (bare hex) an image of these layers' diff ids ("sha256:" digests, bottom first)
  // is stored under: element i covers layers 0 to i. Throws on the first invalid digest.
  virtual std::vector<std::string> chains_of(const std::vector<std::string>& diff_ids) const = 0;
};

}  // namespace vorn::node
