// Between the cluster store and a node's assignment tracker: the objects a stream marked dirty,
// re-read and handed over; the store-backed dependency lookup; and the network views shipped to
// nodes with every endpoint and gateway and their underlay addresses.
#pragma once

#include <optional>
#include <set>
#include <utility>

#include "vorn-cluster/store.hpp"
#include "vorn-core/net.hpp"
#include "vorn-dispatcher/tracker.hpp"

namespace vorn::dispatcher {

struct Dirty {
  std::set<core::Id> tasks;
  std::set<core::Id> secrets;
  std::set<core::Id> configs;
  std::set<core::Id> networks;
  bool empty() const {
    return tasks.empty() && secrets.empty() && configs.empty() && networks.empty();
  }
};

enum class VtepSource { DataAddr, ManagerAddr, StatusAddr };

// The node's underlay address, in order of preference its reported data address, its manager
// address and the address its agent was seen connecting from; none when none is IPv4.
std::optional<std::pair<VtepSource, core::Ipv4Addr>> node_vtep(const core::Node& node);

// One network as every node sees it, from one consistent view. Unusable tasks and gateways are
// left out with a warning.
NetworkAssignment network_assignment(const cluster::StoreView& view, const core::Network& network);

// Each call takes its own short view.
class StoreDeps final : public DependencyLookup {
 public:
  explicit StoreDeps(const cluster::ClusterStore& store) : store_(store) {}
  std::optional<core::Config> config(const core::Id& id) const override;
  std::optional<core::Secret> secret(const core::Id& id) const override;
  std::optional<NetworkAssignment> network(const core::Id& id) const override;

 private:
  const cluster::ClusterStore& store_;
};

// Re-reads every dirty object, tasks, secrets, configs, networks, each in id order.
void resolve(const cluster::ClusterStore& store, AssignmentTracker& tracker, Dirty dirty);

}  // namespace vorn::dispatcher
