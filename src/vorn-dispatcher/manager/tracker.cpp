/*
 * Tracks what a single node should hold: its tasks, plus the secrets, configs and networks those
 * tasks use. Observed store changes update this state and queue at most one pending change per
 * object, which take_changes drains in an order the agent can apply; snapshot instead returns the
 * whole state and drops the queue. Each dependency has a set of using tasks, so it is shipped with
 * the first user and withdrawn with the last. The methods take no lock, so calls on one tracker
 * must not overlap.
 */
#include "vorn-dispatcher/manager/tracker.hpp"

#include <algorithm>

#include "vorn-base/assert.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::dispatcher {

namespace {

// Compares numeric state codes, so it relies on the states being numbered in the order of a task's
// life.
bool assigned_or_later(const core::Task& task) {
  return core::code(task.status.state) >= core::code(core::TaskState::Assigned);
}

// Running itself does not count, so a running task keeps its dependencies and loses them only once
// it moves on.
bool past_running(const core::Task& task) {
  return core::code(task.status.state) > core::code(core::TaskState::Running);
}

// The position of a change in a taken batch.
int shipping_rank(const AssignmentChange& change) {
  // Removals rank before all updates and run from the user to the used: a task goes first, and
  // only then the networks, configs and secrets it may have needed.
  if (change.action == ChangeAction::Remove) {
    switch (change.kind) {
      case AssignmentKind::Task:
        return 0;
      case AssignmentKind::Network:
        return 1;
      case AssignmentKind::Config:
        return 2;
      case AssignmentKind::Secret:
        return 3;
    }
  }
  // Updates run the other way, using the enum's numeric order: a secret gets 4 and a task 7, so a
  // task arrives after everything it refers to. Reordering the enum values would break this.
  return 4 + static_cast<int>(change.kind);  // Secret, Config, Network, Task
}

}  // namespace

std::shared_ptr<const NetworkAssignment> DependencyLookup::network_view(const core::Id& id) const {
  // The explicit this-> is needed because the local variable has the same name as the method and
  // would hide it in its own initializer.
  auto network = this->network(id);
  if (!network) return nullptr;
  return std::make_shared<const NetworkAssignment>(std::move(*network));
}

// Compares only what the agent acts on. The status is left out on purpose, since the agent's own
// reports change it and would otherwise come back to it as updates. A new task field that the
// agent must react to has to be added here, or its changes are suppressed.
bool stable_equal(const core::Task& a, const core::Task& b) {
  return a.id == b.id && a.desired_state == b.desired_state && a.node_id == b.node_id &&
         a.service_id == b.service_id && a.slot == b.slot && a.spec == b.spec &&
         a.networks == b.networks && a.endpoint == b.endpoint && a.annotations == b.annotations &&
         a.service_annotations == b.service_annotations;
}

void AssignmentTracker::queue(AssignmentChange change) {
  // The key copies the id before the change is moved from. A later change to the same object
  // replaces the earlier one: an update followed by a removal before the next take leaves just the
  // removal.
  ChangeKey key{change.id, change.kind};
  pending_.insert_or_assign(std::move(key), std::move(change));
}

// Answers whether a change of the task itself was queued.
bool AssignmentTracker::observe_task(const core::Task& task, const DependencyLookup& lookup) {
  // A task moved to another node or not yet assigned is treated as gone. For a task that was never
  // held this does nothing and answers false.
  if (task.node_id != node_id_ || !assigned_or_later(task)) return forget_task(task.id);
  std::optional<core::Task> previous;
  // The old value is moved out before the next statement overwrites it, as the comparison further
  // down still needs it.
  if (auto it = tasks_.find(task.id); it != tasks_.end()) previous = std::move(it->second);
  tasks_.insert_or_assign(task.id, task);
  // A task past Running stays tracked, and so remains in snapshots, but no longer holds its
  // dependencies. Repeating this for the same task has no effect, because it is no longer in any
  // users set.
  if (past_running(task)) {
    release_dependencies(task.id);
  } else {
    acquire_dependencies(task, lookup);
  }
  if (previous && stable_equal(*previous, task)) {
    VORN_TRACE(kAssignmentTarget)
        .field("task_id", task.id.str())
        .field("state", core::to_string(task.status.state))
        .message("task update carries nothing the agent acts on; suppressed");
    return false;
  }
  queue(AssignmentChange::update(task));
  return true;
}

// The log texts of one kind of dependency.
struct detail::DependencyTexts {
  std::string_view id_field;
  std::string_view missing;
  std::string_view shipping;
  std::string_view withdrawing;
  std::string_view deleted;
};

namespace {

using detail::DependencyTexts;

// The texts are assigned by position: field name, missing, shipping, withdrawing, deleted.
// Swapping two of them would compile and log the wrong event.
constexpr DependencyTexts kSecretTexts{
    "secret_id",
    "task references a secret that is not in the store; the task will not start until it "
    "appears",
    "shipping a secret with its first dependent task",
    "withdrawing a secret from the node: its last dependent task released it",
    "a secret still referenced by assigned tasks was deleted from the store; withdrawing it"};
constexpr DependencyTexts kConfigTexts{
    "config_id",
    "task references a config that is not in the store; the task will not start until it "
    "appears",
    "shipping a config with its first dependent task",
    "withdrawing a config from the node: its last dependent task released it",
    "a config still referenced by assigned tasks was deleted from the store; withdrawing it"};
constexpr DependencyTexts kNetworkTexts{
    "network_id",
    "task attaches to a network that is not in the store; the task will not have connectivity "
    "on it until it appears",
    "shipping a network with its first attached task",
    "withdrawing a network from the node: its last attached task released it",
    "a network still used by assigned tasks was deleted from the store; withdrawing it"};

// Takes the task out of every users set; answers the ids whose set it emptied, in id order.
std::vector<core::Id> release_from(std::map<core::Id, std::set<core::Id>>& users,
                                   const core::Id& task_id) {
  std::vector<core::Id> emptied;
  // Only sets that this very task emptied are reported, and they are erased at once, so an id in
  // the map always has at least one user after a release.
  for (auto it = users.begin(); it != users.end();) {
    if (it->second.erase(task_id) != 0 && it->second.empty()) {
      emptied.push_back(it->first);
      it = users.erase(it);
    } else {
      ++it;
    }
  }
  return emptied;
}

std::size_t users_of(const std::map<core::Id, std::set<core::Id>>& users, const core::Id& id) {
  // Uses find because indexing would create an empty users entry, and the observe methods take the
  // presence of an entry as a sign of use.
  const auto it = users.find(id);
  return it == users.end() ? 0 : it->second.size();
}

}  // namespace

template <class T, class Fetch>
void AssignmentTracker::acquire_one(const core::Id& id, const core::Id& task_id, Users& users,
                                    std::map<core::Id, T>& shipped, Fetch fetch,
                                    const detail::DependencyTexts& texts) {
  // The task is recorded as a user before the check for a shipped object. With two tasks on one
  // secret, the first ships it and the second is merely added; releasing the first leaves one
  // user, and only releasing the second withdraws the secret.
  if (!users[id].insert(task_id).second || shipped.contains(id)) return;
  std::optional<T> object = fetch(id);
  if (!object) {
    // The task stays a user, so that the object is shipped as soon as it exists.
    VORN_WARN(kAssignmentTarget)
        .field(std::string(texts.id_field), id.str())
        .field("task_id", task_id.str())
        .message("{}", texts.missing);
    return;
  }
  // Only the network type is a pointer with an endpoint table, so this branch must be discarded at
  // compile time for secrets and configs.
  if constexpr (std::is_same_v<T, std::shared_ptr<const NetworkAssignment>>) {
    VORN_DEBUG(kAssignmentTarget)
        .field(std::string(texts.id_field), id.str())
        .field("task_id", task_id.str())
        .field("node_id", node_id_.str())
        .field("endpoints", (*object)->endpoints.size())
        .message("{}", texts.shipping);
  } else {
    VORN_DEBUG(kAssignmentTarget)
        .field(std::string(texts.id_field), id.str())
        .field("task_id", task_id.str())
        .field("node_id", node_id_.str())
        .message("{}", texts.shipping);
  }
  // The copy for the tracker has to be made before the object is moved into the change. For a
  // network only the pointer is copied, and both share one immutable view.
  shipped.insert_or_assign(id, *object);
  queue(AssignmentChange::update(std::move(*object)));
}

void AssignmentTracker::acquire_dependencies(const core::Task& task,
                                             const DependencyLookup& lookup) {
  for (const auto& reference : task.spec.container.secrets) {
    acquire_one(
        reference.secret_id, task.id, secret_users_, secrets_,
        [&lookup](const core::Id& id) { return lookup.secret(id); }, kSecretTexts);
  }
  for (const auto& reference : task.spec.container.configs) {
    acquire_one(
        reference.config_id, task.id, config_users_, configs_,
        [&lookup](const core::Id& id) { return lookup.config(id); }, kConfigTexts);
  }
  for (const auto& attachment : task.networks) {
    acquire_one(
        attachment.network_id, task.id, network_users_, networks_,
        [&lookup](const core::Id& id) -> std::optional<std::shared_ptr<const NetworkAssignment>> {
          // A null view is turned into an empty optional, since acquire_one tests only the
          // optional and would otherwise dereference the null pointer.
          if (auto view = lookup.network_view(id)) return view;
          return std::nullopt;
        },
        kNetworkTexts);
  }
}

template <class T>
void AssignmentTracker::withdraw_released(const core::Id& task_id, Users& users,
                                          std::map<core::Id, T>& shipped, AssignmentKind kind,
                                          const detail::DependencyTexts& texts,
                                          logging::Level level) {
  for (const core::Id& id : release_from(users, task_id)) {
    // The ingress network stays without users: every node receives it.
    if (kind == AssignmentKind::Network && id == ingress_network_) continue;
    // An object that was missing from the store was never shipped, so there is nothing to withdraw
    // from the node.
    if (shipped.erase(id) == 0) continue;
    if (logging::enabled(level, kAssignmentTarget)) {
      logging::Event event(level, kAssignmentTarget);
      std::move(event)
          .field(std::string(texts.id_field), id.str())
          .field("task_id", task_id.str())
          .field("node_id", node_id_.str())
          .message("{}", texts.withdrawing);
    }
    queue(AssignmentChange::remove(kind, id));
  }
}

void AssignmentTracker::release_dependencies(const core::Id& task_id) {
  // The order of these three calls does not matter to the agent, as take_changes sorts the
  // removals.
  withdraw_released(task_id, secret_users_, secrets_, AssignmentKind::Secret, kSecretTexts,
                    logging::Level::debug);
  withdraw_released(task_id, config_users_, configs_, AssignmentKind::Config, kConfigTexts,
                    logging::Level::debug);
  withdraw_released(task_id, network_users_, networks_, AssignmentKind::Network, kNetworkTexts,
                    logging::Level::info);
}

bool AssignmentTracker::forget_task(const core::Id& task_id) {
  // The id is used after the entry is erased, so a caller must not pass a reference into the
  // tracker's own task entry.
  if (tasks_.erase(task_id) == 0) return false;
  release_dependencies(task_id);
  // Queued last but ranked first, so the agent drops the task before the dependencies released
  // with it.
  queue(AssignmentChange::remove(AssignmentKind::Task, task_id));
  return true;
}

bool AssignmentTracker::observe_secret(const core::Secret& secret) {
  // Having a user is what counts, not having been shipped. A secret that was missing when its task
  // arrived is therefore shipped here once it is created.
  if (!secret_users_.contains(secret.id)) return false;
  const auto it = secrets_.find(secret.id);
  // Must be computed before the assignment below, which overwrites the old value that it points
  // to.
  const bool same = it != secrets_.end() && it->second == secret;
  secrets_.insert_or_assign(secret.id, secret);
  if (same) return false;
  queue(AssignmentChange::update(secret));
  return true;
}

bool AssignmentTracker::observe_config(const core::Config& config) {
  // Follows the same rules as for secrets: unused configs are ignored, late ones are shipped, and
  // unchanged ones queue nothing.
  if (!config_users_.contains(config.id)) return false;
  const auto it = configs_.find(config.id);
  const bool same = it != configs_.end() && it->second == config;
  configs_.insert_or_assign(config.id, config);
  if (same) return false;
  queue(AssignmentChange::update(config));
  return true;
}

bool AssignmentTracker::observe_network(const NetworkAssignment& network) {
  return observe_network(std::make_shared<const NetworkAssignment>(network));
}

bool AssignmentTracker::observe_network(std::shared_ptr<const NetworkAssignment> network) {
  VORN_ASSERT(network != nullptr, "tracker for node {} observed a null network view",
              node_id_.str());
  const core::Id id = network->network.id;
  const bool ingress = network->network.spec.ingress;
  // Remembered before the check for users, because the ingress network goes to the node even when
  // no task is attached to it.
  if (ingress) ingress_network_ = id;
  if (!network_users_.contains(id) && !ingress) return false;
  std::shared_ptr<const NetworkAssignment> previous;
  if (auto it = networks_.find(id); it != networks_.end()) previous = std::move(it->second);
  networks_.insert_or_assign(id, network);
  // The same view is the same contents; another one is compared, which for a changed network
  // stops at its first difference.
  if (previous && (previous == network || *previous == *network)) return false;
  // The endpoint diff is only for the log: every stream of a changed network would walk it.
  if (previous && logging::enabled(logging::Level::debug, kAssignmentTarget)) {
    const EndpointChanges changes = network->endpoint_changes(*previous);
    VORN_DEBUG(kAssignmentTarget)
        .field("network_id", id.str())
        .field("node_id", node_id_.str())
        .field("endpoints", network->endpoints.size())
        .field("added", changes.added.size())
        .field("removed", changes.removed.size())
        .field("moved", changes.moved.size())
        .message("shipping an updated endpoint table");
  }
  // The tracker's map already holds its own pointer to this view, so moving the argument into the
  // change is enough.
  queue(AssignmentChange::update(std::move(network)));
  return true;
}

template <class T>
bool AssignmentTracker::forget_shipped(const core::Id& id, std::map<core::Id, T>& shipped,
                                       const Users* users, AssignmentKind kind,
                                       const detail::DependencyTexts& texts) {
  // Erasing nothing means the node never received the object, so no removal is queued.
  if (shipped.erase(id) == 0) return false;
  if (users != nullptr) {
    VORN_WARN(kAssignmentTarget)
        .field(std::string(texts.id_field), id.str())
        .field("node_id", node_id_.str())
        .field("users", users_of(*users, id))
        .message("{}", texts.deleted);
  } else {
    VORN_WARN(kAssignmentTarget)
        .field(std::string(texts.id_field), id.str())
        .field("node_id", node_id_.str())
        .message("{}", texts.deleted);
  }
  // The users entry stays: the object is shipped again if it is created again.
  queue(AssignmentChange::remove(kind, id));
  return true;
}

bool AssignmentTracker::forget_secret(const core::Id& id) {
  return forget_shipped(id, secrets_, &secret_users_, AssignmentKind::Secret, kSecretTexts);
}

bool AssignmentTracker::forget_config(const core::Id& id) {
  // Configs pass no users map, so their warning leaves out the number of users. The entries in
  // config_users_ stay all the same, and a config created again is shipped again.
  return forget_shipped(id, configs_, nullptr, AssignmentKind::Config, kConfigTexts);
}

bool AssignmentTracker::forget_network(const core::Id& id) {
  return forget_shipped(id, networks_, &network_users_, AssignmentKind::Network, kNetworkTexts);
}

AssignmentTracker::IdSet AssignmentTracker::referenced_network_ids() const {
  // Built from the users, not from the shipped networks, so it also names networks that tasks wait
  // for but the store does not have yet.
  IdSet out = keys_of(network_users_);
  if (ingress_network_) out.insert(*ingress_network_);
  return out;
}

std::vector<AssignmentChange> AssignmentTracker::take_changes() {
  std::vector<AssignmentChange> out;
  out.reserve(pending_.size());
  for (auto& entry : pending_) out.push_back(std::move(entry.second));
  pending_.clear();
  std::stable_sort(out.begin(), out.end(),
                   [](const AssignmentChange& a, const AssignmentChange& b) {
                     // The queue holds one change per id and kind, so equal ranks always come with
                     // different ids and the order is fully determined. For example, a task
                     // removal (0) precedes a new secret (4), which precedes the task using it
                     // (7).
                     const int ra = shipping_rank(a), rb = shipping_rank(b);
                     return ra != rb ? ra < rb : a.id < b.id;
                   });
  return out;
}

std::vector<AssignmentChange> AssignmentTracker::snapshot() {
  // The full state already contains every pending update, and keeping the queue would send them
  // twice. Pending removals are dropped as well, so the receiver has to take the result as its
  // complete set.
  pending_.clear();
  std::vector<AssignmentChange> out;
  out.reserve(secrets_.size() + configs_.size() + networks_.size() + tasks_.size());
  // The four loops follow the order of updates in take_changes, with tasks last, and the maps
  // supply id order within each kind.
  for (const auto& [id, secret] : secrets_) out.push_back(AssignmentChange::update(secret));
  for (const auto& [id, config] : configs_) out.push_back(AssignmentChange::update(config));
  for (const auto& [id, network] : networks_) out.push_back(AssignmentChange::update(network));
  for (const auto& [id, task] : tasks_) {
    // observe_task keeps this true by forgetting a task as soon as it is seen on another node or
    // in a state before Assigned.
    VORN_ASSERT(task.node_id == node_id_ && assigned_or_later(task),
                "tracker for node {} holds task {} that is not assigned to it", node_id_.str(),
                id.str());
    out.push_back(AssignmentChange::update(task));
  }
  return out;
}

}  // namespace vorn::dispatcher
