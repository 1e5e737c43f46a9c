// The overlay manager's programming part: an overlay network made kernel state on this node (its
// VTEP, the bridge with this node's gateway, the forwarding table and the permanent ARP entries
// of its jails and, on the ingress network, of the host), and the sweep of what no recorded
// network accounts for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/async/async_once.hpp"
#include "vorn-core/net.hpp"
#include "vorn-net/arp.hpp"
#include "vorn-net/overlay.hpp"
#include "vorn-node/network.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/dataplane/ftable.hpp"
#include "vorn-overlay/dataplane/program.hpp"
#include "vorn-overlay/dataplane/vxlan.hpp"
#include "vornd-overlay/error.hpp"
#include "vornd-overlay/overlay_records.hpp"

namespace vorn::net {
class NetworkManager;
}  // namespace vorn::net

namespace vorn::daemon::overlay_manager {

// What keeps an existing interface from being adopted as a network's VTEP, in the order VNI, local
// endpoint, remote endpoint; empty when it may be adopted.
std::vector<std::string> adoption_mismatches(const vorn::overlay::VtepConfig& found,
                                             std::uint32_t vni, core::Ipv4Addr local,
                                             core::Ipv4Addr blackhole, std::uint16_t port);

// "destroyed 1 epair(s), 0 bridge(s), 1 vtep(s); adopted 2 epair(s), 1 bridge(s)".
std::string sweep_summary(const node::OverlaySweepReport& report);

// The wrappers it programs through.
struct ProgrammingTools {
  vorn::overlay::Vxlan vxlan;
  std::shared_ptr<const vorn::overlay::FtableOps> ftable;
  std::shared_ptr<const vorn::overlay::FtableReader> ftable_reader;
  // The host's own ARP table, for the ingress network's remote endpoints.
  net::Arp host_arp;
  vorn::overlay::arphelper::ArpHelper arp_helper;
  // The node-local network manager: bridges, task epairs and their sweep.
  std::shared_ptr<net::NetworkManager> net;
};

class NetworkProgramming {
 public:
  NetworkProgramming(OverlayRecords& records, ProgrammingTools tools);

  // The segment and the tables of one recorded network; NotReady is logged and succeeds. Needs
  // the state lock held. Throws OverlayError.
  boost::asio::awaitable<void> program(NetworkState& state, const Identity& identity);
  // The VTEP and the bridge with this node's gateway; sets `segment_ready`. Needs the state lock
  // held. Throws OverlayError.
  boost::asio::awaitable<net::OverlaySegment> ensure_segment(NetworkState& state,
                                                             const Identity& identity);
  // Makes the network's VTEP exist as requested, marked, up and running, and records its clone
  // unit in `state`; an existing interface is adopted only when its VNI and endpoints match, and
  // is never reconfigured or destroyed here. Needs the state lock held. Throws OverlayError
  // (NotReady for an interface that may not be adopted).
  boost::asio::awaitable<void> ensure_vtep(NetworkState& state, const Identity& identity,
                                           const net::OverlaySegment& segment, std::uint32_t vni,
                                           std::uint32_t mtu);
  // Loads if_vxlan once per daemon run; a failed load is tried again by the next caller.
  boost::asio::awaitable<void> ensure_module();
  // The VTEP's ifconfig output, once it is found adoptable.
  boost::asio::awaitable<std::string> check_adoptable(const std::string& network,
                                                      const std::string& vtep, std::uint32_t vni,
                                                      core::Ipv4Addr local,
                                                      core::Ipv4Addr blackhole,
                                                      std::uint16_t port) const;
  // The clone unit of an adopted VTEP, found by the forwarding-table probe; none (and an ERROR)
  // when it cannot be found: its table is then pushed without reading it back.
  boost::asio::awaitable<std::optional<std::uint32_t>> resolve_unit(std::string iface) const;

  // Programs the network's forwarding table and the permanent ARP entries of its local jails
  // (and, on the ingress network, of the host) towards its endpoints. Needs the state lock held.
  // Throws OverlayError (Program when nothing could be read back, Partial when some entries
  // failed). An attach reads back only the tables it has no record of.
  boost::asio::awaitable<void> reconcile_tables(
      NetworkState& state, const Identity& identity, const net::OverlaySegment& segment,
      vorn::overlay::program::ReadBack read_back = vorn::overlay::program::ReadBack::all);
  // The ingress network's host ARP entries; failures are logged and retried by the next call.
  boost::asio::awaitable<void> reconcile_host_arp(NetworkState& state, const Identity& identity);

  // Destroys the task epairs, overlay bridges and VTEPs of this system that no recorded network
  // accounts for, nor `kept` (network name to task ids: those epairs, and their networks' bridges
  // and VTEPs, stay though nothing records them). Holds the state lock for its whole run, so
  // nothing recorded meanwhile is lost; callers must not hold it. Throws OverlayError (Net or
  // Vxlan).
  boost::asio::awaitable<node::OverlaySweepReport> sweep(net::OverlayWanted kept);
  // The same with nothing kept beyond the records.
  boost::asio::awaitable<node::OverlaySweepReport> sweep();

 private:
  OverlayRecords& records_;
  vorn::overlay::Vxlan vxlan_;
  std::shared_ptr<const vorn::overlay::FtableOps> ftable_;
  std::shared_ptr<const vorn::overlay::FtableReader> ftable_reader_;
  net::Arp host_arp_;
  std::shared_ptr<vorn::overlay::arphelper::ArpHelper> arp_helper_;
  vorn::overlay::program::Programmer programmer_;
  std::shared_ptr<net::NetworkManager> net_;
  AsyncOnceCell<bool> module_loaded_;  // if_vxlan loaded in this daemon run
};

}  // namespace vorn::daemon::overlay_manager
