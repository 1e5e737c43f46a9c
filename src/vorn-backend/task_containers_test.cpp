// The container verbs on the containers of every kind of service: a standalone container's verbs
// change its one-task service, the verbs on the task of any other service change that task only;
// and a start answers what it did.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn-backend/containers.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/async/runtime.hpp"

namespace vorn::backend::task_containers_test {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using api::BackendError;
using Kind = BackendError::Kind;
namespace asio = boost::asio;

// The kinds of service a container's task can belong to.
enum class ServiceKind { Container, Replicated, Global, ReplicatedJob };

const char* kind_name(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Container:
      return "container";
    case ServiceKind::Replicated:
      return "replicated";
    case ServiceKind::Global:
      return "global";
    case ServiceKind::ReplicatedJob:
      return "replicated-job";
  }
  return "?";
}

core::Service service_of_kind(ServiceKind kind, const std::string& name) {
  core::Service service =
      kind == ServiceKind::Container ? container_service_named(name) : service_named(name);
  if (kind == ServiceKind::Global) service.spec.mode = core::ServiceMode::global();
  if (kind == ServiceKind::ReplicatedJob) {
    service.spec.mode = core::ServiceMode::replicated_job(std::nullopt, 2);
  }
  return service;
}

// A service of the kind with two running tasks of this node (a container's service one), put in
// the store; the service and its tasks.
struct Placed {
  core::Service service;
  std::vector<core::Task> tasks;
};

Placed place(SingleManager& m, ServiceKind kind, const std::string& name) {
  Placed out{service_of_kind(kind, name), {}};
  const std::size_t count = kind == ServiceKind::Container ? 1 : 2;
  for (std::size_t i = 0; i < count; ++i) {
    core::Task task = task_of(out.service, kind == ServiceKind::Global ? 0 : i + 1);
    task.node_id = m.node_id();
    if (kind == ServiceKind::Global && i == 1) task.node_id = core::Id::generate();
    out.tasks.push_back(task);
  }
  std::vector<core::StoreAction> actions = {
      core::StoreAction::create(core::StoreObject{out.service})};
  for (const auto& task : out.tasks) {
    actions.push_back(core::StoreAction::create(core::StoreObject{task}));
  }
  m.propose(std::move(actions));
  return out;
}

std::optional<core::Task> stored_task(SingleManager& m, const core::Id& id) {
  const cluster::StoreView view = m.store().view();
  const auto task = view.task(id);
  if (!task) return std::nullopt;
  return *task;
}

bool service_stored(SingleManager& m, const core::Id& id) {
  const cluster::StoreView view = m.store().view();
  return view.service(id) != nullptr;
}

const ServiceKind kEveryKind[] = {ServiceKind::Container, ServiceKind::Replicated,
                                  ServiceKind::Global, ServiceKind::ReplicatedJob};

// What each verb does to the container of the first task, by the kind of its service: only a
// standalone container's removal takes its service along; every other verb, and every verb on
// another service's task, changes that one task.
TEST(TaskContainers, EachVerbChangesTheTaskItNamesAndOnlyAContainersRemovalItsService) {
  enum class Verb { Stop, Kill, ForceRemove };
  struct Case {
    Verb verb;
    const char* name;
    // The first task's desired state afterwards; none: it left the store.
    std::optional<core::DesiredState> desired;
    // Whether a standalone container's service is still stored afterwards.
    bool container_service_stays;
  };
  const Case cases[] = {
      {Verb::Stop, "stop", core::DesiredState::Shutdown, true},
      {Verb::Kill, "kill", core::DesiredState::Shutdown, true},
      {Verb::ForceRemove, "rm -f", std::nullopt, false},
  };
  for (const auto& c : cases) {
    for (const ServiceKind kind : kEveryKind) {
      SCOPED_TRACE(std::string(c.name) + " of a task of a " + kind_name(kind) + " service");
      SingleManager m;
      ClusterDoubles doubles(m, without_orchestrator());
      const Placed placed = place(m, kind, "s");
      const std::string reference = containers::display_name(placed.tasks[0]);
      switch (c.verb) {
        case Verb::Stop:
          EXPECT_EQ(run_on(m.rt(), m.backend().stop_container(reference, std::nullopt)),
                    api::StateChange::Changed);
          break;
        case Verb::Kill:
          run_on(m.rt(), m.backend().kill_container(reference, "KILL"));
          break;
        case Verb::ForceRemove:
          run_on(m.rt(), m.backend().remove_container(reference, true, false));
          break;
      }
      const auto first = stored_task(m, placed.tasks[0].id);
      if (c.desired) {
        ASSERT_TRUE(first);
        EXPECT_EQ(first->desired_state, *c.desired);
      } else {
        EXPECT_FALSE(first);
      }
      const bool is_container = kind == ServiceKind::Container;
      EXPECT_EQ(service_stored(m, placed.service.id), !is_container || c.container_service_stays);
      for (std::size_t i = 1; i < placed.tasks.size(); ++i) {
        const auto other = stored_task(m, placed.tasks[i].id);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->desired_state, core::DesiredState::Running);
      }
    }
  }
}

// A running task's container is refused without force whatever its service; a stopped one is
// removed, and only a standalone container's service goes with it.
TEST(TaskContainers, RemovingWithoutForceRefusesARunningTaskAndKeepsOtherServices) {
  for (const ServiceKind kind : kEveryKind) {
    SCOPED_TRACE(kind_name(kind));
    SingleManager m;
    ClusterDoubles doubles(m, without_orchestrator());
    const Placed placed = place(m, kind, "s");
    const std::string reference = containers::display_name(placed.tasks[0]);
    const BackendError running =
        error_of([&] { run_on(m.rt(), m.backend().remove_container(reference, false, false)); });
    EXPECT_EQ(running.kind(), Kind::Conflict);
    EXPECT_EQ(running.message(),
              fmt::format("You cannot remove a running container {}. Stop the container before "
                          "attempting removal or force remove",
                          placed.tasks[0].id.str()));
    EXPECT_EQ(stored_task(m, placed.tasks[0].id)->desired_state, core::DesiredState::Running);

    run_on(m.rt(), m.backend().stop_container(reference, std::nullopt));
    run_on(m.rt(), m.backend().remove_container(reference, false, false));
    EXPECT_FALSE(stored_task(m, placed.tasks[0].id));
    EXPECT_EQ(service_stored(m, placed.service.id), kind != ServiceKind::Container);
  }
}

// A service's name is a container name only for a standalone container: the verbs find no
// container by the name of any other service and change none of its tasks.
TEST(TaskContainers, OnlyAStandaloneContainersServiceNameNamesAContainer) {
  for (const ServiceKind kind : kEveryKind) {
    SCOPED_TRACE(kind_name(kind));
    SingleManager m;
    const Placed placed = place(m, kind, "s");
    if (kind == ServiceKind::Container) {
      EXPECT_EQ(run_on(m.rt(), m.backend().inspect_container("s")).id, placed.tasks[0].id.str());
      continue;
    }
    const std::vector<std::function<void()>> verbs = {
        [&] { run_on(m.rt(), m.backend().inspect_container("s")); },
        [&] { run_on(m.rt(), m.backend().stop_container("s", std::nullopt)); },
        [&] { run_on(m.rt(), m.backend().kill_container("s", "KILL")); },
        [&] { run_on(m.rt(), m.backend().remove_container("s", true, false)); },
        [&] { run_on(m.rt(), m.backend().start_container("s")); },
        [&] { run_on(m.rt(), m.backend().wait_container("s", api::WaitCondition::NotRunning)); },
    };
    for (const auto& verb : verbs) {
      const BackendError e = error_of(verb);
      EXPECT_EQ(e.kind(), Kind::NotFound);
      EXPECT_EQ(e.message(), "No such container: s");
    }
    for (const auto& task : placed.tasks) {
      EXPECT_EQ(stored_task(m, task.id)->desired_state, core::DesiredState::Running);
    }
    EXPECT_TRUE(service_stored(m, placed.service.id));
    // Its tasks' containers are found by their own names.
    EXPECT_EQ(
        run_on(m.rt(), m.backend().inspect_container(containers::display_name(placed.tasks[1]))).id,
        placed.tasks[1].id.str());
  }
}

// The prunes take the stopped standalone containers only: a service whose tasks were all
// stopped, and jobs whose tasks have all completed, stay with their tasks.
// A service task's container carries the swarm labels over its own and its image's; a
// standalone container its own over its image's alone.
TEST(TaskContainers, AServiceTasksContainerCarriesTheSwarmLabels) {
  const core::Labels image = {{"maintainer", "img"}, {"tier", "from-image"}};
  for (const ServiceKind kind : {ServiceKind::Container, ServiceKind::Replicated,
                                 ServiceKind::Global, ServiceKind::ReplicatedJob}) {
    core::Service service = service_of_kind(kind, "back2");
    service.spec.task.container.labels = {{"tier", "own"}};
    core::Task task = task_of(service, kind == ServiceKind::Global ? 0 : 1);
    task.node_id = core::Id::generate();
    const core::Labels shown = containers::shown_labels(task, &image);
    core::Labels want = {{"maintainer", "img"}, {"tier", "own"}};
    if (kind != ServiceKind::Container) {
      want.insert({{"com.docker.swarm.service.id", service.id.str()},
                   {"com.docker.swarm.service.name", "back2"},
                   {"com.docker.swarm.task", ""},
                   {"com.docker.swarm.task.id", task.id.str()},
                   {"com.docker.swarm.task.name", containers::display_name(task)},
                   {"com.docker.swarm.node.id", task.node_id->str()}});
    }
    EXPECT_EQ(shown, want) << kind_name(kind);
    EXPECT_EQ(containers::shown_labels(task, nullptr).count("maintainer"), 0U) << kind_name(kind);
  }
}

TEST(TaskContainers, APruneRemovesOnlyStoppedStandaloneContainers) {
  SingleManager m;
  std::vector<Placed> placed;
  for (const ServiceKind kind : kEveryKind) {
    placed.push_back(place(m, kind, kind_name(kind)));
  }
  // Every task ended: a job's by completing, every other by a stop.
  std::vector<core::StoreAction> ended;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    for (core::Task task : placed[i].tasks) {
      const bool job = kEveryKind[i] == ServiceKind::ReplicatedJob;
      task.desired_state = job ? core::DesiredState::Complete : core::DesiredState::Shutdown;
      task.status.state = job ? core::TaskState::Complete : core::TaskState::Shutdown;
      const cluster::StoreView view = m.store().view();
      task.meta = view.task(task.id)->meta;
      ended.push_back(core::StoreAction::update(core::StoreObject{task}));
    }
  }
  m.propose(std::move(ended));
  const core::Task& container = placed[0].tasks[0];
  EXPECT_EQ(m.backend().containers().stopped_container_ids(),
            std::set<std::string>{container.id.str()});
  const auto pruned = run_on(m.rt(), m.backend().prune_containers());
  EXPECT_EQ(pruned.removed, std::vector<std::string>{container.id.str()});
  EXPECT_FALSE(service_stored(m, placed[0].service.id));
  for (std::size_t i = 1; i < placed.size(); ++i) {
    SCOPED_TRACE(placed[i].service.spec.annotations.name);
    EXPECT_TRUE(service_stored(m, placed[i].service.id));
    for (const auto& task : placed[i].tasks) {
      EXPECT_LT(stored_task(m, task.id)->desired_state, core::DesiredState::Remove);
    }
  }
}

// What a started container's task tells of its start.
TEST(TaskContainers, TheStartProgressOfATask) {
  using containers::StartProgress;
  using core::DesiredState;
  using core::TaskState;
  struct Case {
    const char* name;
    DesiredState desired;
    TaskState state;
    std::optional<std::int64_t> exit_code;
    bool started_at;
    StartProgress progress;
  };
  const Case cases[] = {
      {"on its way",
       DesiredState::Running,
       TaskState::Preparing,
       {},
       false,
       StartProgress::Pending},
      {"starting", DesiredState::Running, TaskState::Starting, {}, false, StartProgress::Pending},
      {"pull tried again",
       DesiredState::Running,
       TaskState::Preparing,
       {},
       false,
       StartProgress::HeldUp},
      {"running", DesiredState::Running, TaskState::Running, {}, true, StartProgress::Started},
      {"exited 3", DesiredState::Running, TaskState::Failed, 3, true, StartProgress::Started},
      {"completed", DesiredState::Running, TaskState::Complete, {}, false, StartProgress::Started},
      {"refused at prepare",
       DesiredState::Running,
       TaskState::Rejected,
       {},
       false,
       StartProgress::Failed},
      {"failed to start",
       DesiredState::Running,
       TaskState::Failed,
       {},
       false,
       StartProgress::Failed},
      {"orphaned before it ran",
       DesiredState::Running,
       TaskState::Orphaned,
       {},
       false,
       StartProgress::Failed},
      {"stopped by another request",
       DesiredState::Shutdown,
       TaskState::Preparing,
       {},
       false,
       StartProgress::Started},
  };
  const core::Service box = container_service_named("box");
  for (const auto& c : cases) {
    core::Task task = task_of(box, 1, c.state);
    task.desired_state = c.desired;
    if (c.progress == StartProgress::HeldUp) task.status.err = "Couldn't connect to the registry";
    if (c.exit_code || c.started_at) {
      task.status.container = core::ContainerStatus{};
      task.status.container->exit_code = c.exit_code;
      if (c.started_at) task.status.container->started_at = Timestamp::now();
    }
    EXPECT_EQ(containers::start_progress(task), c.progress) << c.name;
  }
}

// A start answers once the container runs; a start whose task fails before its process runs
// answers the task's reason, and so does a later start of a created container that failed so.
TEST(TaskContainers, AStartAnswersOnceTheContainerRunsOrWhyItFailed) {
  SingleManager m;
  DoublesOptions options;
  options.failing_image = "127.0.0.1:5000/t/nothere:1";
  ClusterDoubles doubles(m, options);
  api::CreateContainerOptions create;
  create.name = "ok";
  create.image = "127.0.0.1:5000/t/busybox:1";
  create.cmd = {"sleep", "100"};
  const std::string ok = run_on(m.rt(), m.backend().create_container(create)).id;
  EXPECT_EQ(run_on(m.rt(), m.backend().start_container("ok")), api::StateChange::Changed);
  EXPECT_EQ(stored_task(m, core::Id::checked(ok))->status.state, core::TaskState::Running);

  create.name = "bad";
  create.image = "127.0.0.1:5000/t/nothere:1";
  run_on(m.rt(), m.backend().create_container(create));
  const BackendError failed = error_of([&] { run_on(m.rt(), m.backend().start_container("bad")); });
  EXPECT_EQ(failed.kind(), Kind::Internal);
  EXPECT_EQ(failed.message(),
            "cannot start container bad: No such image: 127.0.0.1:5000/t/nothere:1");
  // Asked again, the start still answers why.
  const BackendError again = error_of([&] { run_on(m.rt(), m.backend().start_container("bad")); });
  EXPECT_EQ(again.message(), failed.message());
}

// A start whose container is still on its way after the bound is answered as done.
TEST(TaskContainers, AStartStillUnderWayIsAnsweredAfterItsBound) {
  auto clock = std::make_shared<ManualClock>();
  SingleManager m(clock);
  // The orchestrator builds the task, no agent moves it.
  DoublesOptions options;
  options.agent = false;
  ClusterDoubles doubles(m, options);
  api::CreateContainerOptions create;
  create.name = "slow";
  create.image = "127.0.0.1:5000/t/busybox:1";
  create.cmd = {"true"};
  run_on(m.rt(), m.backend().create_container(create));
  auto pending =
      asio::co_spawn(m.rt().executor(), m.backend().start_container("slow"), asio::use_future);
  while (clock->pending_sleeps() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock->advance(containers::kStartWait);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pending.get(), api::StateChange::Changed);
}

}  // namespace
}  // namespace vorn::backend::task_containers_test
