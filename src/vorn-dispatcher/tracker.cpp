#include "vorn-dispatcher/tracker.hpp"

#include <algorithm>

#include "vorn-base/assert.hpp"
#include "vorn-base/log.hpp"

namespace vorn::dispatcher {

namespace {

bool assigned_or_later(const core::Task& task) {
  return core::code(task.status.state) >= core::code(core::TaskState::Assigned);
}

bool past_running(const core::Task& task) {
  return core::code(task.status.state) > core::code(core::TaskState::Running);
}

// The position of a change in a taken batch.
int shipping_rank(const AssignmentChange& change) {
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
  return 4 + static_cast<int>(change.kind);  // Secret, Config, Network, Task
}

}  // namespace

bool stable_equal(const core::Task& a, const core::Task& b) {
  return a.id == b.id && a.desired_state == b.desired_state && a.node_id == b.node_id &&
         a.service_id == b.service_id && a.slot == b.slot && a.spec == b.spec &&
         a.networks == b.networks && a.endpoint == b.endpoint && a.annotations == b.annotations &&
         a.service_annotations == b.service_annotations;
}

void AssignmentTracker::queue(AssignmentChange change) {
  ChangeKey key{change.id, change.kind};
  pending_.insert_or_assign(std::move(key), std::move(change));
}

bool AssignmentTracker::observe_task(const core::Task& task, const DependencyLookup& lookup) {
  if (task.node_id != node_id_ || !assigned_or_later(task)) return forget_task(task.id);
  std::optional<core::Task> previous;
  if (auto it = tasks_.find(task.id); it != tasks_.end()) previous = std::move(it->second);
  tasks_.insert_or_assign(task.id, task);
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

void AssignmentTracker::acquire_dependencies(const core::Task& task,
                                             const DependencyLookup& lookup) {
  for (const auto& reference : task.spec.container.secrets) {
    const core::Id& id = reference.secret_id;
    if (!secret_users_[id].insert(task.id).second || secrets_.contains(id)) continue;
    auto secret = lookup.secret(id);
    if (!secret) {
      VORN_WARN(kAssignmentTarget)
          .field("secret_id", id.str())
          .field("task_id", task.id.str())
          .message(
              "task references a secret that is not in the store; the task will not start "
              "until it appears");
      continue;
    }
    VORN_DEBUG(kAssignmentTarget)
        .field("secret_id", id.str())
        .field("task_id", task.id.str())
        .field("node_id", node_id_.str())
        .message("shipping a secret with its first dependent task");
    secrets_.insert_or_assign(id, *secret);
    queue(AssignmentChange::update(std::move(*secret)));
  }
  for (const auto& reference : task.spec.container.configs) {
    const core::Id& id = reference.config_id;
    if (!config_users_[id].insert(task.id).second || configs_.contains(id)) continue;
    auto config = lookup.config(id);
    if (!config) {
      VORN_WARN(kAssignmentTarget)
          .field("config_id", id.str())
          .field("task_id", task.id.str())
          .message(
              "task references a config that is not in the store; the task will not start "
              "until it appears");
      continue;
    }
    VORN_DEBUG(kAssignmentTarget)
        .field("config_id", id.str())
        .field("task_id", task.id.str())
        .field("node_id", node_id_.str())
        .message("shipping a config with its first dependent task");
    configs_.insert_or_assign(id, *config);
    queue(AssignmentChange::update(std::move(*config)));
  }
  for (const auto& attachment : task.networks) {
    const core::Id& id = attachment.network_id;
    if (!network_users_[id].insert(task.id).second || networks_.contains(id)) continue;
    auto network = lookup.network(id);
    if (!network) {
      VORN_WARN(kAssignmentTarget)
          .field("network_id", id.str())
          .field("task_id", task.id.str())
          .message(
              "task attaches to a network that is not in the store; the task will not have "
              "connectivity on it until it appears");
      continue;
    }
    VORN_DEBUG(kAssignmentTarget)
        .field("network_id", id.str())
        .field("task_id", task.id.str())
        .field("node_id", node_id_.str())
        .field("endpoints", network->endpoints.size())
        .message("shipping a network with its first attached task");
    networks_.insert_or_assign(id, *network);
    queue(AssignmentChange::update(std::move(*network)));
  }
}

void AssignmentTracker::release_dependencies(const core::Id& task_id) {
  const auto released_from = [&task_id](Users& users) {
    std::vector<core::Id> emptied;
    for (auto it = users.begin(); it != users.end();) {
      if (it->second.erase(task_id) != 0 && it->second.empty()) {
        emptied.push_back(it->first);
        it = users.erase(it);
      } else {
        ++it;
      }
    }
    return emptied;
  };
  for (const core::Id& id : released_from(secret_users_)) {
    if (secrets_.erase(id) == 0) continue;
    VORN_DEBUG(kAssignmentTarget)
        .field("secret_id", id.str())
        .field("task_id", task_id.str())
        .field("node_id", node_id_.str())
        .message("withdrawing a secret from the node: its last dependent task released it");
    queue(AssignmentChange::remove(AssignmentKind::Secret, id));
  }
  for (const core::Id& id : released_from(config_users_)) {
    if (configs_.erase(id) == 0) continue;
    VORN_DEBUG(kAssignmentTarget)
        .field("config_id", id.str())
        .field("task_id", task_id.str())
        .field("node_id", node_id_.str())
        .message("withdrawing a config from the node: its last dependent task released it");
    queue(AssignmentChange::remove(AssignmentKind::Config, id));
  }
  for (const core::Id& id : released_from(network_users_)) {
    // The ingress network stays without users: every node receives it.
    if (id == ingress_network_) continue;
    if (networks_.erase(id) == 0) continue;
    VORN_INFO(kAssignmentTarget)
        .field("network_id", id.str())
        .field("task_id", task_id.str())
        .field("node_id", node_id_.str())
        .message("withdrawing a network from the node: its last attached task released it");
    queue(AssignmentChange::remove(AssignmentKind::Network, id));
  }
}

bool AssignmentTracker::forget_task(const core::Id& task_id) {
  if (tasks_.erase(task_id) == 0) return false;
  release_dependencies(task_id);
  queue(AssignmentChange::remove(AssignmentKind::Task, task_id));
  return true;
}

bool AssignmentTracker::observe_secret(const core::Secret& secret) {
  if (!secret_users_.contains(secret.id)) return false;
  const auto it = secrets_.find(secret.id);
  const bool same = it != secrets_.end() && it->second == secret;
  secrets_.insert_or_assign(secret.id, secret);
  if (same) return false;
  queue(AssignmentChange::update(secret));
  return true;
}

bool AssignmentTracker::observe_config(const core::Config& config) {
  if (!config_users_.contains(config.id)) return false;
  const auto it = configs_.find(config.id);
  const bool same = it != configs_.end() && it->second == config;
  configs_.insert_or_assign(config.id, config);
  if (same) return false;
  queue(AssignmentChange::update(config));
  return true;
}

bool AssignmentTracker::observe_network(const NetworkAssignment& network) {
  const core::Id& id = network.network.id;
  if (network.network.spec.ingress) ingress_network_ = id;
  if (!network_users_.contains(id) && !network.network.spec.ingress) return false;
  std::optional<NetworkAssignment> previous;
  if (auto it = networks_.find(id); it != networks_.end()) previous = std::move(it->second);
  networks_.insert_or_assign(id, network);
  if (previous && *previous == network) return false;
  if (previous) {
    const EndpointChanges changes = network.endpoint_changes(*previous);
    VORN_DEBUG(kAssignmentTarget)
        .field("network_id", id.str())
        .field("node_id", node_id_.str())
        .field("endpoints", network.endpoints.size())
        .field("added", changes.added.size())
        .field("removed", changes.removed.size())
        .field("moved", changes.moved.size())
        .message("shipping an updated endpoint table");
  }
  queue(AssignmentChange::update(network));
  return true;
}

namespace {

std::size_t users_of(const std::map<core::Id, std::set<core::Id>>& users, const core::Id& id) {
  const auto it = users.find(id);
  return it == users.end() ? 0 : it->second.size();
}

}  // namespace

bool AssignmentTracker::forget_secret(const core::Id& id) {
  if (secrets_.erase(id) == 0) return false;
  VORN_WARN(kAssignmentTarget)
      .field("secret_id", id.str())
      .field("node_id", node_id_.str())
      .field("users", users_of(secret_users_, id))
      .message(
          "a secret still referenced by assigned tasks was deleted from the store; "
          "withdrawing it");
  queue(AssignmentChange::remove(AssignmentKind::Secret, id));
  return true;
}

bool AssignmentTracker::forget_config(const core::Id& id) {
  if (configs_.erase(id) == 0) return false;
  VORN_WARN(kAssignmentTarget)
      .field("config_id", id.str())
      .field("node_id", node_id_.str())
      .message(
          "a config still referenced by assigned tasks was deleted from the store; "
          "withdrawing it");
  queue(AssignmentChange::remove(AssignmentKind::Config, id));
  return true;
}

bool AssignmentTracker::forget_network(const core::Id& id) {
  if (networks_.erase(id) == 0) return false;
  VORN_WARN(kAssignmentTarget)
      .field("network_id", id.str())
      .field("node_id", node_id_.str())
      .field("users", users_of(network_users_, id))
      .message(
          "a network still used by assigned tasks was deleted from the store; "
          "withdrawing it");
  queue(AssignmentChange::remove(AssignmentKind::Network, id));
  return true;
}

AssignmentTracker::IdSet AssignmentTracker::referenced_network_ids() const {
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
                     const int ra = shipping_rank(a), rb = shipping_rank(b);
                     return ra != rb ? ra < rb : a.id < b.id;
                   });
  return out;
}

std::vector<AssignmentChange> AssignmentTracker::snapshot() {
  pending_.clear();
  std::vector<AssignmentChange> out;
  out.reserve(secrets_.size() + configs_.size() + networks_.size() + tasks_.size());
  for (const auto& [id, secret] : secrets_) out.push_back(AssignmentChange::update(secret));
  for (const auto& [id, config] : configs_) out.push_back(AssignmentChange::update(config));
  for (const auto& [id, network] : networks_) out.push_back(AssignmentChange::update(network));
  for (const auto& [id, task] : tasks_) {
    VORN_ASSERT(task.node_id == node_id_ && assigned_or_later(task),
                "tracker for node {} holds task {} that is not assigned to it", node_id_.str(),
                id.str());
    out.push_back(AssignmentChange::update(task));
  }
  return out;
}

}  // namespace vorn::dispatcher
