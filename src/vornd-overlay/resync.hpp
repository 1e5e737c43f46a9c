// The overlay manager's resync part: what an earlier daemon left, reconciled once at start-up and
// after the first assignment snapshot, and the periodic pass that detaches dead attachments and
// programs every recorded network again, then IPsec and the DNS listeners.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "vorn-dispatcher/assignment.hpp"
#include "vorn-node/network.hpp"
#include "vorn-runtime/jails.hpp"
#include "vornd-overlay/attachments.hpp"
#include "vornd-overlay/dns.hpp"
#include "vornd-overlay/overlay_records.hpp"
#include "vornd-overlay/programming.hpp"
#include "vornd-overlay/security.hpp"

namespace vorn::net {
class NetworkManager;
}  // namespace vorn::net

namespace vorn::daemon::overlay_manager {

// The parts a resync pass goes through.
struct ResyncParts {
  NetworkProgramming& programming;
  SecurityReconciler& security;
  DnsService& dns;
  TaskAttachments& attachments;
};

class OverlayResync {
 public:
  OverlayResync(OverlayRecords& records, ResyncParts parts,
                std::shared_ptr<net::NetworkManager> net, runtime::Jails jails,
                std::chrono::seconds period);

  // Records every wanted network and local task (a surviving epair in its task's record, for
  // the next attach to adopt), then sweeps what no record accounts for. Never fails: a failed
  // sweep gives an empty report. Callers must not hold the state lock.
  boost::asio::awaitable<node::OverlaySweepReport> reconcile_startup(
      std::vector<node::WantedOverlayNetwork> wanted);
  // The first complete assignment snapshot of the process: reconcile_startup over its overlay
  // networks and this node's endpoints, once, and only with an identity.
  boost::asio::awaitable<void> sweep_after_snapshot(
      std::vector<dispatcher::NetworkAssignment> networks);
  // One periodic pass: dead attachments detached, every network programmed, IPsec, DNS.
  boost::asio::awaitable<void> pass();
  boost::asio::awaitable<void> detach_dead_attachments();
  // Between two periodic passes.
  std::chrono::seconds period() const noexcept { return period_; }

 private:
  OverlayRecords& records_;
  ResyncParts parts_;
  std::shared_ptr<net::NetworkManager> net_;
  runtime::Jails jails_;
  std::chrono::seconds period_;
  std::atomic<bool> startup_swept_{false};  // the first snapshot's sweep was taken
};

}  // namespace vorn::daemon::overlay_manager
