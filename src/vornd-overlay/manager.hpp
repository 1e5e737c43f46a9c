// OverlayManager: the daemon's one owner of everything overlay networks need on this node (the
// VTEPs, bridges, task epairs, forwarding and ARP entries, IPsec state and its cleartext guard,
// and the embedded DNS responder on the gateway addresses). Built once with the node runtime and
// kept for the daemon's life; every holder shares the same manager.
//
// The manager keeps this node's overlay identity and the assignment hooks, and composes its
// parts over one set of records (overlay_records.hpp): programming (the kernel state of each
// network), security (IPsec and the guard), DNS (the responder's tables and listeners), attach
// (tasks joining and leaving) and resync (start-up and periodic reconciliation).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-dispatcher/assignment.hpp"
#include "vorn-net/arp.hpp"
#include "vorn-node/network.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/dataplane/ftable.hpp"
#include "vorn-overlay/dataplane/ipsec.hpp"
#include "vorn-overlay/dataplane/vxlan.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/jails.hpp"
#include "vornd-overlay/attachments.hpp"
#include "vornd-overlay/dns.hpp"
#include "vornd-overlay/dns_supervisor.hpp"
#include "vornd-overlay/error.hpp"
#include "vornd-overlay/guard.hpp"
#include "vornd-overlay/overlay_records.hpp"
#include "vornd-overlay/programming.hpp"
#include "vornd-overlay/resync.hpp"
#include "vornd-overlay/security.hpp"
#include "vornd-overlay/task_overlay.hpp"
#include "vornd-overlay/underlay.hpp"

namespace vorn::net {
class NetworkManager;
}  // namespace vorn::net

namespace vorn::agent {
class TaskDb;
}  // namespace vorn::agent

namespace vorn::daemon::overlay_manager {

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
  // The local task database the DNS feed reads; none: `start` runs no DNS feed.
  std::shared_ptr<agent::TaskDb> task_db = nullptr;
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

// What a measurement of the underlay gives: its facts and the VXLAN default remote chosen on it.
struct Measured {
  UnderlayFacts facts;
  core::Ipv4Addr blackhole;
};

// This executable's path, which the ARP helper child re-executes.
using ExePathResolver = std::function<tl::expected<std::string, std::error_code>()>;

class OverlayManager final : public node::OverlayManager,
                             public std::enable_shared_from_this<OverlayManager> {
 public:
  // Resolves the ARP helper and builds the production wrappers; runs no tool and touches no
  // interface. Throws vorn::Error when this executable's path cannot be resolved.
  static std::shared_ptr<OverlayManager> create(OverlaySettings settings);
  static std::shared_ptr<OverlayManager> create_with(OverlaySettings settings, OverlayTools tools,
                                                     const ExePathResolver& exe_path);

  OverlayManager(OverlaySettings settings, OverlayTools tools,
                 vorn::overlay::arphelper::ArpHelper arp_helper);

  const std::string& group() const noexcept { return group_; }
  const std::optional<core::Ipv4Addr>& overlay_blackhole() const noexcept { return blackhole_; }
  const std::shared_ptr<Clock>& clock() const noexcept { return clock_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  const OverlayTaskHooks& task_hooks() const noexcept { return hooks_; }

  // The parts.
  OverlayRecords& records() noexcept { return records_; }
  NetworkProgramming& programming() noexcept { return programming_; }
  SecurityReconciler& security() noexcept { return security_; }
  DnsService& dns() noexcept { return dns_; }
  TaskAttachments& attachments() noexcept { return attachments_; }
  OverlayResync& resync() noexcept { return resync_; }

  // ---- this node's identity (identity.cpp)

  // The underlay facts for the advertised address `address`, with the configured blackhole
  // (checked) or the top host of the underlay prefix. Takes no lock: it reads only what does not
  // change after the manager is built. Throws UnderlayError.
  boost::asio::awaitable<Measured> measure(core::Ipv4Addr address) const;
  // Measures the underlay for the advertised address and stores the identity (empty when that
  // fails); a node that now carries another node id tears down every network of its previous
  // cluster. Never fails. Callers must not hold the state lock.
  boost::asio::awaitable<void> adopt_identity(core::Id node_id,
                                              std::optional<std::string> advertise_addr);

  // ---- the node's seam (start.cpp)

  // adopt_identity, then the DNS feed (with a task database) and the periodic resync.
  boost::asio::awaitable<std::vector<JoinHandle<void>>> start(
      core::Id node_id, std::optional<std::string> advertise_addr,
      CancellationToken token) override;
  boost::asio::awaitable<node::OverlaySweepReport> reconcile_startup(
      std::vector<node::WantedOverlayNetwork> wanted) override;

  // ---- the assignments (assignments.cpp), the sink's hooks among them

  // Records the assignment and programs this node's part of the network: IPsec, VTEP, bridge,
  // tables, then the DNS listeners. A network not programmable yet is recorded and succeeds.
  // Throws OverlayError (NoIdentity before an identity, and nothing recorded then).
  boost::asio::awaitable<void> apply_network(dispatcher::NetworkAssignment assignment);
  // The sink's assignment hook: apply_network, its failure logged, and the feed notified.
  boost::asio::awaitable<void> on_network_assigned(dispatcher::NetworkAssignment assignment);
  // Drops the network from the state and sweeps what it leaves on the host; its DNS records,
  // IPsec state and DNS listeners follow even when the sweep fails. Throws the sweep's
  // OverlayError.
  boost::asio::awaitable<void> remove_network(core::Id network_id);
  // The sink's removal hook: remove_network, its failure logged, and the feed notified.
  boost::asio::awaitable<void> on_network_removed(core::Id network_id);
  // The sink's first-snapshot hook (the resync part's).
  boost::asio::awaitable<void> sweep_after_snapshot(
      std::vector<dispatcher::NetworkAssignment> networks);
  // The local task set may have changed (a task applied or removed, whatever the outcome): the
  // DNS feed rebuilds its tables once.
  void tasks_changed() { dns_.feed().notify_one(); }

 private:
  std::string group_;
  std::optional<core::Ipv4Addr> blackhole_;
  Underlay underlay_;
  std::shared_ptr<Clock> clock_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<agent::TaskDb> task_db_;
  OverlayRecords records_;
  NetworkProgramming programming_;
  SecurityReconciler security_;
  DnsService dns_;
  TaskAttachments attachments_;
  OverlayResync resync_;
  OverlayTaskHooks hooks_{attachments_};
};

}  // namespace vorn::daemon::overlay_manager
