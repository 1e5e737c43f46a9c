// Container wait on both roads: what a task that ended, changed or vanished answers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include "vorn-backend/containers.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/async/cancel.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using api::BackendError;
using Kind = BackendError::Kind;
namespace asio = boost::asio;

core::Task with_state(core::Task task, core::TaskState state,
                      std::optional<std::int64_t> exit_code = std::nullopt,
                      std::optional<std::string> err = std::nullopt) {
  task.status.state = state;
  if (exit_code) task.status.container = core::ContainerStatus{std::nullopt, 1, exit_code};
  task.status.err = std::move(err);
  return task;
}

// The task as the store holds it now.
core::Task stored(SingleManager& m, const core::Id& id) {
  const cluster::StoreView view = m.store().view();
  return *view.task(id);
}

TEST(Wait, ATaskThatEndedAnswersAtOnce) {
  struct Case {
    core::TaskState state;
    std::optional<std::int64_t> exit_code;
    std::int64_t status;
  };
  const Case cases[] = {
      {core::TaskState::Complete, std::nullopt, 0},
      // Failed before its process ran: the code inspect shows.
      {core::TaskState::Failed, std::nullopt, 128},
      {core::TaskState::Rejected, std::nullopt, 128},
      {core::TaskState::Shutdown, std::nullopt, 255},
      {core::TaskState::Orphaned, std::nullopt, 255},
      {core::TaskState::Complete, 7, 7},
      {core::TaskState::Failed, 1, 1},
  };
  SingleManager m;
  int n = 0;
  for (const auto& c : cases) {
    const core::Service service = container_service_named(fmt::format("w{}", n++));
    const core::Task task =
        with_state(task_of(service, 1), c.state, c.exit_code, std::string("exit status"));
    m.propose({core::StoreAction::create(core::StoreObject{service}),
               core::StoreAction::create(core::StoreObject{task})});
    for (const auto condition : {api::WaitCondition::NotRunning, api::WaitCondition::NextExit}) {
      const auto result =
          run_on(m.rt(), m.backend().wait_container(service.spec.annotations.name, condition));
      EXPECT_EQ(result.status_code, c.status) << core::to_string(c.state);
      // With an exit code the code is the whole answer; without one the failure text explains
      // the 128 or 255.
      if (c.exit_code) {
        EXPECT_EQ(result.error, std::nullopt) << core::to_string(c.state);
      } else {
        EXPECT_EQ(result.error, "exit status") << core::to_string(c.state);
      }
    }
  }
}

// Starts a wait, lets it subscribe, applies `change` and answers the wait's result.
api::WaitResult wait_across(SingleManager& m, std::string reference, api::WaitCondition condition,
                            const std::function<void()>& change) {
  auto pending = asio::co_spawn(m.rt().executor(), m.backend().wait_container(reference, condition),
                                asio::use_future);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the wait ended early";
  change();
  if (pending.wait_for(60s) != std::future_status::ready) throw std::runtime_error("wait hangs");
  return pending.get();
}

TEST(Wait, ChangesWhileWaitingDecideTheAnswer) {
  SingleManager m;
  const core::Service service = container_service_named("w");
  const core::Task task = task_of(service, 1, core::TaskState::Running);
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{task})});

  // Remove (800) is not terminal: the wait goes on to the state that is.
  auto result = wait_across(m, "w", api::WaitCondition::NotRunning, [&] {
    m.propose({core::StoreAction::update(
        core::StoreObject{with_state(stored(m, task.id), core::TaskState::Remove)})});
    std::this_thread::sleep_for(200ms);
    m.propose({core::StoreAction::update(
        core::StoreObject{with_state(stored(m, task.id), core::TaskState::Complete, 4)})});
  });
  EXPECT_EQ(result.status_code, 4);

  // Removed: an exit first, then the task goes; the exit code answers.
  result = wait_across(m, "w", api::WaitCondition::Removed, [&] {
    m.propose({core::StoreAction::remove(core::ObjectKind::Task, task.id)});
  });
  EXPECT_EQ(result.status_code, 4);
  EXPECT_FALSE(result.error);

  // Vanished while it could still run: 255, never a success.
  const core::Task live = task_of(service, 2, core::TaskState::Running);
  m.propose({core::StoreAction::create(core::StoreObject{live})});
  result = wait_across(m, live.id.str(), api::WaitCondition::NotRunning, [&] {
    m.propose({core::StoreAction::remove(core::ObjectKind::Task, live.id)});
  });
  EXPECT_EQ(result.status_code, 255);
  EXPECT_EQ(result.error, std::string(containers::kRemovedBeforeWait));
}

// A container created and never started is not running: a wait for that answers at once, with
// 0 and no error; a wait for its next exit waits for the run it has not had yet.
TEST(Wait, ACreatedContainerIsNotRunningAndHasANextExitToWaitFor) {
  SingleManager m;
  const core::Service service = container_service_named("idle");
  core::Task task = task_of(service, 1, core::TaskState::Assigned);
  task.desired_state = core::DesiredState::Ready;
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{task})});
  const auto now =
      run_on(m.rt(), m.backend().wait_container("idle", api::WaitCondition::NotRunning));
  EXPECT_EQ(now.status_code, 0);
  EXPECT_EQ(now.error, std::nullopt);

  const auto next = wait_across(m, "idle", api::WaitCondition::NextExit, [&] {
    core::Task started = stored(m, task.id);
    started.desired_state = core::DesiredState::Running;
    m.propose({core::StoreAction::update(
        core::StoreObject{with_state(started, core::TaskState::Running)})});
    std::this_thread::sleep_for(200ms);
    m.propose({core::StoreAction::update(
        core::StoreObject{with_state(stored(m, task.id), core::TaskState::Complete, 3)})});
  });
  EXPECT_EQ(next.status_code, 3);
}

TEST(Wait, ManyChangesOfOtherObjectsCostLookupsNotTheAnswer) {
  SingleManager m;
  const core::Service service = container_service_named("w");
  const core::Task task = task_of(service, 1, core::TaskState::Running);
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{task})});
  // More events than the feed keeps: a waiter that falls behind gets a lag report, looks the
  // task up again and keeps waiting.
  const auto result = wait_across(m, "w", api::WaitCondition::NotRunning, [&] {
    for (int batch = 0; batch < 8; ++batch) {
      std::vector<core::StoreAction> actions;
      for (int i = 0; i < 190; ++i) {
        actions.push_back(core::StoreAction::create(
            core::StoreObject{secret_named(fmt::format("s{}-{}", batch, i))}));
      }
      m.propose(std::move(actions));
    }
    m.propose({core::StoreAction::update(
        core::StoreObject{with_state(stored(m, task.id), core::TaskState::Failed)})});
  });
  // The task records no start of its process: the code inspect shows for one that never ran.
  EXPECT_EQ(result.status_code, containers::kNeverRanExitCode);
}

// Proposes `count` secrets, at most 190 to a transaction; each transaction adds one more event.
void propose_secrets(SingleManager& m, const std::string& prefix, int count) {
  for (int done = 0; done < count;) {
    std::vector<core::StoreAction> actions;
    for (; done < count && actions.size() < 190; ++done) {
      actions.push_back(core::StoreAction::create(
          core::StoreObject{secret_named(fmt::format("{}-{}", prefix, done))}));
    }
    m.propose(std::move(actions));
  }
}

// Waits up to 60 s for `lookups` to reach `n`.
void await_lookups(const std::atomic<int>& lookups, int n) {
  for (int i = 0; i < 6000 && lookups.load() < n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(lookups.load(), n) << "the wait did not look its task up";
}

TEST(Wait, ALaggedFeedCostsOneLookupAndOtherObjectsNone) {
  SingleManager m;
  const core::Service service = container_service_named("w");
  m.propose({core::StoreAction::create(core::StoreObject{service})});
  // The wait is held after its first lookup while more events than the feed keeps (1,024) are
  // committed, so its feed lags; `change_first` puts the task's own change among the events it
  // missed, otherwise the change comes after the wait has caught up again.
  for (const bool change_first : {true, false}) {
    const core::Task task = task_of(service, change_first ? 1 : 2, core::TaskState::Running);
    m.propose({core::StoreAction::create(core::StoreObject{task})});
    std::atomic<int> lookups{0};
    CancellationToken release;
    m.after_lookup = [&]() -> asio::awaitable<void> {
      if (lookups.fetch_add(1) == 0) co_await release.cancelled();
    };
    auto pending =
        asio::co_spawn(m.rt().executor(),
                       m.backend().wait_container(task.id.str(), api::WaitCondition::NotRunning),
                       asio::use_future);
    await_lookups(lookups, 1);
    const auto fail = [&] {
      m.propose({core::StoreAction::update(
          core::StoreObject{with_state(stored(m, task.id), core::TaskState::Failed, 9)})});
    };
    if (change_first) fail();
    propose_secrets(m, fmt::format("s{}", task.slot), 1'200);
    release.cancel();
    if (!change_first) {
      // One lookup for the lag report; the 1,024 events kept after it are about other objects.
      await_lookups(lookups, 2);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the wait ended early";
      EXPECT_EQ(lookups.load(), 2);
      fail();
    }
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(pending.get().status_code, 9);
    // The first lookup, one for the lag, and one for the task's own change when it came later.
    EXPECT_EQ(lookups.load(), change_first ? 2 : 3) << "change first: " << change_first;
    m.after_lookup = nullptr;
  }
}

TEST(Wait, ATaskDeletedRightAfterItsExitAnswersTheExitFromTheFeed) {
  SingleManager m;
  const core::Service service = container_service_named("w");
  const core::Task task = task_of(service, 1, core::TaskState::Running);
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{task})});
  // The wait is held after its first lookup (the task running) while the task exits and is
  // deleted, so its next lookup finds nothing: the exit it missed is in the feed.
  std::atomic<int> lookups{0};
  CancellationToken release;
  m.after_lookup = [&]() -> asio::awaitable<void> {
    if (lookups.fetch_add(1) == 0) co_await release.cancelled();
  };
  auto pending = asio::co_spawn(m.rt().executor(),
                                m.backend().wait_container("w", api::WaitCondition::Removed),
                                asio::use_future);
  await_lookups(lookups, 1);
  m.propose({core::StoreAction::update(
      core::StoreObject{with_state(stored(m, task.id), core::TaskState::Complete, 6)})});
  m.propose({core::StoreAction::remove(core::ObjectKind::Task, task.id)});
  release.cancel();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  const api::WaitResult result = pending.get();
  EXPECT_EQ(result.status_code, 6);
  EXPECT_FALSE(result.error);
  m.after_lookup = nullptr;
}

TEST(Wait, AStoreThatCannotBeHadForTheWatchIsTheCallersError) {
  SingleManager m;
  const core::Service service = container_service_named("w");
  const core::Task task = task_of(service, 1, core::TaskState::Running);
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{task})});
  // The role changes after the container was resolved and before the watch takes the store.
  struct Case {
    std::string what;
    std::function<void()> change;
    Kind kind;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {"the node became a worker", [&] { m.publish_worker(); }, Kind::NotASwarmManager, 503,
       std::string(api::kNotASwarmManagerMessage)},
      {"the runtime is gone", [&] { m.publish_nothing(); }, Kind::Internal, 500,
       std::string(kNoRuntime)},
  };
  for (const auto& c : cases) {
    int changes = 0;
    m.before_watch = [&] {
      ++changes;
      c.change();
    };
    const BackendError e = error_of(
        [&] { run_on(m.rt(), m.backend().wait_container("w", api::WaitCondition::NotRunning)); });
    EXPECT_EQ(changes, 1) << c.what;
    EXPECT_EQ(e.kind(), c.kind) << c.what;
    EXPECT_EQ(e.status(), c.status) << c.what;
    EXPECT_EQ(e.message(), c.message) << c.what;
    m.before_watch = nullptr;
    m.publish_manager();
  }
  // With its store in place the same wait is answered by the task.
  m.propose({core::StoreAction::update(
      core::StoreObject{with_state(stored(m, task.id), core::TaskState::Complete, 6)})});
  EXPECT_EQ(
      run_on(m.rt(), m.backend().wait_container("w", api::WaitCondition::NotRunning)).status_code,
      6);
}

TEST(Wait, WithoutARuntimeOrAContainerTheWaitFailsBeforeWaiting) {
  SingleManager m;
  const BackendError missing = error_of([&] {
    run_on(m.rt(), m.backend().wait_container("nothing", api::WaitCondition::NotRunning));
  });
  EXPECT_EQ(missing.kind(), Kind::NotFound);
  EXPECT_EQ(missing.message(), "No such container: nothing");
  m.publish_nothing();
  const BackendError none = error_of([&] {
    run_on(m.rt(), m.backend().wait_container("nothing", api::WaitCondition::NotRunning));
  });
  EXPECT_EQ(none.kind(), Kind::Internal);
  EXPECT_EQ(none.message(), kNoRuntime);
}

TEST(Wait, OnAWorkerTheTaskDatabaseAnswers) {
  SingleManager m;
  const core::Service service = container_service_named("w");
  const core::Task done = with_state(task_of(service, 1), core::TaskState::Complete, 5);
  const core::Task running = task_of(service, 2, core::TaskState::Running);
  write_task_record(m.task_dir(), done);
  write_task_record(m.task_dir(), running);
  m.publish_worker();
  EXPECT_EQ(
      run_on(m.rt(), m.backend().wait_container(done.id.str(), api::WaitCondition::NotRunning))
          .status_code,
      5);
  // The record of a running task is deleted: 255 with the removal text.
  auto result = wait_across(m, running.id.str(), api::WaitCondition::NotRunning,
                            [&] { std::filesystem::remove(m.task_dir() / running.id.str()); });
  EXPECT_EQ(result.status_code, 255);
  EXPECT_EQ(result.error, std::string(containers::kRemovedBeforeWait));
}

}  // namespace
}  // namespace vorn::backend
