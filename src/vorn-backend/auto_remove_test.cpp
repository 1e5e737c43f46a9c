// Auto-removal of ended containers: which tasks it takes, a container's whole life with it on a
// single-node manager, containers that ended before a leader watched, and a refused removal.
#include "vorn-backend/auto_remove.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn-backend/containers.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-cluster/testing/memory_store.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using S = core::TaskState;
using D = core::DesiredState;

// The value is a parameter so that a test can build a service which carries the label and still
// must be left alone, as with "false".
core::Service autoremove_service(std::string name, std::string value = "true") {
  core::Service service = container_service_named(std::move(name));
  service.spec.annotations.labels.emplace(std::string(containers::kAutoRemoveLabel),
                                          std::move(value));
  return service;
}

// The defaults describe a container that exited by itself: its state is Complete while the service
// still wants it Running. Despite the name, callers also pass live states such as Running and
// Starting to get the cases that must not be taken.
core::Task ended_task(const core::Service& service, S state = S::Complete, D desired = D::Running) {
  core::Task task = task_of(service, 1, state);
  task.desired_state = desired;
  return task;
}

// True once `done` holds, within 60 s.
bool eventually_true(const std::function<bool()>& done) {
  // The condition is checked before each 100 ms sleep, so a wait ends soon after it holds; 600
  // rounds make up the 60 s.
  for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(100ms);
  // This evaluates the condition once more, even when the loop has just seen it hold, so `done`
  // must be repeatable and describe something that stays true once reached.
  return done();
}

// Calls auto_removal directly, with no component running. Only the services are put in the store;
// each task is passed in as an argument.
TEST(AutoRemoval, TakesOnlyEndedContainersOfLabelledServices) {
  SingleManager m;
  const core::Service on = autoremove_service("on");
  const core::Service off = autoremove_service("off", "false");
  const core::Service plain = service_named("plain");
  m.propose({core::StoreAction::create(core::StoreObject{on}),
             core::StoreAction::create(core::StoreObject{off}),
             core::StoreAction::create(core::StoreObject{plain})});
  // Equal to the "exited" case except for the missing service id, so that alone decides the
  // outcome.
  core::Task orphan = ended_task(on);
  orphan.service_id.reset();
  struct Case {
    std::string what;
    core::Task task;
    bool removed;
  };
  // The four removed rows pair different ended states with the desired states Running, Ready and
  // Shutdown: of the desired states tried here, only Remove holds a removal back.
  const Case cases[] = {
      {"exited", ended_task(on), true},
      {"failed", ended_task(on, S::Failed), true},
      {"rejected before it ran", ended_task(on, S::Rejected, D::Ready), true},
      {"stopped", ended_task(on, S::Shutdown, D::Shutdown), true},
      {"still running", ended_task(on, S::Running), false},
      {"starting", ended_task(on, S::Starting), false},
      {"already being removed", ended_task(on, S::Complete, D::Remove), false},
      {"label set to false", ended_task(off), false},
      {"no label", ended_task(plain), false},
      {"no service", orphan, false},
  };
  // Taken after the proposal, so that the lookup of a task's service finds the three services.
  const cluster::StoreView view = m.store().view();
  for (const auto& c : cases) {
    const auto actions = auto_removal(view, c.task);
    if (!c.removed) {
      EXPECT_TRUE(actions.empty()) << c.what;
      continue;
    }
    // An assertion rather than an expectation, because the lines below index both actions. Their
    // order is part of what is checked: the task is marked first, then its service is removed.
    ASSERT_EQ(actions.size(), 2U) << c.what;
    const auto& update = std::get<core::StoreAction::Update>(actions[0].value);
    EXPECT_EQ(std::get<core::Task>(update.object.value).desired_state, D::Remove) << c.what;
    // The second action removes the service, not the task. The task's record stays behind with
    // desired state Remove.
    const auto& remove = std::get<core::StoreAction::Remove>(actions[1].value);
    EXPECT_EQ(remove.kind, core::ObjectKind::Service) << c.what;
    EXPECT_EQ(remove.id, on.id) << c.what;
  }
}

// Runs the component on the manager's store until the end of the scope.
class RunningRemover {
 public:
  // The component is a temporary that is gone once this initializer ends, so the work that start
  // launches must not refer to it. `stop_` is declared before `handle_` because it is passed to
  // start here.
  explicit RunningRemover(SingleManager& m)
      : handle_(AutoRemoveComponent(m.rt().executor()).start(m.store(), stop_)), rt_(m.rt()) {}
  // Cancelling has to come before the join, which would otherwise wait for work that nothing told
  // to stop. Declare this object after the manager, so that it is destroyed while the store and
  // the runtime still exist.
  ~RunningRemover() {
    stop_.cancel();
    run_on(rt_, handle_.join());
  }

 private:
  CancellationToken stop_;
  JoinHandle<void> handle_;
  Runtime& rt_;
};

// Both containers exit with code 3 and differ only in name and auto-removal, so the flag accounts
// for one going and the other staying.
TEST(AutoRemoval, AnEndedContainerGoesAndTheWaitForItsRemovalAnswersItsCode) {
  SingleManager m;
  ClusterDoubles doubles(m, exiting_with(3));
  RunningRemover remover(m);
  api::CreateContainerOptions options;
  options.name = "gone";
  options.image = "busybox";
  options.cmd = {"true"};
  options.auto_remove = true;
  const auto created = run_on(m.rt(), m.backend().create_container(options));
  EXPECT_TRUE(created.warnings.empty());
  options.name = "kept";
  options.auto_remove = false;
  run_on(m.rt(), m.backend().create_container(options));

  // The client's order: the wait for the removal first, then the start.
  auto removed = asio::co_spawn(m.rt().executor(),
                                m.backend().wait_container("gone", api::WaitCondition::Removed),
                                asio::use_future);
  EXPECT_EQ(run_on(m.rt(), m.backend().start_container("gone")), api::StateChange::Changed);
  EXPECT_EQ(run_on(m.rt(), m.backend().start_container("kept")), api::StateChange::Changed);
  // The bound turns a removal that never comes into a failure here instead of a test that hangs in
  // get().
  ASSERT_EQ(removed.wait_for(60s), std::future_status::ready);
  const api::WaitResult result = removed.get();
  EXPECT_EQ(result.status_code, 3);
  EXPECT_FALSE(result.error);
  {
    const cluster::StoreView view = m.store().view();
    // The id that create_container answers is a task id, so the task is looked up by it and the
    // service by the container's name.
    EXPECT_FALSE(view.task(core::Id::checked(created.id)));
    EXPECT_FALSE(view.service_by_name("gone"));
  }
  // The container without auto-removal stays once it has ended.
  EXPECT_EQ(run_on(m.rt(), m.backend().wait_container("kept", api::WaitCondition::NotRunning))
                .status_code,
            3);
  const auto rows = run_on(m.rt(), m.backend().list_containers(true))->rows;
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].name, "kept");
}

// Both records are written before the component starts, so no later change announces the end. The
// component has to find the task in what the store already holds.
TEST(AutoRemoval, ContainersThatEndedWithoutALeaderGoWhenOneStarts) {
  SingleManager m;
  ClusterDoubles doubles(m, without_orchestrator());
  const core::Service service = autoremove_service("old");
  const core::Task task = ended_task(service);
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{task})});
  RunningRemover remover(m);
  // Each poll takes a new view, since one taken outside the lambda would go on showing the old
  // contents.
  EXPECT_TRUE(eventually_true([&] {
    const cluster::StoreView view = m.store().view();
    return !view.task(task.id) && !view.service(service.id);
  }));
}

// There is a store here but no manager or cluster doubles, so the task is expected to stay, marked
// Remove, while its service goes.
TEST(AutoRemoval, ARemovalTheStoreRefusesIsTriedAgain) {
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  cluster::testutil::MemoryStore memory;
  const core::Service service = autoremove_service("raced");
  const core::Task task = ended_task(service);
  // Written before the conflict is armed, so that the refusal hits the component's removal and not
  // this setup.
  memory.write({core::StoreAction::create(core::StoreObject{service}),
                core::StoreAction::create(core::StoreObject{task})});
  // Another writer changes the task just before the first removal applies.
  memory.consensus->conflict_next(1);
  CancellationToken stop;
  auto handle = AutoRemoveComponent(rt.executor()).start(memory.store, stop);
  // A refused removal waits kAutoRemoveRetry, 1 s, so the second attempt falls well inside the 60
  // s bound.
  EXPECT_TRUE(eventually_true([&] {
    const cluster::StoreView view = memory.store.view();
    const auto now = view.task(task.id);
    return now && now->desired_state == D::Remove && !view.service(service.id);
  }));
  EXPECT_GE(memory.consensus->writes(), 2U);
  // The component is stopped and joined before `memory` and `rt`, which it uses, go out of scope.
  stop.cancel();
  run_on(rt, handle.join());
}

}  // namespace
}  // namespace vorn::backend
