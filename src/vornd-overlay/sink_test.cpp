// The node's assignment sink over the overlay manager, and the manager's hooks as the node
// agent holds them.
#include <gtest/gtest.h>

#include "vorn-dispatcher/agent/node_sink.hpp"
#include "vornd-overlay/task_overlay.hpp"
#include "vornd-overlay/testing/stand_in_node.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace t = testing;

// The worker and the dependency store as far as the sink passes to them: calls recorded, tasks
// answered with `task_result`.
class SinkTestParts {
 public:
  dispatcher::Awaitable<dispatcher::WorkerResult<dispatcher::InitReport>> init_from_disk(
      dispatcher::TaskIdSet) {
    // Recorded as soon as the body runs, so the list keeps the order in which the sink made its
    // calls.
    calls.push_back("init");
    co_return dispatcher::InitReport{};
  }
  dispatcher::Awaitable<dispatcher::TaskIdSet> task_ids() {
    calls.push_back("task_ids");
    co_return dispatcher::TaskIdSet{};
  }
  dispatcher::Awaitable<dispatcher::WorkerResult<>> apply(core::Task task) {
    calls.push_back("apply_task " + task.id.str());
    // Returns a copy, so one setting answers both the apply and the remove of a round.
    co_return task_result;
  }
  dispatcher::Awaitable<dispatcher::WorkerResult<>> remove(core::Id id) {
    calls.push_back("remove_task " + id.str());
    co_return task_result;
  }
  void put_config(core::Config) { calls.push_back("put_config"); }
  void remove_config(const core::Id&) { calls.push_back("remove_config"); }
  void put_secret(core::Secret) { calls.push_back("put_secret"); }
  void remove_secret(const core::Id&) { calls.push_back("remove_secret"); }
  void reset_configs(std::vector<core::Config>) { calls.push_back("reset_configs"); }
  void reset_secrets(std::vector<core::Secret>) { calls.push_back("reset_secrets"); }

  std::vector<std::string> calls;
  // Holds success until a test assigns an error.
  dispatcher::WorkerResult<> task_result;
};

using NodeSink = dispatcher::PartsSink<SinkTestParts, OverlayManager, SinkTestParts>;

// The same recorder is handed over as both the first and the third part, so task calls and config
// or secret calls land in one list and their relative order can be compared.
struct Sink : t::StandInNode {
  void SetUp() override {
    // The base set-up goes first because the sink is built from the manager that the base fixture
    // provides.
    StandInNode::SetUp();
    sink.emplace(inner, manager, inner);
  }
  std::shared_ptr<SinkTestParts> inner = std::make_shared<SinkTestParts>();
  // Optional because it can only be built during set-up, and so that a test can drop it before the
  // fixture ends.
  std::optional<NodeSink> sink;
};

TEST_F(Sink, TaskOperationsPassThroughAndWakeTheFeedOnceWhateverTheOutcome) {
  for (const bool fails : {false, true}) {
    inner->task_result =
        fails ? dispatcher::WorkerResult<>(tl::unexpected(dispatcher::WorkerError("task db: boom")))
              : dispatcher::WorkerResult<>{};
    const auto applied = run(sink->apply_task(task('t', {})));
    EXPECT_EQ(applied.has_value(), !fails);
    if (fails) {
      EXPECT_EQ(applied.error().message(), "task db: boom");
    }
    // The first take finds the wake and the second finds nothing, so one operation leaves exactly
    // one. This also empties the feed, so the take after the removal can only see the removal's
    // own wake.
    EXPECT_TRUE(manager->dns().feed().try_take());
    EXPECT_FALSE(manager->dns().feed().try_take());
    EXPECT_EQ(run(sink->remove_task(t::id_of('t'))).has_value(), !fails);
    EXPECT_TRUE(manager->dns().feed().try_take());
  }
  // The last wake of the loop has been taken by now, so anything found in the feed at the end
  // would come from these three calls.
  sink->reset_secrets({});
  sink->put_config(core::Config{});
  (void)run(sink->init({}));
  // Two full rounds appear, which shows that a failing apply is still followed by a forwarded
  // remove.
  EXPECT_EQ(inner->calls,
            (std::vector<std::string>{
                "apply_task " + t::id_of('t').str(), "remove_task " + t::id_of('t').str(),
                "apply_task " + t::id_of('t').str(), "remove_task " + t::id_of('t').str(),
                "reset_secrets", "put_config", "init"}));
  EXPECT_FALSE(
      manager->dns().feed().try_take());  // configs and secrets are not the feed's business
}

TEST_F(Sink, NetworksGoToTheOverlayAndAFailureIsLoggedNotReturned) {
  dispatcher::NetworkAssignment blue;
  blue.network = network('a', "blue", 4096, 1);
  const auto applied = run(sink->apply_network(blue));  // before an identity: it cannot program
  EXPECT_TRUE(applied.has_value());
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message = "cannot program this node's segment of an overlay network; "
                                      "the periodic resync and the next task attach will retry",
                           .fields = {{"network_id", t::id_of('a').str()}}}),
            1U);
  // The failed programming still wakes the feed, and so does the removal that follows.
  EXPECT_TRUE(manager->dns().feed().try_take());
  EXPECT_TRUE(run(sink->remove_network(t::id_of('a'))).has_value());
  EXPECT_TRUE(manager->dns().feed().try_take());
  // Networks bypass the worker and the dependency store altogether.
  EXPECT_TRUE(inner->calls.empty());
}

TEST_F(Sink, TheSnapshotsNetworksReachTheStartUpSweepOnce) {
  // The identity has to come first. sweep_after_snapshot marks the sweep as done before it looks
  // for one, so without it the first call would use up the only sweep and return without logging.
  with_identity();
  run(sink->networks_synced({}));
  // Stops at the flag set by the first call, which keeps the count of completed sweeps at one. An
  // empty snapshot is enough to run that sweep.
  run(sink->networks_synced({}));
  EXPECT_EQ(capture.count({.level = Level::info, .message = "overlay startup sweep complete"}), 1U);
  EXPECT_TRUE(inner->calls.empty());
}

TEST_F(Sink, TheAgentsHooksReachTheManagerAndExpireWithIt) {
  // A weak pointer, so holding the hooks does not keep the manager alive.
  const std::weak_ptr<const agent::TaskOverlay> hooks = task_overlay_of(manager);
  {
    // The lock is confined to this block, as a strong reference still held at the end would keep
    // the hooks from expiring.
    const auto held = hooks.lock();
    ASSERT_TRUE(held);
    // No identity yet: the attach of a task on a known network says why, in the manager's words.
    record(network('a', "blue", 4096, 1));
    // The hooks report failure by throwing, unlike the sink, which returns a result.
    try {
      run(held->attach(task('t', {on('a', {"10.0.1.5/24"})}), "J"));
      FAIL() << "the attach succeeded";
    } catch (const OverlayError& e) {
      EXPECT_EQ(e.kind(), OverlayError::Kind::NoIdentity);
    }
    with_identity();
    // Puts the attachment straight into the records, so that detach has something to remove
    // without a real attach.
    run(t::seed_attached(*manager, t::id_of('a'), t::id_of('t'),
                         Attached{"J", {}, t::ip("10.0.1.5")}));
    // A text that is no id must be ignored without throwing, leaving the attachment of 't' in
    // place.
    run(held->detach("not an id"));
    EXPECT_TRUE(attached('a', 't'));
    run(held->detach(t::id_of('t').str()));
    EXPECT_FALSE(attached('a', 't'));
    EXPECT_TRUE(run(held->resolv_conf(task('t', {on('a', {"10.0.1.5/24"})}))));
  }
  // The sink was given the manager as well, so both references are dropped before the hooks are
  // expected to be gone.
  sink.reset();
  manager.reset();
  EXPECT_TRUE(hooks.expired());
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
