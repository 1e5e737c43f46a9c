/*
 * Keeps a node's bookkeeping in step with the tasks placed on it. Adding a task not yet recorded
 * takes its reservation from what is available, enters its host ports and counts it if active;
 * removal works back from the stored record. A new node record makes the available amount be
 * computed afresh, while counts and ports stay. Failures take a separate path: the caller passes
 * the time in, and old entries are dropped only while a new failure is being recorded. Nothing
 * here locks.
 */
#include "vorn-sched/node_info.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "vorn-core/task.hpp"

namespace vorn::sched {

namespace {

// Ends the process. Callers rely on it not returning and dereference the pointer straight after
// their check.
[[noreturn]] void node_info_invariant_broken(const char* what) {
  std::fprintf(stderr, "vorn: scheduler node bookkeeping: %s\n", what);
  std::abort();
}

// A node without a description offers zero resources, so any positive reservation takes its
// available amount below zero.
core::Resources description_resources(const core::Node& node) {
  return node.description ? node.description->resources : core::Resources{};
}

void reserve_on_node(core::Resources& available, const core::Resources& r) {
  available.nano_cpus = saturating_sub(available.nano_cpus, r.nano_cpus);
  available.memory_bytes = saturating_sub(available.memory_bytes, r.memory_bytes);
}

void release_on_node(core::Resources& available, const core::Resources& r) {
  available.nano_cpus = saturating_add(available.nano_cpus, r.nano_cpus);
  available.memory_bytes = saturating_add(available.memory_bytes, r.memory_bytes);
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Rearranged so that the test itself cannot overflow: with b positive, kMax - b is in range,
  // whereas computing a + b first would be undefined behaviour.
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The signs are opposite, so kMax + b stays in range. For a = 0 and b = kMin the bound is -1 and
  // the result stops at kMax; negating kMin to reuse saturating_add would overflow.
  if (b < 0 && a > kMax + b) return kMax;
  if (b > 0 && a < kMin + b) return kMin;
  return a - b;
}

ServiceRevision ServiceRevision::of(const core::Task& task) {
  return {task.service_id, task.spec_version};
}

bool is_active(const core::Task& task) {
  switch (task.desired_state) {
    case core::DesiredState::Ready:
    case core::DesiredState::Running:
    case core::DesiredState::Complete:
      return true;
    case core::DesiredState::Shutdown:
    case core::DesiredState::Remove:
      break;
  }
  return false;
}

core::Resources reservation_of(const core::Task& task) {
  return task.spec.resources.reservations.value_or(core::Resources{});
}

std::vector<HostPort> host_ports_of(const core::Task& task) {
  std::vector<HostPort> ports;
  if (!task.endpoint) return ports;
  for (const auto& p : task.endpoint->ports) {
    if (p.publish_mode == core::PublishMode::Host && p.published_port != 0) {
      ports.push_back(HostPort{p.published_port, p.protocol});
    }
  }
  return ports;
}

bool is_recent_failure(Timestamp at, Timestamp now) {
  const auto age = now.duration_since(at);
  // No age: the failure lies after now.
  return !age || age->seconds < kFailureWindowSeconds;
}

NodeInfo::NodeInfo(NodeRef node, Timestamp created, FailureRecord failures)
    : node_(std::move(node)), failures_(std::move(failures)), last_failure_sweep_(created) {
  if (!node_) node_info_invariant_broken("a NodeInfo needs a node record");
  available_ = description_resources(*node_);
}

bool NodeInfo::add_task(TaskRef task) {
  if (!task) node_info_invariant_broken("add_task was given no task");
  const bool active = is_active(*task);
  const auto found = tasks_.find(task->id);
  if (found != tasks_.end()) {
    if (is_active(*found->second) == active) return false;
    if (active) {
      count_active(task->service_id);
    } else {
      decrement_active(task->service_id);
    }
    // The service id has to be read before this move, which leaves task null.
    found->second = std::move(task);
    return true;
  }
  reserve_on_node(available_, reservation_of(*task));
  for (const auto& port : host_ports_of(*task)) host_ports_.insert(port);
  if (active) count_active(task->service_id);
  const core::Id id = task->id;
  tasks_.emplace(id, std::move(task));
  return true;
}

bool NodeInfo::remove_task(const core::Id& task_id) {
  const auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return false;
  // The local pointer keeps the record alive past the erase, as its activity, ports and
  // reservation are still needed below.
  const TaskRef removed = std::move(found->second);
  tasks_.erase(found);
  if (is_active(*removed)) decrement_active(removed->service_id);
  for (const auto& port : host_ports_of(*removed)) host_ports_.erase(port);
  release_on_node(available_, reservation_of(*removed));
  return true;
}

void NodeInfo::set_node(NodeRef node) {
  if (!node) node_info_invariant_broken("set_node was given no node record");
  node_ = std::move(node);
  available_ = description_resources(*node_);
  // Inactive tasks are subtracted too, since activity only affects the counts.
  for (const auto& [id, task] : tasks_) reserve_on_node(available_, reservation_of(*task));
}

std::uint64_t NodeInfo::active_tasks_for(const std::optional<core::Id>& service_id) const {
  const auto found = active_by_service_.find(service_id);
  return found == active_by_service_.end() ? 0 : found->second;
}

void NodeInfo::count_active(const std::optional<core::Id>& service_id) {
  ++active_tasks_;
  ++active_by_service_[service_id];
}

void NodeInfo::decrement_active(const std::optional<core::Id>& service_id) {
  if (active_tasks_ > 0) --active_tasks_;
  const auto found = active_by_service_.find(service_id);
  if (found == active_by_service_.end()) return;
  const std::uint64_t before = found->second;
  if (before > 0) --found->second;
  // A count of 1 has just become 0, so its entry goes and the map lists only services with an
  // active task.
  if (before < 2) active_by_service_.erase(found);
}

void NodeInfo::sweep_failures(Timestamp now) {
  // An entry goes when none of its times is recent, which includes an empty list; one recent time
  // keeps the older ones beside it.
  std::erase_if(failures_, [now](const auto& entry) {
    for (const auto& at : entry.second) {
      if (is_recent_failure(at, now)) return false;
    }
    return true;
  });
  last_failure_sweep_ = now;
}

void NodeInfo::record_failure(const ServiceRevision& group, Timestamp now) {
  // A clock that went back (now before the last sweep) sweeps nothing until it has passed the
  // last sweep by the whole window again.
  const auto since_sweep = now.duration_since(last_failure_sweep_);
  if (since_sweep && since_sweep->seconds >= kFailureWindowSeconds) sweep_failures(now);
  // Taken after the sweep, which may erase this group's entry and would leave an earlier reference
  // dangling. The lookup creates a missing entry.
  auto& times = failures_[group];
  std::erase_if(times, [now](Timestamp at) { return !is_recent_failure(at, now); });
  times.push_back(now);
}

std::uint64_t NodeInfo::recent_failures(const ServiceRevision& group, Timestamp now) const {
  const auto found = failures_.find(group);
  if (found == failures_.end()) return 0;
  std::uint64_t count = 0;
  for (const auto& at : found->second) {
    // Stored times can be old, since nothing trims them on a read, so each is tested against now.
    if (is_recent_failure(at, now)) ++count;
  }
  return count;
}

}  // namespace vorn::sched
