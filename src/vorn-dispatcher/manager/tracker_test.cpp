/*
 * Drives one tracker through observations of tasks, secrets, configs and networks and checks the
 * changes it leaves pending, compared as short strings such as "update Task a". The fixture's
 * lookup plays the store: observe_task reads it for a task's dependencies, while later edits reach
 * the tracker through its observe and forget calls. Several cases observe a task and then call
 * take_changes to empty the pending set, so that the next comparison shows just the step under
 * test. The order inside an expected vector matters, because it is the shipping order.
 */
#include "vorn-dispatcher/manager/tracker.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-core/testing/fixtures.hpp"
#include "vorn-dispatcher/testing/network_fixtures.hpp"

namespace vorn::dispatcher {
namespace {

using core::testing::id_of;

// network_view is not overridden, so the base's default gives each lookup a view object of its
// own; two trackers hold the same one only when a test hands both the same pointer.
class MapLookup final : public DependencyLookup {
 public:
  // Public and keyed by id, so that a case can add or drop store objects before the tracker looks
  // them up.
  std::map<core::Id, core::Secret> secrets;
  std::map<core::Id, core::Config> configs;
  std::map<core::Id, NetworkAssignment> networks;

  std::optional<core::Config> config(const core::Id& id) const override {
    return find(configs, id);
  }
  std::optional<core::Secret> secret(const core::Id& id) const override {
    return find(secrets, id);
  }
  std::optional<NetworkAssignment> network(const core::Id& id) const override {
    return find(networks, id);
  }

 private:
  // Returns a copy, so changing the map later does not alter what the tracker already holds. An
  // unknown id gives nullopt, which the tracker takes as "not in the store".
  template <class M>
  static std::optional<typename M::mapped_type> find(const M& map, const core::Id& id) {
    const auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
};

// "remove Task <t>", "update Secret <s>", ... with ids shortened to their letter.
std::vector<std::string> described(const std::vector<AssignmentChange>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes) {
    // Two objects of one kind whose ids begin with the same character would render alike, so a
    // case needs different letters for them.
    out.push_back(fmt::format("{} {} {}",
                              change.action == ChangeAction::Remove ? "remove" : "update",
                              debug_name(change.kind), change.id.str()[0]));
  }
  return out;
}

class TrackerTest : public ::testing::Test {
 protected:
  // Fills the lookup with just the three objects that task_of refers to, so a task built there
  // finds all its dependencies unless the case removes one.
  TrackerTest() {
    lookup.secrets.emplace(id_of('s'), secret_of('s'));
    lookup.configs.emplace(id_of('c'), config_of('c'));
    NetworkAssignment network = testing::assignment_with({testing::endpoint_of('a', 'n', 5)});
    // The id inside the view has to agree with the map key, because a network change takes its id
    // from the view.
    network.network.id = id_of('k');
    lookup.networks.emplace(id_of('k'), network);
  }
  static core::Secret secret_of(char id) {
    core::Secret secret = core::testing::sample_secret();
    secret.id = id_of(id);
    return secret;
  }
  static core::Config config_of(char id) {
    core::Config config = core::testing::sample_config();
    config.id = id_of(id);
    return config;
  }
  // A task of node n using secret s, config c and network k.
  static core::Task task_of(char id, core::TaskState state = core::TaskState::Assigned) {
    // Tasks built with different letters share s, c and k, which gives those objects several
    // users; a case that wants an unshared dependency clears or replaces these lists.
    core::Task task = core::testing::sample_task();
    task.id = id_of(id);
    // Has to be the tracker's own node, since a task of another node is not tracked.
    task.node_id = id_of('n');
    task.status.state = state;
    task.spec.container.secrets = {core::SecretReference{id_of('s'), "s", {}}};
    task.spec.container.configs = {core::ConfigReference{id_of('c'), "c", {}}};
    task.networks = {core::NetworkAttachment{id_of('k'), {}, {}}};
    return task;
  }

  MapLookup lookup;
  AssignmentTracker tracker{id_of('n')};
};

TEST_F(TrackerTest, AFirstTaskShipsItsDependenciesBeforeItself) {
  EXPECT_TRUE(tracker.observe_task(task_of('a'), lookup));
  EXPECT_EQ(described(tracker.take_changes()),
            (std::vector<std::string>{"update Secret s", "update Config c", "update Network k",
                                      "update Task a"}));
  // Taking the changes empties the pending set, so a second call has nothing to give.
  EXPECT_TRUE(tracker.take_changes().empty());
}

TEST_F(TrackerTest, StatusOnlyChangesShipNothingAndDesiredStateChangesShipOne) {
  tracker.observe_task(task_of('a'), lookup);
  tracker.take_changes();
  core::Task status_only = task_of('a', core::TaskState::Running);
  // State and version now both differ from the task held, but stable_equal looks at neither.
  status_only.meta.version.value += 7;
  EXPECT_FALSE(tracker.observe_task(status_only, lookup));
  EXPECT_TRUE(tracker.take_changes().empty());
  // Built from status_only, so the desired state is the one new difference; the dependencies are
  // already on the node and are not sent again.
  core::Task raised = status_only;
  raised.desired_state = core::DesiredState::Shutdown;
  EXPECT_TRUE(tracker.observe_task(raised, lookup));
  EXPECT_EQ(described(tracker.take_changes()), std::vector<std::string>{"update Task a"});
}

TEST_F(TrackerTest, CompletionWithdrawsOnlyUnsharedDependencies) {
  // Task b keeps just the secret, so s has two users while c and k have only task a.
  core::Task other = task_of('b');
  other.spec.container.configs.clear();
  other.networks.clear();
  tracker.observe_task(task_of('a'), lookup);
  tracker.observe_task(other, lookup);
  tracker.take_changes();
  // A false return does not mean that nothing is pending: completion releases the task's
  // dependencies, and the removals of k and c are queued although the task itself ships no update.
  EXPECT_FALSE(tracker.observe_task(task_of('a', core::TaskState::Complete), lookup))
      << "no task update for a status change";
  EXPECT_EQ(described(tracker.take_changes()),
            (std::vector<std::string>{"remove Network k", "remove Config c"}));
  // Task b was the last user of s, so the secret goes with it, after the task that used it.
  EXPECT_TRUE(tracker.forget_task(id_of('b')));
  EXPECT_EQ(described(tracker.take_changes()),
            (std::vector<std::string>{"remove Task b", "remove Secret s"}));
}

TEST_F(TrackerTest, AMissingSecretIsShippedOnceItExists) {
  // Emptied before the task is first observed, since that is when the tracker reads the store.
  lookup.secrets.clear();
  logging::ScopedCapture capture;
  tracker.observe_task(task_of('a'), lookup);
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message = "task references a secret that is not in the store; the "
                                      "task will not start until it appears"}),
            1U);
  // The task ships without its secret; the missing object holds back neither the task nor the
  // other dependencies.
  EXPECT_EQ(described(tracker.take_changes()),
            (std::vector<std::string>{"update Config c", "update Network k", "update Task a"}));
  // The use is recorded although nothing was shipped, which is how the later observe_secret knows
  // that this node needs the secret.
  EXPECT_TRUE(tracker.secret_is_used(id_of('s')));
  EXPECT_TRUE(tracker.observe_secret(secret_of('s')));
  EXPECT_FALSE(tracker.observe_secret(secret_of('s'))) << "shipped once";
  EXPECT_EQ(described(tracker.take_changes()), std::vector<std::string>{"update Secret s"});
}

TEST_F(TrackerTest, DeleteAndRecreateCoalesceToOneUpdate) {
  tracker.observe_task(task_of('a'), lookup);
  tracker.take_changes();
  // Queues a removal of s. The update that follows has the same id and kind, the key of the
  // pending map, so it replaces the removal and the node never sees the secret go.
  EXPECT_TRUE(tracker.forget_secret(id_of('s')));
  core::Secret recreated = secret_of('s');
  recreated.meta.version.value = 99;
  EXPECT_TRUE(tracker.observe_secret(recreated));
  EXPECT_EQ(described(tracker.take_changes()), std::vector<std::string>{"update Secret s"});
}

TEST_F(TrackerTest, TakeOrderAndSnapshot) {
  tracker.observe_task(task_of('a'), lookup);
  // A copy of k under another id, which gives task b a network that no other task uses.
  NetworkAssignment other_network = lookup.networks.at(id_of('k'));
  other_network.network.id = id_of('m');
  core::Task leaving = task_of('b');
  leaving.spec.container.secrets.clear();
  leaving.spec.container.configs.clear();
  leaving.networks = {core::NetworkAttachment{id_of('m'), {}, {}}};
  lookup.networks.emplace(id_of('m'), other_network);
  tracker.observe_task(leaving, lookup);
  tracker.take_changes();
  // The edits arrive as task a, task b, secret s, but are taken as removals first and then
  // updates, with the secret ahead of the task.
  core::Task changed = task_of('a');
  changed.desired_state = core::DesiredState::Shutdown;
  tracker.observe_task(changed, lookup);
  tracker.forget_task(id_of('b'));
  core::Secret edited = secret_of('s');
  edited.meta.version.value += 1;
  tracker.observe_secret(edited);
  EXPECT_EQ(described(tracker.take_changes()),
            (std::vector<std::string>{"remove Task b", "remove Network m", "update Secret s",
                                      "update Task a"}));
  // Still pending when the snapshot is taken: it appears there as an update and is then discarded
  // from the pending set, so it is not shipped twice. Task b and network m are gone and do not
  // appear.
  tracker.observe_task(task_of('c'), lookup);
  EXPECT_EQ(described(tracker.snapshot()),
            (std::vector<std::string>{"update Secret s", "update Config c", "update Network k",
                                      "update Task a", "update Task c"}));
  EXPECT_TRUE(tracker.take_changes().empty());
}

TEST_F(TrackerTest, AnotherNodesTaskAndTheIngressNetwork) {
  core::Task foreign = task_of('a');
  foreign.node_id = id_of('o');
  EXPECT_FALSE(tracker.observe_task(foreign, lookup));
  EXPECT_TRUE(tracker.take_changes().empty());

  NetworkAssignment ingress{core::Network::default_ingress(), {}, {}};
  // No task attaches to this network, yet it is accepted and counted as referenced.
  EXPECT_TRUE(tracker.observe_network(ingress));
  EXPECT_TRUE(tracker.referenced_network_ids().contains(ingress.network.id));
  EXPECT_FALSE(tracker.observe_network(ingress));
  EXPECT_EQ(tracker.take_changes().size(), 1U);
}

// A network view shared between trackers is held and shipped as that object: the same view again
// is nothing, an equal one at a later store position is nothing, a changed one ships once.
TEST_F(TrackerTest, ASharedNetworkViewIsHeldAndShippedWithoutACopy) {
  tracker.observe_task(task_of('a'), lookup);
  tracker.take_changes();
  AssignmentTracker other(id_of('n'));
  other.observe_task(task_of('b'), lookup);
  other.take_changes();

  // Endpoint a gives way to endpoint e, so the contents differ from the views both trackers got
  // through the lookup and the first observation has something to ship.
  NetworkAssignment replaced = lookup.networks.at(id_of('k'));
  replaced.endpoints.erase(id_of('a'));
  replaced.endpoints.emplace(id_of('e'), testing::endpoint_of('e', 'n', 9));
  const auto view = std::make_shared<const NetworkAssignment>(replaced);
  for (AssignmentTracker* each : {&tracker, &other}) {
    EXPECT_TRUE(each->observe_network(view));
    const auto changes = each->take_changes();
    ASSERT_EQ(described(changes), std::vector<std::string>{"update Network k"});
    // Indexing is covered by the ASSERT above, which ends the test unless there is exactly one
    // change; an update carries its item, so the optional is set.
    const auto& shipped = std::get<std::shared_ptr<const NetworkAssignment>>(*changes[0].item);
    EXPECT_EQ(shipped, view) << "the shared view itself";
    EXPECT_TRUE(shipped->endpoints.contains(id_of('e')));

    EXPECT_FALSE(each->observe_network(view));
    // The line above is settled by the pointer alone; this one has a different pointer and must be
    // settled by comparing contents.
    EXPECT_FALSE(each->observe_network(std::make_shared<const NetworkAssignment>(replaced)))
        << "another object with the same contents";
    EXPECT_TRUE(each->take_changes().empty());
  }
  const auto snapshot = tracker.snapshot();
  const auto network = std::find_if(snapshot.begin(), snapshot.end(), [](const auto& change) {
    return change.kind == AssignmentKind::Network;
  });
  ASSERT_NE(network, snapshot.end());
  EXPECT_EQ(std::get<std::shared_ptr<const NetworkAssignment>>(*network->item)->endpoints,
            replaced.endpoints);
}

}  // namespace
}  // namespace vorn::dispatcher
