// What a store event marks for one node's assignment stream: a task of another node re-reads
// the networks this node shares with it, and nothing else.
#include <gtest/gtest.h>

#include "vorn-core/testing/fixtures.hpp"
#include "vorn-dispatcher/manager/assignment_stream.hpp"
#include "vorn-dispatcher/manager/tracker.hpp"
#include "vorn-dispatcher/testing/network_fixtures.hpp"

namespace vorn::dispatcher {
namespace {

using core::testing::id_of;

// Network k only; this node's tasks use nothing else.
class MarkDirtyLookup final : public DependencyLookup {
 public:
  std::optional<core::Config> config(const core::Id&) const override { return std::nullopt; }
  std::optional<core::Secret> secret(const core::Id&) const override { return std::nullopt; }
  std::optional<NetworkAssignment> network(const core::Id& id) const override {
    // An id other than k has no network, which keeps the tracker from learning about network m
    // through this lookup.
    if (id != id_of('k')) return std::nullopt;
    NetworkAssignment network = testing::assignment_with({});
    network.network.id = id;
    return network;
  }
};

// Secrets and configs are cleared because the lookup answers nullopt for both; the one attachment
// is then what ties the task to anything else.
core::Task mark_dirty_task(char id, char node, char network, core::TaskState state) {
  core::Task task = core::testing::sample_task();
  task.id = id_of(id);
  task.node_id = id_of(node);
  task.status.state = state;
  task.spec.container.secrets.clear();
  task.spec.container.configs.clear();
  task.networks = {core::NetworkAttachment{id_of(network), {}, {}}};
  return task;
}

// The event's second member stays empty, so the marks follow from the task, the node id and the
// tracker alone.
core::StoreEvent mark_dirty_update(const core::Task& task) {
  return core::StoreEvent{core::StoreEvent::Updated{core::StoreObject{task}, std::nullopt}};
}

// One tracker serves all the cases. It has observed task a on node n, so k is the network this
// node uses.
TEST(MarkDirty, APeersTaskMarksTheSharedNetworkButNeitherItselfNorOtherNetworks) {
  AssignmentTracker tracker(id_of('n'));
  const MarkDirtyLookup lookup;
  ASSERT_TRUE(
      tracker.observe_task(mark_dirty_task('a', 'n', 'k', core::TaskState::Running), lookup));
  (void)tracker.take_changes();

  struct Case {
    const char* what;
    core::Task task;
    std::set<core::Id> tasks;
    std::set<core::Id> networks;
  };
  // The last two cases differ in the network: a's own update marks both a and k, while d marks
  // only itself, since m is not yet among the networks the tracker has seen in use.
  const std::vector<Case> cases{
      {"a peer's task on the shared network starts running",
       mark_dirty_task('b', 'p', 'k', core::TaskState::Running),
       {},
       {id_of('k')}},
      {"a peer's task on a network this node does not use",
       mark_dirty_task('c', 'p', 'm', core::TaskState::Running),
       {},
       {}},
      {"this node's own task",
       mark_dirty_task('a', 'n', 'k', core::TaskState::Complete),
       {id_of('a')},
       {id_of('k')}},
      {"a task newly given to this node, on another network",
       mark_dirty_task('d', 'n', 'm', core::TaskState::Assigned),
       {id_of('d')},
       {}},
  };
  for (const auto& c : cases) {
    // A fresh Dirty for each case, so marks from one case cannot satisfy or spoil the next.
    Dirty dirty;
    const bool started = mark_dirty(mark_dirty_update(c.task), id_of('n'), tracker, dirty);
    EXPECT_EQ(dirty.tasks, c.tasks) << c.what;
    EXPECT_EQ(dirty.networks, c.networks) << c.what;
    // The return value must be true exactly when something was marked: false for the peer's task
    // on m, true for the other three.
    EXPECT_EQ(started, !c.tasks.empty() || !c.networks.empty()) << c.what;
  }
}

}  // namespace
}  // namespace vorn::dispatcher
