// Building and changing tasks, and reasoning about slots: the pure helpers every orchestration
// loop shares. None reads the store or logs; each works on objects of one store view and returns
// objects or store actions for the caller to propose. "Now" is passed in (the loop's wall clock),
// so the helpers stay deterministic under test.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/defaults.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/task.hpp"

namespace vorn::orchestrator {

using cluster::Shared;

// The service label that makes new tasks start with desired state `ready`.
inline constexpr std::string_view kAutostartLabel = core::defaults::kAutostartLabel;

// The identity of a slot: replicated slots by service and number, slot 0 (global services) per
// node as well. Ordered by service id, slot, then node id (absent first).
struct SlotTuple {
  core::Id service_id;
  std::uint64_t slot = 0;
  std::optional<core::Id> node_id;

  // The slot a task of a service belongs to (the node only counts for slot 0).
  static SlotTuple of(const core::Task& task);
  friend auto operator<=>(const SlotTuple&, const SlotTuple&) = default;
  friend bool operator==(const SlotTuple&, const SlotTuple&) = default;
};

// A slot as the roll and the jobs loop key it: a numbered slot, or slot 0 with the node of a
// global task. Ordered by slot, then no node before a node, then node id.
struct SlotKey {
  std::uint64_t slot = 0;
  std::optional<core::Id> node;

  // The key of a task: none for a slot-0 task without a node.
  static std::optional<SlotKey> of(const core::Task& task);
  friend auto operator<=>(const SlotKey&, const SlotKey&) = default;
  friend bool operator==(const SlotKey&, const SlotKey&) = default;
};

// One occupied slot in the scale-down ranking.
struct SlotRank {
  std::optional<core::Id> node;  // the first node id among the slot's tasks
  std::uint64_t slot = 0;
  std::uint64_t rank = 0;  // lower-numbered slots on the same node value before this one
  bool running = false;    // some task wants to run and runs
  bool operator==(const SlotRank&) const = default;
};

using TaskList = std::vector<Shared<core::Task>>;
using SlotGroups = std::map<std::uint64_t, TaskList>;
using NodeGroups = std::map<core::Id, TaskList>;

// Desired state `ready` or `running`: the task is still wanted.
bool wants_to_run(core::DesiredState desired);
// Mode `replicated_job` or `global_job`: tasks that run to an end, run by the jobs loop alone.
bool is_job_service(const core::Service& service);
// An optional id as log fields record it: its text, or None when absent.
std::string optional_id_text(const std::optional<core::Id>& id);

// A span in whole milliseconds as log fields record it: a number while it fits 64 bits, its exact
// digits beyond.
logging::Value whole_millis(Duration d);
std::string whole_millis_text(Duration d);

// `ready` when the service's "vorn.autostart" label is "false" in any ASCII case, else `running`.
core::DesiredState initial_desired_state(const core::Service& service);

// Whether the task belongs to a standalone container's one-task service (its service carries the
// autostart label). Such a task is the container itself: its node is never given up for it.
bool is_container_task(const core::Task& task);

// A new task of `service` for `slot` (on `node` when given), in state `new`, stamped `now`.
core::Task build_task(const core::Service& service, std::uint64_t slot,
                      const std::optional<core::Id>& node, Timestamp now);

// The update action of a copy of `task` with `edit` applied and updated_at set to `now`.
core::StoreAction update_task(const core::Task& task, const std::function<void(core::Task&)>& edit,
                              Timestamp now);

// The allocator's edits, for update_task.
// Allocation done: the attachments and endpoint allocated, and status `pending`.
std::function<void(core::Task&)> allocation_done(std::vector<core::NetworkAttachment> networks,
                                                 std::optional<core::Endpoint> endpoint,
                                                 Timestamp now);
// Addresses released: every attachment's address list emptied.
void addresses_released(core::Task& task);

// The update raising the task's desired state to `target`; nothing when it is already there or
// higher (a desired state is never lowered).
std::optional<core::StoreAction> raise_desired_state(const core::Task& task,
                                                     core::DesiredState target, Timestamp now);

// Tasks not at desired state `remove`, by slot (ascending), input order within a slot.
SlotGroups group_by_slot(const TaskList& tasks);
// Tasks not at desired state `remove` that have a node, by node id (ascending).
NodeGroups group_by_node(const TaskList& tasks);

// The slots a scale-down to `replicas` removes: slot 0 always, then the lowest-ranked slots
// (not running first, then the extra slots of the most loaded nodes, higher numbers first).
std::set<std::uint64_t> slots_to_remove(const SlotGroups& groups,
                                        const std::set<std::uint64_t>& occupied,
                                        std::uint64_t replicas);

}  // namespace vorn::orchestrator
