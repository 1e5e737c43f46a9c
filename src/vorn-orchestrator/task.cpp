/*
 * Builds, edits, keys and groups tasks for the orchestration loops. Nothing here writes to a
 * store: changes are returned as StoreActions, or as edits of the form that update_task applies to
 * a copy. Slot 0 stands for a task identified by its node, and the keys depend on that convention.
 * Tasks whose desired state is Remove are left out of both groupings, and slots_to_remove works
 * from the grouping by slot when a service has too many.
 */
#include "vorn-orchestrator/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "vorn-base/text/text.hpp"
#include "vorn-core/naming.hpp"

namespace vorn::orchestrator {

// The node counts for slot 0 alone, so a task in slot 3 has the same tuple on whichever node it
// runs. A task without a service gets a default Id.
SlotTuple SlotTuple::of(const core::Task& task) {
  SlotTuple out{task.service_id.value_or(core::Id()), task.slot, std::nullopt};
  if (task.slot == 0) out.node_id = task.node_id;
  return out;
}

// Without a slot or a node there is nothing to tell the task apart by, so there is no key.
std::optional<SlotKey> SlotKey::of(const core::Task& task) {
  if (task.slot != 0) return SlotKey{task.slot, std::nullopt};
  if (!task.node_id) return std::nullopt;
  return SlotKey{0, task.node_id};
}

namespace {

// Folds ASCII letters by hand, independent of the locale. "False" matches; "false " fails on
// length, which also keeps the index into kFalse in range.
bool equals_false_ignoring_case(std::string_view text) {
  constexpr std::string_view kFalse = "false";
  if (text.size() != kFalse.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFalse[i]) return false;
  }
  return true;
}

}  // namespace

bool wants_to_run(core::DesiredState desired) {
  return desired == core::DesiredState::Ready || desired == core::DesiredState::Running;
}

bool is_job_service(const core::Service& service) {
  return std::holds_alternative<core::ServiceMode::ReplicatedJob>(service.spec.mode.value) ||
         std::holds_alternative<core::ServiceMode::GlobalJob>(service.spec.mode.value);
}

std::string whole_millis_text(Duration d) {
  if (const std::optional<std::uint64_t> millis = d.as_millis()) return std::to_string(*millis);
  // Seconds times a thousand plus the milliseconds: the seconds' digits and three more.
  return fmt::format("{}{:03}", d.seconds, d.nanos / 1'000'000);
}

logging::Value whole_millis(Duration d) {
  if (const std::optional<std::uint64_t> millis = d.as_millis()) return logging::Value(*millis);
  return logging::Value(logging::Display{whole_millis_text(d)});
}

std::string optional_id_text(const std::optional<core::Id>& id) {
  return text_or_none(id, [](const core::Id& v) { return v.str(); });
}

// The label's presence decides and its value is ignored, so a task labelled "false" counts too.
bool is_container_task(const core::Task& task) {
  return task.service_annotations.labels.contains(std::string(kAutostartLabel));
}

// A missing label, or a value other than "false", gives Running.
core::DesiredState initial_desired_state(const core::Service& service) {
  const auto& labels = service.spec.annotations.labels;
  auto it = labels.find(std::string(kAutostartLabel));
  if (it != labels.end() && equals_false_ignoring_case(it->second)) {
    return core::DesiredState::Ready;
  }
  return core::DesiredState::Running;
}

// The id is generated first because it is part of the name, along with the node id if there is one
// and the slot otherwise. The spec is copied with its version, so the task keeps what it was built
// from when the service changes later.
core::Task build_task(const core::Service& service, std::uint64_t slot,
                      const std::optional<core::Id>& node, Timestamp now) {
  core::Task task;
  task.id = core::Id::generate();
  const std::string middle = node ? node->str() : std::to_string(slot);
  const std::string name = core::naming::task_name(service.spec.annotations.name, middle, task.id);
  task.meta = core::Meta::at(now);
  task.spec = service.spec.task;
  task.spec_version = service.spec_version;
  task.service_id = service.id;
  task.slot = slot;
  task.node_id = node;
  task.annotations = core::Annotations{name, {}};
  task.service_annotations = service.spec.annotations;
  task.status.timestamp = now;
  task.status.state = core::TaskState::New;
  task.status.message = "created";
  task.desired_state = initial_desired_state(service);
  // The service's actual endpoint takes precedence; the one in its spec is the fallback.
  if (service.endpoint) {
    task.endpoint = *service.endpoint;
  } else if (service.spec.endpoint) {
    task.endpoint = core::Endpoint{*service.spec.endpoint, {}};
  }
  return task;
}

// The timestamp is set after the edit, so an edit cannot override it.
core::StoreAction update_task(const core::Task& task, const std::function<void(core::Task&)>& edit,
                              Timestamp now) {
  core::Task copy = task;
  edit(copy);
  copy.meta.updated_at = now;
  return core::StoreAction::update(core::StoreObject{std::move(copy)});
}

// The edit owns its data and copies from it, so it can be applied more than once. It replaces the
// whole status, dropping whatever the old one held.
std::function<void(core::Task&)> allocation_done(std::vector<core::NetworkAttachment> networks,
                                                 std::optional<core::Endpoint> endpoint,
                                                 Timestamp now) {
  return [networks = std::move(networks), endpoint = std::move(endpoint), now](core::Task& task) {
    task.networks = networks;
    task.endpoint = endpoint;
    task.status = core::TaskStatus{};
    task.status.timestamp = now;
    task.status.state = core::TaskState::Pending;
    task.status.message = "pending task scheduling";
  };
}

void addresses_released(core::Task& task) {
  for (auto& attachment : task.networks) attachment.addresses.clear();
}

// Moves the desired state forward only. A task already at or past the target yields no action,
// which avoids a needless write.
std::optional<core::StoreAction> raise_desired_state(const core::Task& task,
                                                     core::DesiredState target, Timestamp now) {
  if (core::code(task.desired_state) >= core::code(target)) return std::nullopt;
  return update_task(
      task, [target](core::Task& t) { t.desired_state = target; }, now);
}

// A slot whose tasks are all being removed gets no entry, so no group is empty.
SlotGroups group_by_slot(const TaskList& tasks) {
  SlotGroups out;
  for (const auto& task : tasks) {
    if (task->desired_state == core::DesiredState::Remove) continue;
    out[task->slot].push_back(task);
  }
  return out;
}

NodeGroups group_by_node(const TaskList& tasks) {
  NodeGroups out;
  for (const auto& task : tasks) {
    if (task->desired_state == core::DesiredState::Remove || !task->node_id) continue;
    out[*task->node_id].push_back(task);
  }
  return out;
}

namespace {

// Takes the node of the first task that has one. A task that still runs but is meant to stop does
// not make its slot running.
SlotRank rank_of_slot(std::uint64_t slot, const TaskList& group) {
  SlotRank rank;
  rank.slot = slot;
  for (const auto& task : group) {
    if (!rank.node && task->node_id) rank.node = task->node_id;
    if (wants_to_run(task->desired_state) && task->status.state == core::TaskState::Running) {
      rank.running = true;
    }
  }
  return rank;
}

}  // namespace

// Keeps running slots first, then an even spread over nodes, then low slot numbers. With 2
// replicas and all running, slots 1 and 2 on one node and 3 on another rank 0, 1 and 0; the order
// is 1, 3, 2, so slot 2 goes.
std::set<std::uint64_t> slots_to_remove(const SlotGroups& groups,
                                        const std::set<std::uint64_t>& occupied,
                                        std::uint64_t replicas) {
  std::set<std::uint64_t> out;
  std::vector<SlotRank> ranks;
  std::map<std::optional<core::Id>, std::uint64_t> per_node;
  for (std::uint64_t slot : occupied) {
    if (slot == 0) {
      out.insert(0);  // replicated slots count from 1
      continue;
    }
    auto group = groups.find(slot);
    // An occupied slot without a group counts as not running and without a node, so it sorts
    // behind the running ones.
    SlotRank rank = group == groups.end() ? SlotRank{std::nullopt, slot, 0, false}
                                          : rank_of_slot(slot, group->second);
    // Counts the slots seen so far on the same node, in ascending slot order because `occupied` is
    // a set. Slots without a node share one count.
    rank.rank = per_node[rank.node]++;
    ranks.push_back(std::move(rank));
  }
  std::sort(ranks.begin(), ranks.end(), [](const SlotRank& a, const SlotRank& b) {
    if (a.running != b.running) return a.running;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.slot < b.slot;
  });
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    if (i >= replicas) out.insert(ranks[i].slot);
  }
  return out;
}

}  // namespace vorn::orchestrator
