// Between the cluster store and a node's assignment tracker: the objects a stream marked dirty,
// re-read and handed over; the store-backed dependency lookup; and the network views shipped to
// nodes with every endpoint and gateway and their underlay addresses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/net.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/manager/tracker.hpp"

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

// The network views of one store, shared by every node's stream: each network is built once
// per store position (the last applied entry), whichever stream asks first, so that a change
// to a network every node holds costs one walk of the store under its read lock, not one per
// stream. Only the newest position of each network is kept. A build equal to the one it
// follows is dropped for that one, so that trackers holding it see by identity alone that
// nothing changed. Views are immutable once built. Safe from any thread.
class NetworkViews {
 public:
  std::shared_ptr<const NetworkAssignment> get(const cluster::StoreView& view,
                                               const core::Network& network);
  // The envelope of `network`: when it equals the newest view of its network, that view's
  // envelope, encoded once for every stream that ships it; else encoded now.
  CodecResult<pb::NetworkAssignment> envelope(const NetworkAssignment& network);
  // The same, where the newest view is recognised by identity before its contents are compared.
  CodecResult<pb::NetworkAssignment> envelope(
      const std::shared_ptr<const NetworkAssignment>& network);
  // How many times a view was built rather than shared, and an envelope encoded from a view.
  std::uint64_t builds() const;
  std::uint64_t encodings() const;

 private:
  // `identity`, when given, is the address of `network` as a held view.
  CodecResult<pb::NetworkAssignment> envelope_of_view(const NetworkAssignment& network,
                                                      const NetworkAssignment* identity);
  struct Built {
    std::uint64_t position = 0;
    std::shared_ptr<const NetworkAssignment> assignment;
    std::shared_ptr<const pb::NetworkAssignment> envelope;
  };
  mutable std::mutex mutex_;
  std::map<core::Id, Built> built_;
  std::uint64_t builds_ = 0;
  std::uint64_t encodings_ = 0;
};

// Each call takes its own short view. Networks come from `views` when given.
class StoreDeps final : public DependencyLookup {
 public:
  explicit StoreDeps(const cluster::ClusterStore& store, NetworkViews* views = nullptr)
      : store_(store), views_(views) {}
  std::optional<core::Config> config(const core::Id& id) const override;
  std::optional<core::Secret> secret(const core::Id& id) const override;
  std::optional<NetworkAssignment> network(const core::Id& id) const override;
  // The shared view itself when built from `views`.
  std::shared_ptr<const NetworkAssignment> network_view(const core::Id& id) const override;

 private:
  const cluster::ClusterStore& store_;
  NetworkViews* views_;
};

// Re-reads every dirty object, tasks, secrets, configs, networks, each in id order.
void resolve(const cluster::ClusterStore& store, AssignmentTracker& tracker, Dirty dirty,
             NetworkViews* views = nullptr);

}  // namespace vorn::dispatcher
