// The overlay manager's records of this node: who it is on the overlay, and every overlay network
// it holds with its endpoints, gateways and local attachments. Every part of the manager reads and
// writes them under one asynchronous mutex, held across the whole programming of one network and
// across a whole IPsec pass, and never while the DNS supervisor's own lock is taken.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorn-base/async/async_mutex.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/network.hpp"
#include "vorn-dispatcher/assignment.hpp"
#include "vorn-overlay/dataplane/program.hpp"
#include "vornd-overlay/underlay.hpp"

namespace vorn::daemon::overlay_manager {

// Who this node is on the overlay.
struct Identity {
  core::Id node_id;
  UnderlayFacts facts;
  core::Ipv4Addr vtep;       // the local address of every VTEP of this node (facts.address)
  core::Ipv4Addr blackhole;  // the VXLAN default remote of every VTEP of this node
};

// One local task on one overlay network.
struct Attached {
  std::string jail;
  // The a end (on the bridge) first, then the b end (in the jail). Empty for a task recorded at
  // start-up whose epair did not survive: its next attach plumbs a new one.
  std::vector<std::string> epairs;
  core::Ipv4Addr address;
};

// One overlay network on this node, programmed or not.
struct NetworkState {
  core::Network network;
  std::optional<std::uint32_t> unit;  // the VTEP's clone unit, when it could be found
  std::map<core::Id, dispatcher::NetworkEndpoint> endpoints;   // by task id, every node
  std::map<core::Id, dispatcher::GatewayAttachment> gateways;  // by node id
  std::map<core::Ipv4Addr, core::MacAddr> host_arp;  // permanent entries set in the host table
  std::map<core::Id, Attached> attached;             // local tasks, by task id
  // What the last table pass left in the forwarding table and the jails' tables.
  vorn::overlay::program::TableRecord tables;
  // Recorded tasks whose jail has no link on this network, once their table pass was skipped
  // and said so; a later attach takes the task out again.
  std::set<core::Id> unlinked;
  bool segment_ready = false;

  explicit NetworkState(core::Network record) : network(std::move(record)) {}
};

// Tasks this node took off its overlay networks, newest last, so that no later start-up
// reconciliation records them again from a view read before they stopped. Bounded: the oldest
// are forgotten first, long after any such view was read.
class DetachedTasks {
 public:
  static constexpr std::size_t kLimit = 4096;
  void insert(const core::Id& task_id);
  void erase(const core::Id& task_id);
  bool contains(const core::Id& task_id) const { return ids_.contains(task_id); }
  std::size_t size() const noexcept { return ids_.size(); }

 private:
  std::set<core::Id> ids_;
  std::deque<core::Id> order_;
};

struct Inner {
  std::optional<Identity> identity;
  std::map<core::Id, NetworkState> networks;
  std::set<core::Id> non_overlay;  // assigned node-local bridge networks
  DetachedTasks detached;
};

// The records behind their lock; `get` needs the held guard.
class OverlayRecords {
 public:
  boost::asio::awaitable<AsyncMutex::Guard> lock() { return mutex_.lock(); }
  Inner& get(const AsyncMutex::Guard& held);

 private:
  AsyncMutex mutex_;
  Inner inner_;  // guarded by mutex_
};

}  // namespace vorn::daemon::overlay_manager
