// The leader's model of what one node must hold: its assigned tasks, the secrets and configs
// they reference, the network views of the networks they attach to plus the ingress network.
// Observations of store objects become a minimal set of pending changes, one per object, taken
// in shipping order; the tracker also gives the complete snapshot every stream starts with.
// One tracker per assignment stream, used by that stream's task alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/task.hpp"
#include "vorn-dispatcher/assignment.hpp"
#include "vorn-dispatcher/messages.hpp"

namespace vorn::dispatcher {

namespace detail {
struct DependencyTexts;
}

inline constexpr std::string_view kAssignmentTarget = "vorn_dispatcher::assignment";

// What the tracker reads of the store the first time a task needs an object.
class DependencyLookup {
 public:
  virtual ~DependencyLookup() = default;
  virtual std::optional<core::Config> config(const core::Id& id) const = 0;
  virtual std::optional<core::Secret> secret(const core::Id& id) const = 0;
  virtual std::optional<NetworkAssignment> network(const core::Id& id) const = 0;
  // The network as an immutable view that may be shared with other trackers; null when it is not
  // in the store. By default a copy of network(id) of its own.
  virtual std::shared_ptr<const NetworkAssignment> network_view(const core::Id& id) const;
};

// Two tasks equal in everything the agent acts on: status, meta, spec version and job iteration
// are not looked at.
bool stable_equal(const core::Task& a, const core::Task& b);

class AssignmentTracker {
 public:
  using IdSet = std::set<core::Id>;

  explicit AssignmentTracker(core::Id node_id) : node_id_(std::move(node_id)) {}

  bool observe_task(const core::Task& task, const DependencyLookup& lookup);
  bool forget_task(const core::Id& task_id);
  bool observe_secret(const core::Secret& secret);
  bool forget_secret(const core::Id& id);
  bool observe_config(const core::Config& config);
  bool forget_config(const core::Id& id);
  bool observe_network(const NetworkAssignment& network);
  // Holds the view itself, never a copy: a view that is the one held already is a no-op without
  // looking into it.
  bool observe_network(std::shared_ptr<const NetworkAssignment> network);
  bool forget_network(const core::Id& id);

  // Removals before updates; removals tasks, networks, configs, secrets; updates secrets,
  // configs, networks, tasks; then by id. Leaves nothing pending.
  std::vector<AssignmentChange> take_changes();
  // One update per shipped object: secrets, configs, networks, tasks. Discards what is pending.
  std::vector<AssignmentChange> snapshot();

  IdSet task_ids() const { return keys_of(tasks_); }
  IdSet secret_ids() const { return keys_of(secrets_); }
  IdSet config_ids() const { return keys_of(configs_); }
  IdSet network_ids() const { return keys_of(networks_); }
  IdSet referenced_network_ids() const;
  // Whether any tracked task uses the secret or config (shipped or still awaited).
  bool secret_is_used(const core::Id& id) const { return secret_users_.contains(id); }
  bool config_is_used(const core::Id& id) const { return config_users_.contains(id); }
  bool tracks_task(const core::Id& id) const { return tasks_.contains(id); }
  const core::Id& node_id() const { return node_id_; }

 private:
  using ChangeKey = std::pair<core::Id, AssignmentKind>;
  using Users = std::map<core::Id, IdSet>;

  template <class M>
  static IdSet keys_of(const M& map) {
    IdSet out;
    for (const auto& entry : map) out.insert(entry.first);
    return out;
  }
  void queue(AssignmentChange change);
  void acquire_dependencies(const core::Task& task, const DependencyLookup& lookup);
  void release_dependencies(const core::Id& task_id);
  template <class T, class Fetch>
  void acquire_one(const core::Id& id, const core::Id& task_id, Users& users,
                   std::map<core::Id, T>& shipped, Fetch fetch,
                   const detail::DependencyTexts& texts);
  template <class T>
  void withdraw_released(const core::Id& task_id, Users& users, std::map<core::Id, T>& shipped,
                         AssignmentKind kind, const detail::DependencyTexts& texts,
                         logging::Level level);
  template <class T>
  bool forget_shipped(const core::Id& id, std::map<core::Id, T>& shipped, const Users* users,
                      AssignmentKind kind, const detail::DependencyTexts& texts);

  core::Id node_id_;
  std::optional<core::Id> ingress_network_;
  std::map<core::Id, core::Task> tasks_;
  std::map<core::Id, core::Secret> secrets_;
  std::map<core::Id, core::Config> configs_;
  // Shared with the other trackers holding the same view of the network.
  std::map<core::Id, std::shared_ptr<const NetworkAssignment>> networks_;
  Users secret_users_;
  Users config_users_;
  Users network_users_;
  std::map<ChangeKey, AssignmentChange> pending_;
};

}  // namespace vorn::dispatcher
