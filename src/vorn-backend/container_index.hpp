// The containers a store view shows, as the container list and the system counts read them: the
// visible containers (names::visible_containers) with the id each is shown under, in list order,
// and how many of them run. Made once per store contents and kept until the contents change, so
// a read costs the containers it answers, not a walk of the task table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn-api/backend/model.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"
#include "vorn-node/network.hpp"
#include "vorn-node/node_runtime.hpp"

namespace vorn::backend {

struct ContainerIndex {
  struct Entry {
    cluster::Shared<core::Service> service;
    cluster::Shared<core::Task> task;
    // The id the container was given at create (names::container_id).
    std::string shown_id;
    // When it was created (containers::container_created).
    Timestamp created;
  };

  // The objects stamp of the contents it was made from.
  std::uint64_t stamp = 0;
  // In the order of names::visible_containers.
  std::vector<Entry> entries;
  // Positions in `entries` in list order: created last first, then by shown id.
  std::vector<std::size_t> listed;
  // The entries whose task is starting or running.
  std::size_t running = 0;
};

// Whether the task counts as a running container (starting or running).
bool is_running_container(const core::Task& task);
bool is_running_state(core::TaskState state);

// The index of the view's contents, made now.
std::shared_ptr<const ContainerIndex> make_container_index(const cluster::StoreView& view);

// The last index made, handed out again while the view it is asked for holds the same contents.
// Safe for concurrent use.
class ContainerIndexCache {
 public:
  // The kept index when it was made from the view's contents, else a new one (made under the
  // caller's view, which it keeps).
  std::shared_ptr<const ContainerIndex> of(const cluster::StoreView& view) const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const ContainerIndex> kept_;
};

// Everything a manager's container list is made of: the index of the store's contents, this
// node's image listing and address plan (each the same object while it does not change) and the
// version of its health table. Equal sources make equal lists.
struct ContainerListSources {
  std::shared_ptr<const ContainerIndex> index;
  std::shared_ptr<const std::vector<image::PulledImage>> images;
  std::shared_ptr<const node::LocalIpam> addresses;
  std::uint64_t health_version = 0;

  bool operator==(const ContainerListSources&) const = default;
};

// The list of every container and the list of the running ones, made once from one set of
// sources and handed out until the sources change. Safe for concurrent use.
class ContainerListCache {
 public:
  // The kept list when it was made from `sources`, else the list of every row `make` gives
  // (called without the lock held), kept with its running rows beside it.
  api::SharedContainerList of(
      const ContainerListSources& sources, bool all,
      const std::function<std::vector<api::ContainerSummary>()>& make) const;

 private:
  struct Kept {
    ContainerListSources sources;
    api::SharedContainerList all;
    api::SharedContainerList running;
  };
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Kept> kept_;
};

}  // namespace vorn::backend
