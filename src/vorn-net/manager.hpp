// The network manager: the one object through which the daemon changes the host's networking for
// its tasks. It owns the configuration, the ifconfig, route and pfctl wrappers and the local
// address plan, and brings up the node-local bridge network with its NAT anchor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-base/async/async_mutex.hpp"
#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"
#include "vorn-net/attach.hpp"
#include "vorn-net/ifconfig.hpp"
#include "vorn-net/ipam.hpp"
#include "vorn-net/jail_neighbours.hpp"
#include "vorn-net/markers.hpp"
#include "vorn-net/overlay.hpp"
#include "vorn-net/pf.hpp"
#include "vorn-net/pf_rules.hpp"
#include "vorn-net/publish.hpp"
#include "vorn-net/route.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::net {

inline constexpr std::string_view kManagerTarget = "vorn_net::manager";

// How pf rules are applied; the numbers are the configuration's byte.
enum class PfMode : std::uint8_t { Enforce = 0, CheckOnly = 1, Disabled = 2 };

// "enforce", "check" or "disabled", as the daemon's setting spells them.
std::string_view pf_mode_word(PfMode mode);
std::optional<PfMode> parse_pf_mode(std::string_view word);

struct NetworkManagerConfig {
  std::string network_name;  // the node-local network in the address plan
  std::string bridge;        // "<network_name>0"
  std::string group;         // interface group word, first segment of every marker
  std::filesystem::path ipam_dir;
  std::optional<std::string> egress_if;  // none: no NAT rule
  PfMode pf_mode = PfMode::CheckOnly;
  core::Ipv4Cidr pool;
  // The prefix length of the node-local network's subnet carved from the pool.
  std::uint8_t network_prefix = kNetworkPrefix;
};

// One of the node's networks as vorn/isolate names it: its bridge, subnet and this node's gateway
// there.
struct IsolatedNetwork {
  std::string bridge;
  core::Ipv4Cidr subnet;
  core::Ipv4Addr gateway;
};
using IsolatedNetworks = std::map<std::string, IsolatedNetwork, std::less<>>;
inline constexpr std::string_view kIsolationAnchor = "vorn/isolate";

// The anchor text: per network, its bridge passes what goes to its own gateway and drops what
// the host would route to any of the networks; the isolated group's ports, on `node_network`'s
// bridge, reach that gateway and nothing else of the networks, in and out. Empty without
// networks.
std::string isolation_rules(const IsolatedNetworks& networks, std::string_view node_network,
                            std::string_view isolated_group);

// The node-local bridge network as ensured.
struct HostNetwork {
  std::string bridge;
  core::Ipv4Cidr subnet;
  core::Ipv4Addr gateway;
};

// What one convergence of the published ports found: the tasks and redirects kept, and whether
// the anchor's text changed (a forced reload of the same text did not change it).
struct PortsConverged {
  std::size_t tasks = 0;
  std::size_t redirects = 0;
  bool changed = false;
  friend bool operator==(const PortsConverged&, const PortsConverged&) = default;
};

// Task id -> the publications the port sweep wants for it.
using WantedRedirects = std::map<std::string, std::vector<PortPublish>, std::less<>>;

// The error of every manager operation: a wrapper's or the address plan's error unchanged, or a
// failed attachment with the step, whether it was rolled back, and its cause.
class NetError : public Error {
 public:
  enum class Kind { Attach, Ifconfig, Route, Pf, Ipam, Overlay, Neighbour };

  explicit NetError(IfconfigError inner);
  explicit NetError(NeighbourError inner);
  explicit NetError(RouteError inner);
  explicit NetError(PfError inner);
  explicit NetError(IpamError inner);
  explicit NetError(OverlayError inner);
  // "attaching task <t> to jail '<j>' failed at step <step> (rolled back: <b>): <source>"
  static NetError attach(std::string_view task_id, std::string_view jail, AttachStep step,
                         bool rolled_back, NetError source);

  Kind kind() const noexcept { return kind_; }
  // The wrapped error (every kind but Attach).
  const IfconfigError* ifconfig() const noexcept { return std::get_if<IfconfigError>(&inner_); }
  const RouteError* route() const noexcept { return std::get_if<RouteError>(&inner_); }
  const PfError* pf() const noexcept { return std::get_if<PfError>(&inner_); }
  const IpamError* ipam() const noexcept { return std::get_if<IpamError>(&inner_); }
  const OverlayError* overlay() const noexcept { return std::get_if<OverlayError>(&inner_); }
  // Attach only.
  const std::string& task_id() const noexcept { return task_id_; }
  const std::string& jail() const noexcept { return jail_; }
  AttachStep step() const noexcept { return step_; }
  bool rolled_back() const noexcept { return rolled_back_; }
  const NetError* source() const noexcept { return source_.get(); }
  // The kind and what it holds; Attach lists task_id, jail, step, rolled_back and source.
  std::string debug() const;

 private:
  NetError(Kind kind, std::string message, std::exception_ptr cause)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, IfconfigError, RouteError, PfError, IpamError, OverlayError,
               NeighbourError>
      inner_;
  std::string task_id_;
  std::string jail_;
  AttachStep step_ = AttachStep::AllocateAddress;
  bool rolled_back_ = false;
  std::shared_ptr<const NetError> source_;
};

// Inside a catch block: rethrows the error in flight as the matching NetError (a NetError as it
// is; anything else unchanged).
[[noreturn]] void rethrow_as_net_error();

class NetworkManager {
 public:
  // Exclusive use of the address plan; the lock goes with the guard.
  class IpamGuard {
   public:
    explicit IpamGuard(NetworkManager& manager)
        : lock_(manager.ipam_mutex_), ipam_(&manager.ipam_) {}
    LocalIpam& operator*() const noexcept { return *ipam_; }
    LocalIpam* operator->() const noexcept { return ipam_; }

   private:
    std::unique_lock<std::mutex> lock_;
    LocalIpam* ipam_;
  };

  // Opens the address plan and builds the wrappers over the system tools; runs no command.
  // Throws NetError (Ipam).
  static std::shared_ptr<NetworkManager> open(NetworkManagerConfig config);
  // The same over given wrappers (tests script them).
  static std::shared_ptr<NetworkManager> open_with(NetworkManagerConfig config, Ifconfig ifconfig,
                                                   Route route, PfCtl pf);

  const NetworkManagerConfig& config() const noexcept { return config_; }
  const Ifconfig& ifconfig() const noexcept { return ifconfig_; }
  const Route& route() const noexcept { return route_; }
  const PfCtl& pf() const noexcept { return pf_; }

  // The bridge "<name>0" with its marker, group, gateway address, up, and the NAT anchor when an
  // egress interface is known. Adopts and completes what is there. Throws NetError.
  boost::asio::awaitable<HostNetwork> ensure_host_network();
  // Loads `rules` into `anchor` as the pf mode says. Throws NetError (Pf).
  boost::asio::awaitable<void> apply_pf(std::string_view anchor, std::string_view rules);

  IpamGuard ipam() { return IpamGuard(*this); }
  std::optional<core::Ipv4Addr> address_of(std::string_view network, std::string_view task_id);

  // Where the jails' gateway entries are pinned; set once at start-up, before any attach.
  // Without one (tools and tests that run no jail helper) a jail learns its gateway by ARP.
  void set_jail_neighbours(std::shared_ptr<JailNeighbours> neighbours) {
    jail_neighbours_ = std::move(neighbours);
  }

  // The task's epair on the node-local bridge with its address and default route; a failed step
  // is rolled back. The jail end carries the address's derived MAC, the host end passes only
  // that MAC and address (its port filter), and the jail holds a permanent entry for its gateway.
  // An isolated task (a service's) has the bridge only as its way out: its host end joins the
  // isolated group, which vorn/isolate keeps from every other port. Throws NetError (Attach).
  boost::asio::awaitable<TaskAttachment> attach_task(std::string_view task_id,
                                                     std::string_view jail, bool isolated = false);
  // Destroys the epair (none when its host end is empty) and its port filter, releases the
  // address, withdraws published ports. Throws NetError.
  boost::asio::awaitable<void> detach_task(std::string_view task_id,
                                           const TaskAttachment& attachment);

  // Loads the filter of a bridge member port (`rules` from port_rules) as the pf mode says; empty
  // rules clear it. Throws NetError (Pf).
  boost::asio::awaitable<void> apply_port_filter(std::string_view port, std::string_view rules);
  // Clears a port's filter after its epair went; a failure is logged, not thrown (a filter of a
  // port that does not exist passes nothing, and the next attach of that name loads its own).
  boost::asio::awaitable<void> clear_port_filter(std::string_view port);

  // Everything of an attach after the epair exists; undoes nothing. The failed step and its
  // error, or none.
  boost::asio::awaitable<std::optional<std::pair<AttachStep, NetError>>> plumb(
      const EpairPair& pair, std::string_view task_id, std::string_view jail, core::Ipv4Addr ip,
      std::uint8_t prefix_len, core::Ipv4Addr gateway, bool isolated = false);
  // Destroys the epair and releases the address after a failed plumbing; whether all of it went.
  boost::asio::awaitable<bool> rollback_attach(const EpairPair& pair, std::string_view task_id);

  // ---- isolation (isolation.cpp): the anchor vorn/isolate over the node's networks.

  // "<group>_iso": the group of the node-local ports that reach only their gateway.
  std::string isolated_group() const;
  // Adds or replaces one of the node's networks and loads the anchor when its text changes.
  // Throws NetError (Pf).
  boost::asio::awaitable<void> isolate_network(std::string network, IsolatedNetwork where);
  // Drops a network (its bridge is gone) and loads the anchor when that changes it.
  boost::asio::awaitable<void> forget_isolated_network(std::string_view network);

  // Replaces the task's agent publications and rewrites vorn/rdr if that changes it.
  boost::asio::awaitable<void> publish_ports(std::string_view task_id,
                                             std::vector<PortPublish> publishes);
  // Drops both of the task's lists and rewrites vorn/rdr if that changes it; the sweep gives the
  // task no ports again (publish_ports does).
  boost::asio::awaitable<void> unpublish_ports(std::string_view task_id);
  // The redirect anchor's text for the pools, with the mesh rules when an egress is set.
  std::string render_rules(const PoolSet& pools);
  // Pushes (or, without members, flushes) a pool table as the pf mode says. Throws NetError.
  boost::asio::awaitable<void> apply_table(std::string_view anchor, std::string_view table,
                                           const std::vector<core::Ipv4Addr>& members);
  boost::asio::awaitable<void> apply_kill_table(std::string_view anchor, std::string_view table);
  // The one write path of vorn/rdr: applies `update` to the publications, then loads the anchor
  // when its text changed (or `force`), pushes changed tables and kills stale ones. Whether
  // anything was applied. Throws NetError.
  boost::asio::awaitable<bool> write_rdr(bool force,
                                         const std::function<void(PublicationMap&)>& update);
  // The port sweep's pass: keeps the mesh, drops the entries of tasks neither wanted nor in
  // `claims` and the sweep lists of the tasks not wanted, sets the sweep list of every wanted
  // task the agent has not withdrawn, then writes vorn/rdr as write_rdr does.
  // Throws NetError; the last applied state is then unchanged.
  boost::asio::awaitable<PortsConverged> reconcile_published_ports(
      std::optional<MeshEgress> mesh, const std::set<std::string>& claims,
      const WantedRedirects& wanted, bool force);
  // Set by the port sweep; none drops the mesh rules.
  void set_mesh_egress(std::optional<MeshEgress> egress);
  // A copy of what was last applied (none before the first write).
  boost::asio::awaitable<std::optional<RdrApplied>> rdr_applied();

  // Every interface in the manager's group or the epair, bridge and vxlan groups whose
  // description is a marker of this system, by name. Throws NetError.
  boost::asio::awaitable<std::vector<OwnedIface>> list_owned();
  // Destroys the node-local task interfaces of tasks not in `live` and releases those tasks'
  // addresses; the names destroyed, sorted. Throws NetError.
  boost::asio::awaitable<std::vector<std::string>> destroy_orphans(
      const std::set<std::string, std::less<>>& live);

  // ---- overlay networks (overlay_*.cpp); no lock is taken, the overlay manager orders calls.

  // "<group>:overlay:<network>", the marker of the network's overlay bridge.
  std::string overlay_network_descr(std::string_view network) const;
  // The network's bridge with its marker, the VTEP as member, the overlay MTU, this node's
  // gateway and its derived MAC, up and verified with the VTEP. Throws NetError.
  boost::asio::awaitable<OverlayBridge> ensure_overlay_segment(const OverlaySegment& segment);
  // Fails with VtepBelongsToAnotherNetwork when the VTEP's marker names another network.
  void check_vtep_identity(const OverlaySegment& segment, const IfaceState& vtep) const;
  // The adopted bridge's state as read before any change; none for a bridge just created.
  boost::asio::awaitable<std::optional<IfaceState>> ensure_overlay_bridge_iface(
      const OverlaySegment& segment);
  // The bridge's state as read before the address changes.
  boost::asio::awaitable<IfaceState> ensure_gateway_address(const OverlaySegment& segment);

  // Throws OverlayError::InvalidAttachment for the first broken rule.
  static void validate_attachment(const OverlaySegment& segment, const OverlayAttach& attach);
  // The task's epair on the overlay bridge, its jail end in the jail with the derived MAC, the
  // address and the MTU, verified there; a failed step is rolled back. Throws NetError.
  boost::asio::awaitable<OverlayEpair> attach_task_overlay(const OverlaySegment& segment,
                                                           const OverlayAttach& attach);
  // Everything of an overlay attach after the epair exists; undoes nothing.
  boost::asio::awaitable<std::optional<std::pair<AttachStep, NetError>>> plumb_overlay(
      const OverlaySegment& segment, const OverlayAttach& attach, const EpairPair& pair,
      core::MacAddr mac);
  // Destroys what is left of an epair and clears its port filter; whether nothing failed
  // (failures are logged).
  boost::asio::awaitable<bool> rollback_epair(std::string_view epair_a, std::string_view epair_b);
  // Destroys the task's epair; repeatable. Throws NetError.
  boost::asio::awaitable<void> detach_task_overlay(std::string_view task_id,
                                                   const OverlayEpair& epair);

  // Destroys overlay task epairs and bridges that `wanted` no longer names; VTEPs are only
  // listed. Throws NetError.
  boost::asio::awaitable<OverlaySweep> sweep_overlay(const OverlayWanted& wanted);
  // Whether the bridge still existed and was destroyed. Throws NetError.
  boost::asio::awaitable<bool> destroy_overlay_bridge(std::string_view network,
                                                      std::string_view bridge,
                                                      std::optional<std::string_view> vtep);

  NetworkManager(NetworkManagerConfig config, Ifconfig ifconfig, Route route, PfCtl pf,
                 LocalIpam ipam);

 private:
  // Whether the anchor text changed (and was loaded); whether, with the text unchanged and not
  // forced, some pool table's membership was pushed.
  struct RdrWrite {
    bool rules_changed = false;
    bool tables_pushed = false;
  };
  boost::asio::awaitable<RdrWrite> write_rdr_tracked(
      bool force, const std::function<void(PublicationMap&)>& update);
  // Destroys what is left of an epair; whether nothing failed (failures are logged).
  boost::asio::awaitable<bool> destroy_epair(std::string_view epair_a, std::string_view epair_b);

  NetworkManagerConfig config_;
  Ifconfig ifconfig_;
  Route route_;
  PfCtl pf_;
  // Lock order: rdr_mutex_, then publications_mutex_, then mesh_mutex_ (isolation_mutex_, then
  // mesh_mutex_); the plain ones are never held across a command.
  std::mutex ipam_mutex_;
  LocalIpam ipam_;
  std::mutex publications_mutex_;
  PublicationMap publications_;
  // The tasks whose ports the agent withdrew (they run no more) while the sweep still wants
  // them; guarded by publications_mutex_.
  std::set<std::string, std::less<>> withdrawn_;
  AsyncMutex rdr_mutex_;
  std::optional<RdrApplied> rdr_applied_;
  std::mutex mesh_mutex_;
  std::optional<MeshEgress> mesh_egress_;
  // The gateways of the overlay networks, where the node's DNS responder listens: vorn/rdr keeps
  // its port there. Guarded by mesh_mutex_; set with the isolated networks and rendered by the
  // next write of vorn/rdr (the port sweep's at the latest).
  std::set<core::Ipv4Addr> responders_;
  // Sets responders_ from isolated_networks_; under isolation_mutex_.
  void keep_responders();
  // Loads vorn/isolate from isolated_networks_ unless that text is what was loaded last; under
  // isolation_mutex_.
  boost::asio::awaitable<void> write_isolation();
  AsyncMutex isolation_mutex_;
  IsolatedNetworks isolated_networks_;
  std::optional<std::string> isolation_applied_;
  std::shared_ptr<JailNeighbours> jail_neighbours_;
};

}  // namespace vorn::net
