// The overlay manager's attach part: a task's jail joined to its overlay networks and taken off
// them again, and the resolver file of a container on them. The node agent's task controller
// reaches it through the manager's task hooks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/task.hpp"
#include "vornd-overlay/dns.hpp"
#include "vornd-overlay/overlay_records.hpp"
#include "vornd-overlay/programming.hpp"

namespace vorn::net {
class NetworkManager;
}  // namespace vorn::net

namespace vorn::daemon::overlay_manager {

// One network attachment of a task, planned before anything changes: attach at `address`, or
// (no address) a network the manager holds no state for.
struct Planned {
  core::Id network_id;
  std::optional<core::Ipv4Addr> address;
};

class TaskAttachments {
 public:
  TaskAttachments(OverlayRecords& records, NetworkProgramming& programming, DnsService& dns,
                  std::shared_ptr<net::NetworkManager> net, std::shared_ptr<Clock> clock,
                  std::string host_resolv_conf);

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
  // Makes the links that records of running jails lack (tasks recorded at start-up whose epair
  // did not survive, their container still running): a new epair on each such network, then the
  // network's tables; then the DNS listeners once. Answers how many were made. Never fails: a
  // link that cannot be made is a WARN, and the next resync tries again.
  boost::asio::awaitable<std::size_t> relink(const std::set<std::string>& running_jails);
  // Takes the task off every network it is recorded on, destroys its epairs and reprograms those
  // networks' tables. Never fails: an epair left behind is the start-up sweep's.
  boost::asio::awaitable<void> detach(core::Id task_id);
  boost::asio::awaitable<void> reconcile_after_detach(core::Id network_id);
  // The resolver file of a container on overlay networks: this node's responder on each of the
  // task's networks, with the host's search list and options; none when this node serves none.
  boost::asio::awaitable<std::optional<std::string>> resolv_conf(const core::Task& task);

 private:
  // A new epair for the task in `jail`, plumbed and recorded; the caller holds the lock and
  // reprograms the tables. Throws OverlayError.
  boost::asio::awaitable<void> link(NetworkState& state, const net::OverlaySegment& segment,
                                    core::Id task_id, std::string jail, core::Ipv4Addr address);
  // relink for one record, under the lock: false when the record is gone or linked meanwhile.
  // Throws OverlayError.
  boost::asio::awaitable<bool> relink_one(core::Id network_id, core::Id task_id);

  OverlayRecords& records_;
  NetworkProgramming& programming_;
  DnsService& dns_;
  std::shared_ptr<net::NetworkManager> net_;
  std::shared_ptr<Clock> clock_;
  // The host's resolver file, whose search list and options go into the containers' files.
  std::string host_resolv_conf_;
};

}  // namespace vorn::daemon::overlay_manager
