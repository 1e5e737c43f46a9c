// The managers every session stream tells its node about, built once per store position for
// all sessions: a registration storm of N nodes otherwise walks the N node objects N times.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/id.hpp"

namespace vorn::dispatcher {

struct StreamedManager {
  core::Id node_id;
  std::string addr;
  bool operator==(const StreamedManager&) const = default;
};

using ManagerList = std::vector<StreamedManager>;

// Only the newest position is kept. Safe from any thread.
class ManagerLists {
 public:
  // The nodes of `view` that have a manager address, by node id.
  std::shared_ptr<const ManagerList> get(const cluster::StoreView& view);
  // How many times the list was built rather than shared.
  std::uint64_t builds() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t position_ = 0;
  std::shared_ptr<const ManagerList> list_;
  std::uint64_t builds_ = 0;
};

// The list built from the store without sharing.
ManagerList manager_list(const cluster::StoreView& view);

}  // namespace vorn::dispatcher
