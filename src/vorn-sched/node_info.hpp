// The scheduler's view of one node: what is still unreserved on it, which tasks it holds, how
// many of them are active in total and per service, which host ports they publish and which
// service revisions recently failed there.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "vorn-base/text/time.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"

namespace vorn::core {
struct Task;
}

namespace vorn::sched {

// The records are the store's shared, read-only snapshots.
using TaskRef = std::shared_ptr<const core::Task>;
using NodeRef = std::shared_ptr<const core::Node>;

// Failures older than this no longer count against a node, and the failure record is swept at
// most once per this span.
inline constexpr std::uint64_t kFailureWindowSeconds = 300;

// One revision of one service: the unit of scheduling and of failure counting. An absent service
// id or spec version orders before any present one.
struct ServiceRevision {
  std::optional<core::Id> service_id;
  std::optional<std::uint64_t> spec_version;

  static ServiceRevision of(const core::Task& task);

  friend auto operator<=>(const ServiceRevision&, const ServiceRevision&) = default;
  friend bool operator==(const ServiceRevision&, const ServiceRevision&) = default;
};

// A host-mode published port of a task, as it occupies the node.
struct HostPort {
  std::uint16_t port = 0;
  core::PortProtocol protocol = core::PortProtocol::Tcp;

  friend auto operator<=>(const HostPort&, const HostPort&) = default;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Whether the task's desired state is ready, running or complete.
bool is_active(const core::Task& task);
// The task's reservation; nothing for a task without one.
core::Resources reservation_of(const core::Task& task);
// The resolved published ports of the task's endpoint that are host-mode and not 0, in order.
std::vector<HostPort> host_ports_of(const core::Task& task);
// Whether a failure at `at` still counts at `now`: less than 300 whole seconds before it, or
// after it (a clock that went back).
bool is_recent_failure(Timestamp at, Timestamp now);

// Signed 64-bit sums that stop at the limits instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

using FailureRecord = std::map<ServiceRevision, std::vector<Timestamp>>;

class NodeInfo {
 public:
  // `created` is the wall-clock time of creation, the first sweep reference; `failures` is the
  // record a rebuilt mirror carries over from the node's previous NodeInfo.
  NodeInfo(NodeRef node, Timestamp created, FailureRecord failures = {});

  // Records a task; true when the record changed. A task recorded already only changes when its
  // activity does, and then only the counts and the stored record, never `available` or ports.
  bool add_task(TaskRef task);
  // Forgets a task; true when it was recorded.
  bool remove_task(const core::Id& task_id);
  // Installs a newer node record and computes `available` again from it.
  void set_node(NodeRef node);

  std::uint64_t active_tasks_for(const std::optional<core::Id>& service_id) const;
  void decrement_active(const std::optional<core::Id>& service_id);

  void record_failure(const ServiceRevision& group, Timestamp now);
  std::uint64_t recent_failures(const ServiceRevision& group, Timestamp now) const;

  const core::Node& node() const { return *node_; }
  const core::Resources& available() const { return available_; }
  const std::map<core::Id, TaskRef>& tasks() const { return tasks_; }
  std::uint64_t active_tasks() const { return active_tasks_; }
  const std::map<std::optional<core::Id>, std::uint64_t>& active_by_service() const {
    return active_by_service_;
  }
  const std::set<HostPort>& host_ports() const { return host_ports_; }
  const FailureRecord& failures() const { return failures_; }
  Timestamp last_failure_sweep() const { return last_failure_sweep_; }

 private:
  void count_active(const std::optional<core::Id>& service_id);
  void sweep_failures(Timestamp now);

  NodeRef node_;
  core::Resources available_;
  std::map<core::Id, TaskRef> tasks_;
  std::uint64_t active_tasks_ = 0;
  std::map<std::optional<core::Id>, std::uint64_t> active_by_service_;
  std::set<HostPort> host_ports_;
  FailureRecord failures_;
  Timestamp last_failure_sweep_;
};

// The scheduler's nodes, iterated in the byte order of their ids.
using NodeMap = std::map<core::Id, NodeInfo>;

}  // namespace vorn::sched
