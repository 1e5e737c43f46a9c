// Standalone containers on a single-node manager with the orchestrator, agent and reaper doubles:
// create, start, stop, kill, remove, wait and the container events they cause.
#include "vorn-backend/containers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using api::BackendError;
using Kind = BackendError::Kind;
namespace asio = boost::asio;

const std::string kNoHostPortWarning =
    "a published port with no host port is not allocated: publish an explicit host port (-p "
    "8080:80)";

api::CreateContainerOptions container_named(std::string name) {
  api::CreateContainerOptions o;
  o.name = std::move(name);
  o.image = "busybox";
  o.cmd = {"true"};
  return o;
}

std::string create(SingleManager& m, std::string name) {
  return run_on(m.rt(), m.backend().create_container(container_named(std::move(name)))).id;
}

core::Task task_by_id(SingleManager& m, const std::string& id) {
  const cluster::StoreView view = m.store().view();
  auto task = view.task(core::Id::checked(id));
  if (!task) throw std::runtime_error("no task " + id);
  return *task;
}

// The next `n` events of the stream.
std::vector<api::EventMessage> next_events(SingleManager& m, AsyncStream<api::EventMessage>& stream,
                                           std::size_t n) {
  std::vector<api::EventMessage> out;
  while (out.size() < n) {
    auto event = run_on(m.rt(), stream.next());
    if (!event) break;
    out.push_back(std::move(*event));
  }
  return out;
}

// An agent double: the signals asked for, by task id.
class SignalRecorder final : public node::Worker {
 public:
  boost::asio::awaitable<void> finish_task_managers() override { co_return; }
  boost::asio::awaitable<std::set<std::string>> task_ids() override {
    co_return std::set<std::string>{};
  }
  boost::asio::awaitable<bool> signal_task(std::string task_id, int signal) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(std::move(task_id), signal);
    co_return true;
  }
  std::vector<std::pair<std::string, int>> signals() {
    std::lock_guard lock(mutex);
    return sent;
  }

 private:
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> sent;
};

TEST(ContainerNames, AStandaloneContainerIsItsServiceAndEveryOtherTaskIsNamedBySlotAndId) {
  core::Service box = service_named("box");
  box.spec.annotations.labels["vorn.autostart"] = "true";
  core::Service web = service_named("web");
  core::Service agent = service_named("agent");
  core::Task replica = task_of(web, 2);
  core::Task global = task_of(agent, 0);
  global.node_id = core::Id::generate();
  core::Task loose = task_of(web, 1);
  loose.service_annotations.name.clear();
  loose.annotations.name = "loose";
  EXPECT_EQ(containers::display_name(task_of(box, 1)), "box");
  EXPECT_EQ(containers::display_name(replica), "web.2." + replica.id.str());
  EXPECT_EQ(containers::display_name(global),
            "agent." + global.node_id->str() + "." + global.id.str());
  EXPECT_EQ(containers::display_name(loose), "loose");
}

TEST(Containers, CreateStartWaitRemoveAndTheirEventsInOrder) {
  SingleManager m;
  ClusterDoubles doubles(m, exiting_with(3));
  auto events = run_on(m.rt(), m.backend().events(std::nullopt));

  api::CreateContainerOptions options = container_named("c1");
  options.auto_remove = true;
  options.port_bindings = {api::PortMapping{std::nullopt, 0, 80, core::PortProtocol::Tcp},
                           api::PortMapping{std::nullopt, 0, 81, core::PortProtocol::Udp}};
  logging::ScopedCapture capture;
  const auto created = run_on(m.rt(), m.backend().create_container(options));
  const core::Task task = task_by_id(m, created.id);
  ASSERT_TRUE(task.service_id);
  EXPECT_NE(task.service_id->str(), created.id);
  // Auto-removal is carried out (by the leader), so it is no warning.
  EXPECT_EQ(created.warnings, (std::vector<std::string>{kNoHostPortWarning}));
  EXPECT_EQ(
      capture.matching({.message = "container service created"}).at(0).field_text("service_id"),
      task.service_id->str());
  {
    const cluster::StoreView view = m.store().view();
    const auto service = view.service(*task.service_id);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->spec.annotations.labels.at("vorn.autostart"), "false");
    EXPECT_EQ(service->spec.annotations.labels.at("vorn.autoremove"), "true");
    EXPECT_EQ(task.desired_state, core::DesiredState::Ready);
  }

  EXPECT_EQ(run_on(m.rt(), m.backend().start_container("c1")), api::StateChange::Changed);
  const api::WaitResult waited =
      run_on(m.rt(), m.backend().wait_container("c1", api::WaitCondition::NotRunning));
  EXPECT_EQ(waited.status_code, 3);
  EXPECT_FALSE(waited.error);
  run_on(m.rt(), m.backend().remove_container("c1", false, false));

  const auto seen = next_events(m, events, 4);
  ASSERT_EQ(seen.size(), 4U);
  const std::vector<std::string> actions = {seen[0].action, seen[1].action, seen[2].action,
                                            seen[3].action};
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "start", "die", "destroy"}));
  for (const auto& event : seen) {
    EXPECT_EQ(event.type, "container");
    EXPECT_EQ(event.actor.id, created.id);
    EXPECT_EQ(event.scope, "local");
  }
  EXPECT_EQ(seen[0].actor.attributes.at("name"), "c1");
  EXPECT_EQ(seen[0].actor.attributes.at("image"), "busybox");
  EXPECT_EQ(seen[2].actor.attributes.at("exitCode"), "3");
  // The destroy names the container too, so that a filter by its name finds it.
  EXPECT_EQ(seen[3].actor.attributes.at("name"), "c1");
}

// The start flips the service's autostart label, a new spec version of the service; the task
// is brought to that version so that, once it has ended, the rolling update does not run it
// again.
TEST(Containers, AStartedContainersTaskIsOfItsServicesSpecVersion) {
  SingleManager m;
  ClusterDoubles doubles(m, exiting_with(0));
  const std::string id = create(m, "c1");
  EXPECT_EQ(run_on(m.rt(), m.backend().start_container("c1")), api::StateChange::Changed);
  EXPECT_EQ(
      run_on(m.rt(), m.backend().wait_container("c1", api::WaitCondition::NotRunning)).status_code,
      0);
  const core::Task task = task_by_id(m, id);
  const cluster::StoreView view = m.store().view();
  const auto service = view.service(*task.service_id);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->spec.annotations.labels.at("vorn.autostart"), "true");
  EXPECT_EQ(task.spec_version, service->spec_version);
  EXPECT_EQ(view.tasks_of(service->id).size(), 1U);
}

TEST(Containers, OnlyATaskBehindWithTheServicesSpecIsMarkedCurrent) {
  SingleManager m;
  core::Service service = service_named("c");
  service.spec.annotations.labels["vorn.autostart"] = "true";
  m.propose({core::StoreAction::create(core::StoreObject{service})});
  std::uint64_t version = 0;
  {
    const cluster::StoreView view = m.store().view();
    version = view.service(service.id)->spec_version;
  }
  core::Task behind = task_of(service, 1);
  behind.spec_version = version - 1;
  core::Task current = task_of(service, 2);
  current.spec_version = version;
  core::Task other_spec = task_of(service, 3);
  other_spec.spec_version = version - 1;
  other_spec.spec.container.image = "alpine";
  core::Task orphan = task_of(service, 4);
  orphan.service_id.reset();
  m.propose({core::StoreAction::create(core::StoreObject{behind}),
             core::StoreAction::create(core::StoreObject{current}),
             core::StoreAction::create(core::StoreObject{other_spec}),
             core::StoreAction::create(core::StoreObject{orphan})});
  const cluster::StoreView view = m.store().view();
  const auto marked = containers::current_version_action(view, behind.id);
  ASSERT_TRUE(marked);
  const auto& update = std::get<core::StoreAction::Update>(marked->value);
  EXPECT_EQ(std::get<core::Task>(update.object.value).spec_version, version);
  EXPECT_FALSE(containers::current_version_action(view, current.id));
  EXPECT_FALSE(containers::current_version_action(view, other_spec.id));
  EXPECT_FALSE(containers::current_version_action(view, orphan.id));
  EXPECT_FALSE(containers::current_version_action(view, core::Id::generate()));
}

TEST(Containers, StartStopKillAndRemoveDecideFromTheTaskTheyFind) {
  SingleManager m;
  ClusterDoubles doubles(m, DoublesOptions{});
  const std::string id = create(m, "c1");

  EXPECT_EQ(run_on(m.rt(), m.backend().start_container("c1")), api::StateChange::Changed);
  EXPECT_EQ(run_on(m.rt(), m.backend().start_container(id.substr(0, 12))),
            api::StateChange::Unchanged);
  {
    const cluster::StoreView view = m.store().view();
    const auto task = view.task(core::Id::checked(id));
    EXPECT_EQ(task->desired_state, core::DesiredState::Running);
    EXPECT_EQ(view.service(*task->service_id)->spec.annotations.labels.at("vorn.autostart"),
              "true");
  }

  const BackendError running =
      error_of([&] { run_on(m.rt(), m.backend().remove_container("c1", false, false)); });
  EXPECT_EQ(running.kind(), Kind::Conflict);
  EXPECT_EQ(running.message(),
            fmt::format("You cannot remove a running container {}. Stop the container before "
                        "attempting removal or force remove",
                        id));

  EXPECT_EQ(run_on(m.rt(), m.backend().stop_container("c1", std::chrono::seconds(3))),
            api::StateChange::Changed);
  // The request's timeout is the grace period the agent reads from the stopped task.
  EXPECT_EQ(task_by_id(m, id).spec.container.stop_grace_period, Duration::from_seconds(3));
  EXPECT_EQ(run_on(m.rt(), m.backend().stop_container("c1", std::nullopt)),
            api::StateChange::Unchanged);
  const BackendError again = error_of([&] { run_on(m.rt(), m.backend().start_container("c1")); });
  EXPECT_EQ(again.kind(), Kind::Conflict);
  EXPECT_EQ(again.message(),
            "container c1 has already run and cannot be started again: a Vorn task is one-shot, "
            "so create a new container instead (vorn run)");

  // Never started: kill is refused with the caller's reference and the task id.
  const std::string never = create(m, "c2");
  const BackendError kill =
      error_of([&] { run_on(m.rt(), m.backend().kill_container("c2", "KILL")); });
  EXPECT_EQ(kill.kind(), Kind::Conflict);
  EXPECT_EQ(kill.message(),
            fmt::format("Cannot kill container: c2: Container {} is not running", never));
  const BackendError unknown =
      error_of([&] { run_on(m.rt(), m.backend().kill_container("c2", "SIGNOPE")); });
  EXPECT_EQ(unknown.kind(), Kind::Invalid);
  EXPECT_EQ(unknown.message(), "invalid signal \"SIGNOPE\"");

  // KILL is sent in place of the stop signal, so the agent kills at once.
  const std::string killed = create(m, "c4");
  EXPECT_EQ(run_on(m.rt(), m.backend().start_container("c4")), api::StateChange::Changed);
  run_on(m.rt(), m.backend().kill_container("c4", "KILL"));
  EXPECT_EQ(task_by_id(m, killed).desired_state, core::DesiredState::Shutdown);
  EXPECT_EQ(task_by_id(m, killed).spec.container.stop_signal, "SIGKILL");

  // A running container removed with force: one transaction, the service gone with it.
  const std::string forced = create(m, "c3");
  EXPECT_EQ(run_on(m.rt(), m.backend().start_container("c3")), api::StateChange::Changed);
  const core::Id service_id = *task_by_id(m, forced).service_id;
  // Once the agent has it running nothing else writes the task, so one proposal is one attempt.
  for (int i = 0; i < 1000 && task_by_id(m, forced).status.state != core::TaskState::Running; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(task_by_id(m, forced).status.state, core::TaskState::Running);
  // Another signal than KILL goes through this node's agent, which drives no task on this test
  // node: the container is not running there, and the store is not written.
  const BackendError not_driven =
      error_of([&] { run_on(m.rt(), m.backend().kill_container("c3", "USR1")); });
  EXPECT_EQ(not_driven.kind(), Kind::Conflict);
  EXPECT_EQ(not_driven.message(),
            fmt::format("Cannot kill container: c3: Container {} is not running", forced));
  EXPECT_EQ(task_by_id(m, forced).desired_state, core::DesiredState::Running);
  const int before = m.injector().calls.load();
  run_on(m.rt(), m.backend().remove_container("c3", true, false));
  EXPECT_EQ(m.injector().calls.load() - before, 1);
  const cluster::StoreView view = m.store().view();
  EXPECT_FALSE(view.service(service_id));
  EXPECT_FALSE(view.task(core::Id::checked(forced)));
}

TEST(Containers, OfTwoConcurrentStartsOneChangesTheContainer) {
  SingleManager m;
  ClusterDoubles doubles(m, DoublesOptions{});
  create(m, "c1");
  auto first =
      asio::co_spawn(m.rt().executor(), m.backend().start_container("c1"), asio::use_future);
  auto second =
      asio::co_spawn(m.rt().executor(), m.backend().start_container("c1"), asio::use_future);
  const std::vector<api::StateChange> outcomes = {first.get(), second.get()};
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), api::StateChange::Changed), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), api::StateChange::Unchanged), 1);
}

TEST(Containers, ACreateWithoutAnOrchestratorRollsBackAfterFiveSeconds) {
  auto clock = std::make_shared<ManualClock>();
  SingleManager m(clock);
  logging::ScopedCapture capture;
  auto pending = asio::co_spawn(
      m.rt().executor(), m.backend().create_container(container_named("c1")), asio::use_future);
  while (clock->pending_sleeps() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock->advance(std::chrono::seconds(5));
  try {
    pending.get();
    ADD_FAILURE() << "the create succeeded";
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), Kind::Internal);
    EXPECT_EQ(e.message(),
              "the orchestrator did not create a task for container c1 within 5s; the container "
              "was not created");
  }
  const cluster::StoreView view = m.store().view();
  EXPECT_TRUE(view.services().empty());
  EXPECT_EQ(capture.count({.level = logging::Level::error,
                           .message = "the orchestrator did not create a task for this service; "
                                      "rolling back",
                           .fields = {{"timeout_s", "5"}}}),
            1U);
}

TEST(Containers, ACreateWhoseFeedClosesRollsBackAtOnce) {
  TempDir dir;
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  auto slot = ClusterSlot::create().first;
  auto node = std::make_shared<node::NodeRuntime>(*net::parse_subnet("10.88.0.0/16"));
  node->state_dir = dir.path();
  node->task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(dir.path()));
  SeamDoubles(dir.path() / "parts").parts()(*node);
  // Every write is taken as applied at version 1, and counted.
  class CountingAccess final : public cluster::ManagerAccess {
   public:
    mutable std::atomic<int> proposals{0};
    asio::awaitable<cluster::ForwardResult> propose(cluster::Proposal,
                                                    cluster::CallerIdentity) const override {
      proposals.fetch_add(1);
      co_return 1;
    }
    bool consensus_running() const override { return false; }
    asio::awaitable<bool> demote_to_worker(core::Id) const override { co_return false; }
    asio::awaitable<bool> leave_consensus() const override { co_return false; }
  };
  auto access = std::make_shared<CountingAccess>();
  BackendOptions options;
  // The deadline never passes: only the closed feed can end the wait.
  options.clock = std::make_shared<ManualClock>();
  const DaemonBackend backend(slot, node, options);
  {
    // A store whose only handles are the published core's.
    auto published = std::make_shared<ClusterCore>();
    published->manager =
        ManagerCore{cluster::ClusterStore(
                        std::make_shared<cluster::StoreCell>(),
                        cluster::EventFeed::channel(cluster::kEventFeedCapacity).first, nullptr),
                    access,
                    {}};
    slot->publish(std::move(published));
  }
  logging::ScopedCapture capture;
  auto pending = asio::co_spawn(rt.executor(), backend.create_container(container_named("c1")),
                                asio::use_future);
  while (access->proposals.load() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  slot->publish(nullptr);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  try {
    pending.get();
    ADD_FAILURE() << "the create succeeded";
  } catch (const BackendError& e) {
    EXPECT_EQ(e.message(),
              "the orchestrator did not create a task for container c1 within 5s; the container "
              "was not created");
  }
  // The rollback itself needs the manager the node no longer has: it is only logged.
  EXPECT_EQ(access->proposals.load(), 1);
  EXPECT_EQ(capture.count({.level = logging::Level::error,
                           .message = "rolling the service back failed",
                           .fields = {{"error", std::string(kNoRuntime)}}}),
            1U);
}

// A service holds the name: the refusal names it as the service it is, by its id.
TEST(Containers, ANameTakenByAnyServiceIsRefused) {
  SingleManager m;
  const core::Service web = service_named("web");
  m.propose({core::StoreAction::create(core::StoreObject{web})});
  const BackendError e = error_of([&] { create(m, "web"); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(),
            fmt::format("Conflict. The container name \"/web\" is already in use by service "
                        "\"{}\". You have to remove (or rename) that service to be able to "
                        "reuse that name.",
                        web.id.str()));
}

std::string name_taken(const std::string& name, const std::string& holder) {
  return fmt::format(
      "Conflict. The container name \"/{}\" is already in use by container \"{}\". You have to "
      "remove (or rename) that container to be able to reuse that name.",
      name, holder);
}

std::size_t services_named(SingleManager& m, const std::string& name) {
  const cluster::StoreView view = m.store().view();
  const auto services = view.services();
  return static_cast<std::size_t>(
      std::count_if(services.begin(), services.end(),
                    [&](const auto& s) { return s->spec.annotations.name == name; }));
}

// A name a container holds is refused naming that container by the id its create answered (its
// task's), not by its service's.
TEST(Containers, ANameTakenByAContainerNamesThatContainer) {
  SingleManager m;
  ClusterDoubles doubles(m, DoublesOptions{});
  const std::string first = create(m, "web");
  const BackendError e = error_of([&] { create(m, "web"); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(), name_taken("web", first));
}

// Two creates of one name that both found it free in their views: the one that commits second
// is refused where it commits, naming the container the first one made, and one container holds
// the name.
TEST(Containers, ACreateThatLosesItsNameAtCommitNamesTheContainerThatWon) {
  SingleManager m;
  ClusterDoubles doubles(m, DoublesOptions{});
  std::string winner;
  // Runs once the loser's view check passed, just before its proposal.
  m.injector().before_next = [&]() -> asio::awaitable<void> {
    winner = (co_await m.backend().create_container(container_named("web"))).id;
  };
  const BackendError e = error_of([&] { create(m, "web"); });
  ASSERT_FALSE(winner.empty());
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(), name_taken("web", winner));
  EXPECT_EQ(services_named(m, "web"), 1U);
  // A service create of the name meets the same claim.
  m.injector().before_next = [&]() -> asio::awaitable<void> {
    co_await m.backend().create_container(container_named("api"));
  };
  api::ServiceCreateOptions service;
  service.spec.annotations.name = "api";
  service.spec.mode = core::ServiceMode::replicated(1);
  service.spec.task.container.image = "127.0.0.1:5000/t/busybox";
  const BackendError s = error_of([&] { run_on(m.rt(), m.backend().create_service(service)); });
  const auto held_by_container = [](const std::string& name) {
    return fmt::format(
        "the name {} is already in use by a container: containers and services share one "
        "namespace in Vorn; remove (or rename) that container to be able to reuse that name",
        name);
  };
  EXPECT_EQ(s.message(), held_by_container("api"));
  EXPECT_EQ(services_named(m, "api"), 1U);
  // The same when the service create finds the container in its view.
  service.spec.annotations.name = "web";
  const BackendError w = error_of([&] { run_on(m.rt(), m.backend().create_service(service)); });
  EXPECT_EQ(w.kind(), Kind::Conflict);
  EXPECT_EQ(w.message(), held_by_container("web"));
}

TEST(Containers, TheServiceSpecOfAContainer) {
  api::CreateContainerOptions o = container_named("c1");
  o.entrypoint = {"/bin/sh", "-c"};
  o.memory = 0;
  o.nano_cpus = 0;
  o.port_bindings = {api::PortMapping{std::nullopt, 8080, 80, core::PortProtocol::Tcp},
                     api::PortMapping{std::nullopt, 0, 81, core::PortProtocol::Tcp}};
  core::ServiceSpec spec = containers::service_spec("c1", o);
  EXPECT_FALSE(spec.task.resources.limits);
  EXPECT_EQ(spec.task.container.command, o.entrypoint);
  EXPECT_EQ(spec.task.container.args, o.cmd);
  o.memory = 1 << 20;
  spec = containers::service_spec("c1", o);
  ASSERT_TRUE(spec.task.resources.limits);
  EXPECT_EQ(spec.task.resources.limits->memory_bytes, 1 << 20);
  EXPECT_EQ(spec.task.resources.limits->nano_cpus, 0);
  const core::Service service = containers::container_service(spec);
  ASSERT_TRUE(service.endpoint);
  EXPECT_EQ(service.endpoint->spec.ports.size(), 2U);
  ASSERT_EQ(service.endpoint->ports.size(), 1U);
  EXPECT_EQ(service.endpoint->ports[0].published_port, 8080);
  EXPECT_EQ(containers::create_warnings(o), std::vector<std::string>{kNoHostPortWarning});
}

// The store takes no write (no leader): stop and kill of a container of this node act on it
// through the agent all the same (the stop signal, KILL after the grace period), and the task
// is left as the store has it.
TEST(Containers, StopAndKillActOnThisNodesContainerWhenTheStoreTakesNoWrite) {
  const auto recorder = std::make_shared<SignalRecorder>();
  SingleManager m(Clock::system(), [&](node::NodeRuntime& node) { node.worker = recorder; });
  ClusterDoubles doubles(m, DoublesOptions{});
  const std::string stopped = create(m, "stopped");
  const std::string killed = create(m, "killed");
  for (const char* name : {"stopped", "killed"}) {
    EXPECT_EQ(run_on(m.rt(), m.backend().start_container(name)), api::StateChange::Changed);
  }
  for (const auto& id : {stopped, killed}) {
    for (int i = 0; i < 1000 && task_by_id(m, id).status.state != core::TaskState::Running; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(task_by_id(m, id).status.state, core::TaskState::Running);
  }
  // The agent's record says the first one runs: its stop waits out the grace period (none
  // here) and then kills it.
  const agent::TaskDb db = agent::TaskDb::open(m.node_runtime().state_dir);
  const core::Task running = task_by_id(m, stopped);
  run_on(m.rt(), db.put(agent::TaskRecord{running, running.status}));
  m.injector().failure = cluster::ForwardError::no_leader();

  EXPECT_EQ(run_on(m.rt(), m.backend().stop_container("stopped", std::chrono::seconds(0))),
            api::StateChange::Changed);
  run_on(m.rt(), m.backend().kill_container("killed", "KILL"));
  const std::vector<std::pair<std::string, int>> expected = {
      {stopped, SIGTERM}, {stopped, SIGKILL}, {killed, SIGKILL}};
  EXPECT_EQ(recorder->signals(), expected);
  // Nothing was recorded: the store took no write.
  EXPECT_EQ(task_by_id(m, stopped).desired_state, core::DesiredState::Running);
}

}  // namespace
}  // namespace vorn::backend
