// The overlay manager's resync part: what an earlier daemon left, reconciled once at start-up and
// after the first assignment snapshot, and the periodic pass that detaches dead attachments and
// programs every recorded network again, then IPsec and the DNS listeners.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-dispatcher/assignment.hpp"
#include "vorn-node/network.hpp"
#include "vorn-node/tasks.hpp"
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
  // `task_records`: the node agent's own task records (none on a node without an agent).
  OverlayResync(OverlayRecords& records, ResyncParts parts,
                std::shared_ptr<net::NetworkManager> net, runtime::Jails jails,
                std::shared_ptr<const node::TaskRecords> task_records, std::chrono::seconds period);

  // Records every wanted network and local task (a surviving epair in its task's record, for
  // the next attach to adopt), and on those networks every task the node's agent still runs or
  // may resume, from its own records: the wanted list may come from a store older than them.
  // Then sweeps what no record accounts for, keeping every epair (and its network's bridge and
  // VTEP) of such a task whatever network it is on, and links again each recorded task whose
  // epair did not survive while its jail runs. Never fails: a failed sweep gives an empty
  // report. Callers must not hold the state lock.
  boost::asio::awaitable<node::OverlaySweepReport> reconcile_startup(
      std::vector<node::WantedOverlayNetwork> wanted);
  // The first complete assignment snapshot of the process: reconcile_startup over its overlay
  // networks and this node's endpoints, once, and only with an identity.
  boost::asio::awaitable<void> sweep_after_snapshot(
      std::vector<dispatcher::NetworkAssignment> networks);
  // One periodic pass: dead attachments detached, every network programmed, IPsec, DNS.
  boost::asio::awaitable<void> pass();
  boost::asio::awaitable<void> detach_dead_attachments();
  // Records without a link get their links made again (TaskAttachments::relink) when their jail
  // is active and `local` (the node agent's records of tasks it runs or may resume) holds the
  // task as running: a container the agent takes up again after a restart. Never fails: without
  // a jail listing nothing is linked until the next pass.
  boost::asio::awaitable<void> relink_running_attachments(
      const std::vector<node::TaskRecord>& local);
  // Between two periodic passes.
  std::chrono::seconds period() const noexcept { return period_; }

 private:
  // (network name, task id) -> the interfaces carrying that marker, in listing order.
  using Survivors = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

  // The node agent's records of tasks it still runs or may resume; none, with one ERROR
  // `unreadable` (and the error), when they cannot be read.
  boost::asio::awaitable<std::optional<std::vector<node::TaskRecord>>> resumable_tasks(
      std::string_view unreadable) const;
  // Records each of those tasks on every recorded network it is attached to, unless recorded
  // there already or taken off by this process.
  static void record_local_tasks(Inner& inner, const std::vector<node::TaskRecord>& local,
                                 const Survivors& survivors);

  OverlayRecords& records_;
  ResyncParts parts_;
  std::shared_ptr<net::NetworkManager> net_;
  runtime::Jails jails_;
  std::shared_ptr<const node::TaskRecords> task_records_;
  std::chrono::seconds period_;
  std::atomic<bool> startup_swept_{false};  // the first snapshot's sweep was taken
};

}  // namespace vorn::daemon::overlay_manager
