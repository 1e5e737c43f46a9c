// OverlayManager: the daemon's one owner of everything overlay networks need on this node (the
// VTEPs, bridges, task epairs, forwarding and ARP entries, IPsec state and its cleartext guard,
// and the embedded DNS responder on the gateway addresses). Built once with the node runtime and
// kept for the daemon's life; every holder shares the same manager.
//
// One asynchronous mutex guards the per-node state `Inner`. It is held across the whole
// programming of one network and across a whole IPsec pass, and never while the DNS supervisor's
// own lock is taken.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/async/async_mutex.hpp"
#include "vorn-base/async/async_once.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/notify.hpp"
#include "vorn-base/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/network.hpp"
#include "vorn-core/task.hpp"
#include "vorn-dispatcher/assignment.hpp"
#include "vorn-net/arp.hpp"
#include "vorn-net/overlay.hpp"
#include "vorn-node/network.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/dataplane/ftable.hpp"
#include "vorn-overlay/dataplane/ipsec.hpp"
#include "vorn-overlay/dataplane/program.hpp"
#include "vorn-overlay/dataplane/vxlan.hpp"
#include "vorn-overlay/dns/endpoints.hpp"
#include "vorn-overlay/dns/scopes.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/jails.hpp"
#include "vornd-overlay/dns_supervisor.hpp"
#include "vornd-overlay/guard.hpp"
#include "vornd-overlay/task_overlay.hpp"
#include "vornd-overlay/underlay.hpp"

namespace vorn::net {
class NetworkManager;
}  // namespace vorn::net

namespace vorn::agent {
class TaskDb;
struct TaskRecord;
}  // namespace vorn::agent

namespace vorn::daemon::overlay {

inline constexpr std::string_view kOverlayTarget = "vornd::overlay";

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

struct WantedTask {
  core::Id task_id;
  std::string jail;
  core::Ipv4Addr address;
};

struct WantedNetwork {
  core::Network network;
  std::vector<WantedTask> tasks;
};

// What a sweep or a teardown did.
struct SweepReport {
  std::vector<std::string> destroyed_epairs;
  std::vector<std::string> destroyed_bridges;
  std::vector<std::string> destroyed_vteps;
  std::size_t adopted_epairs = 0;
  std::size_t adopted_bridges = 0;

  std::string summary() const;
};

// The error of every manager operation. The wrapping kinds show the wrapped error's text and
// cause unchanged.
class OverlayError : public Error {
 public:
  enum class Kind {
    Underlay,
    Vxlan,
    Net,
    Program,
    Ftable,
    NoIdentity,
    NotReady,
    UnknownNetwork,
    BlackholeIsAPeer,
    Partial
  };
  // Underlay, Vxlan, Net, Program or Ftable around `inner`.
  static OverlayError wrap(Kind kind, const Error& inner);
  static OverlayError no_identity();
  static OverlayError not_ready(std::string network, std::string reason);
  static OverlayError unknown_network(const core::Id& task_id, const core::Id& network_id);
  static OverlayError blackhole_is_a_peer(core::Ipv4Addr blackhole, const core::Id& node_id);
  static OverlayError partial(std::string network, std::string failures);

  Kind kind() const noexcept { return kind_; }
  // "NotReady { network: \"blue\", reason: \"…\" }"; a wrapping kind shows its inner error.
  const std::string& debug() const noexcept { return debug_; }

 private:
  OverlayError(Kind kind, std::string message, std::string debug,
               std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind), debug_(std::move(debug)) {}
  Kind kind_;
  std::string debug_;
};

// The advertised address of this node as an IPv4 address: "10.0.0.5", "10.0.0.5:2377" or
// "10.0.0.5:x"; IPv6 forms, host names and empty texts give none.
std::optional<core::Ipv4Addr> underlay_address(std::string_view text);

// What the manager is built from.
struct OverlaySettings {
  std::string group = "vorn";  // the network_name setting: the first word of every marker
  std::optional<core::Ipv4Addr> blackhole;  // the overlay_blackhole setting
  std::shared_ptr<net::NetworkManager> net;
  CancellationToken shutdown;
  boost::asio::any_io_executor executor;  // where the DNS responders run
  // The attach wait, the resync interval and the DNS feed's delays run on it.
  std::shared_ptr<Clock> clock = Clock::system();
  std::chrono::seconds resync_period{60};  // between two periodic resync passes
};

// The wrappers over the tools; `OverlayTools::system` gives the production ones.
struct OverlayTools {
  vorn::overlay::Vxlan vxlan;
  std::shared_ptr<const vorn::overlay::FtableOps> ftable;
  std::shared_ptr<const vorn::overlay::FtableReader> ftable_reader;
  vorn::overlay::ipsec::Ipsec ipsec;
  std::shared_ptr<Guard> guard;
  Underlay underlay;
  runtime::Jails jails;
  DnsSupervisor::Options dns = {};
  // The host's own ARP table, for the ingress network's remote endpoints.
  net::Arp host_arp = net::Arp::system();
  // The host's resolver file, whose search list and options go into the containers' files.
  std::string host_resolv_conf = platform::host_resolv_conf();

  static OverlayTools system(std::string group);
};

// One network attachment of a task, planned before anything changes: attach at `address`, or
// (no address) a network the manager holds no state for.
struct Planned {
  core::Id network_id;
  std::optional<core::Ipv4Addr> address;
};

// What a measurement of the underlay gives: its facts and the VXLAN default remote chosen on it.
struct Measured {
  UnderlayFacts facts;
  core::Ipv4Addr blackhole;
};

// What keeps an existing interface from being adopted as a network's VTEP, in the order VNI, local
// endpoint, remote endpoint; empty when it may be adopted.
std::vector<std::string> adoption_mismatches(const vorn::overlay::VtepConfig& found,
                                             std::uint32_t vni, core::Ipv4Addr local,
                                             core::Ipv4Addr blackhole, std::uint16_t port);

// This executable's path, which the ARP helper child re-executes.
using ExePathResolver = std::function<tl::expected<std::string, std::error_code>()>;

class OverlayManager final : public node::OverlayManager {
 public:
  // Resolves the ARP helper and builds the production wrappers; runs no tool and touches no
  // interface. Throws vorn::Error when this executable's path cannot be resolved.
  static std::shared_ptr<OverlayManager> create(OverlaySettings settings);
  static std::shared_ptr<OverlayManager> create_with(OverlaySettings settings, OverlayTools tools,
                                                     const ExePathResolver& exe_path);

  const std::string& group() const noexcept { return group_; }
  const std::optional<core::Ipv4Addr>& overlay_blackhole() const noexcept { return blackhole_; }
  const vorn::overlay::EndpointTable& endpoints() const noexcept { return endpoints_; }
  const vorn::overlay::ScopeTable& scopes() const noexcept { return scopes_; }
  Notify& feed() noexcept { return feed_; }
  // The local task set may have changed (a task applied or removed, whatever the outcome): the
  // DNS feed rebuilds its tables once.
  void tasks_changed() { feed_.notify_one(); }
  Guard& guard() noexcept { return *tools_.guard; }

  // The state lock; `state` needs the held guard.
  boost::asio::awaitable<AsyncMutex::Guard> lock_state() { return mutex_.lock(); }
  Inner& state(const AsyncMutex::Guard& held);

  // One IPsec pass over every recorded network, then the cleartext guard. Takes the state lock
  // itself; never fails its caller.
  boost::asio::awaitable<void> reconcile_security();
  // Plans the managed present state towards `peers` and applies it in one batch. Throws
  // IpsecError.
  boost::asio::awaitable<void> reconcile_ipsec(
      core::Ipv4Addr local, const std::vector<vorn::overlay::ipsec::PeerSecurity>& peers);
  // Listens on this node's gateway of every ready network; stops the responder without one.
  boost::asio::awaitable<void> refresh_dns();
  // The underlay facts for the advertised address `address`, with the configured blackhole
  // (checked) or the top host of the underlay prefix. Takes no lock: it reads only what does not
  // change after the manager is built. Throws UnderlayError.
  boost::asio::awaitable<Measured> measure(core::Ipv4Addr address) const;
  // The clone unit of an adopted VTEP, found by the forwarding-table probe; none (and an ERROR)
  // when it cannot be found: its table is then pushed without reading it back.
  boost::asio::awaitable<std::optional<std::uint32_t>> resolve_unit(std::string iface) const;

  // Makes the network's VTEP exist as requested, marked, up and running, and records its clone
  // unit in `state`; an existing interface is adopted only when its VNI and endpoints match, and
  // is never reconfigured or destroyed here. Needs the state lock held. Throws OverlayError
  // (NotReady for an interface that may not be adopted).
  boost::asio::awaitable<void> ensure_vtep(NetworkState& state, const Identity& identity,
                                           const net::OverlaySegment& segment, std::uint32_t vni,
                                           std::uint32_t mtu);
  // Loads if_vxlan once per daemon run; a failed load is tried again by the next caller.
  boost::asio::awaitable<void> ensure_module();
  // Destroys the task epairs, overlay bridges and VTEPs of this system that no recorded network
  // accounts for. Holds the state lock for its whole run, so nothing recorded meanwhile is lost;
  // callers must not hold it. Throws OverlayError (Net or Vxlan).
  boost::asio::awaitable<SweepReport> sweep();
  // Drops the network from the state and sweeps what it leaves on the host; its DNS records,
  // IPsec state and DNS listeners follow even when the sweep fails. Throws the sweep's
  // OverlayError.
  boost::asio::awaitable<void> remove_network(core::Id network_id);
  // The sink's removal hook: remove_network, its failure logged, and the feed notified.
  boost::asio::awaitable<void> on_network_removed(core::Id network_id);
  // Measures the underlay for the advertised address and stores the identity (empty when that
  // fails); a node that now carries another node id tears down every network of its previous
  // cluster. Never fails. Callers must not hold the state lock.
  boost::asio::awaitable<void> adopt_identity(core::Id node_id,
                                              std::optional<std::string> advertise_addr);

  // Records the assignment and programs this node's part of the network: IPsec, VTEP, bridge,
  // tables, then the DNS listeners. A network not programmable yet is recorded and succeeds.
  // Throws OverlayError (NoIdentity before an identity, and nothing recorded then).
  boost::asio::awaitable<void> apply_network(dispatcher::NetworkAssignment assignment);
  // The sink's assignment hook: apply_network, its failure logged, and the feed notified.
  boost::asio::awaitable<void> on_network_assigned(dispatcher::NetworkAssignment assignment);
  // The segment and the tables of one recorded network; NotReady is logged and succeeds. Needs
  // the state lock held. Throws OverlayError.
  boost::asio::awaitable<void> program(NetworkState& state, const Identity& identity);
  // The VTEP and the bridge with this node's gateway; sets `segment_ready`. Needs the state lock
  // held. Throws OverlayError.
  boost::asio::awaitable<net::OverlaySegment> ensure_segment(NetworkState& state,
                                                             const Identity& identity);

  // Programs the network's forwarding table and the permanent ARP entries of its local jails
  // (and, on the ingress network, of the host) towards its endpoints. Needs the state lock held.
  // Throws OverlayError (Program when nothing could be read back, Partial when some entries
  // failed). An attach reads back only the tables it has no record of.
  boost::asio::awaitable<void> reconcile_tables(
      NetworkState& state, const Identity& identity, const net::OverlaySegment& segment,
      vorn::overlay::program::ReadBack read_back = vorn::overlay::program::ReadBack::all);
  // The ingress network's host ARP entries; failures are logged and retried by the next call.
  boost::asio::awaitable<void> reconcile_host_arp(NetworkState& state, const Identity& identity);

  // The VTEP's ifconfig output, once it is found adoptable.
  boost::asio::awaitable<std::string> check_adoptable(const std::string& network,
                                                      const std::string& vtep, std::uint32_t vni,
                                                      core::Ipv4Addr local,
                                                      core::Ipv4Addr blackhole,
                                                      std::uint16_t port) const;

  // ---- the node agent's hooks (attach.cpp, detach.cpp, resolv_file.cpp)

  // Connects the task's jail to each of its overlay networks in order, stopping at the first
  // failure (the networks before it stay attached), then refreshes the DNS listeners. Throws
  // OverlayError.
  boost::asio::awaitable<void> attach(core::Task task, std::string jail);
  // The plan of every attachment, under one hold of the lock. Throws NotReady for a known
  // network without a usable address.
  boost::asio::awaitable<std::vector<Planned>> overlay_attachments(const core::Task& task);
  // Waits, probing every 250 ms for at most 30 s, until the network's segment can be derived.
  // Never fails: after the limit it WARNs and lets the attach report the real reason.
  boost::asio::awaitable<void> wait_programmable(core::Id network_id, core::Id node_id);
  // The task's epair on one network (adopted when one is recorded), then the network's tables;
  // holds the lock throughout. Throws OverlayError.
  boost::asio::awaitable<void> attach_one(core::Id network_id, core::Id task_id, std::string jail,
                                          core::Ipv4Addr address);
  // Takes the task off every network it is recorded on, destroys its epairs and reprograms those
  // networks' tables. Never fails: an epair left behind is the start-up sweep's.
  boost::asio::awaitable<void> detach(core::Id task_id);
  boost::asio::awaitable<void> reconcile_after_detach(core::Id network_id);
  // The resolver file of a container on overlay networks: this node's responder on each of the
  // task's networks, with the host's search list and options; none when this node serves none.
  boost::asio::awaitable<std::optional<std::string>> resolv_conf(const core::Task& task);

  // ---- start-up, resync and the DNS feed (startup.cpp, resync.cpp, feed.cpp)

  // Records every wanted network and local task (a surviving epair in its task's record, for
  // the next attach to adopt), then sweeps what no record accounts for. Never fails: a failed
  // sweep gives an empty report. Callers must not hold the state lock.
  boost::asio::awaitable<SweepReport> reconcile_startup(std::vector<WantedNetwork> wanted);
  // The first complete assignment snapshot of the process: reconcile_startup over its overlay
  // networks and this node's endpoints, once, and only with an identity.
  boost::asio::awaitable<void> sweep_after_snapshot(
      std::vector<dispatcher::NetworkAssignment> networks);
  // One resync pass: dead attachments detached, every network programmed, IPsec, DNS.
  boost::asio::awaitable<void> resync();
  boost::asio::awaitable<void> detach_dead_attachments();
  // Both DNS tables from the recorded endpoints and the local tasks; unchanged when the task
  // database cannot be read. A local task's own state, when it is further on than its endpoint's,
  // is the one the name table follows, so a task reported running resolves at once.
  boost::asio::awaitable<void> rebuild_dns_tables(const agent::TaskDb& db);
  // The name table's records: every recorded endpoint, with the states of `local` (this node's
  // task records by id) where they are further on, and the local running tasks no endpoint
  // lists yet.
  static std::vector<vorn::overlay::EndpointRecord> endpoint_records(
      const Inner& inner, const std::map<core::Id, const agent::TaskRecord*>& local);

  const std::shared_ptr<Clock>& clock() const noexcept { return clock_; }
  std::chrono::seconds resync_period() const noexcept { return resync_period_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  const OverlayTaskHooks& task_hooks() const noexcept { return hooks_; }

  OverlayManager(OverlaySettings settings, OverlayTools tools,
                 vorn::overlay::arphelper::ArpHelper arp_helper);

 private:
  std::string group_;
  OverlayTools tools_;
  std::shared_ptr<vorn::overlay::arphelper::ArpHelper> arp_helper_;
  vorn::overlay::program::Programmer programmer_;
  std::shared_ptr<net::NetworkManager> net_;
  vorn::overlay::EndpointTable endpoints_;
  vorn::overlay::ScopeTable scopes_;
  DnsSupervisor dns_;
  Notify feed_;
  AsyncOnceCell<bool> module_loaded_;  // if_vxlan loaded in this daemon run
  AsyncMutex mutex_;
  Inner inner_;  // guarded by mutex_
  std::optional<core::Ipv4Addr> blackhole_;
  std::shared_ptr<Clock> clock_;
  std::chrono::seconds resync_period_;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> startup_swept_{false};  // the first snapshot's sweep was taken
  OverlayTaskHooks hooks_{*this};
};

}  // namespace vorn::daemon::overlay
