/*
 * Checks the service and task operations in two ways: most tests run the backend's coroutines on a
 * one-manager harness and read the outcome back through the store or the verbs, while the counting
 * tests hand built objects straight to services::summaries. Refusals are mostly asserted by kind
 * and by full message, so rewording an error in the backend breaks tests here. Commit races are
 * made repeatable by the injector's hook, which slips a second operation in between a check and
 * its commit. Managers and objects are created inside each test, so no state passes from one to
 * the next.
 */
#include "vorn-backend/services.hpp"

#include <gtest/gtest.h>

#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/log/log_capture.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using api::BackendError;
using Kind = BackendError::Kind;
namespace asio = boost::asio;

// A minimal specification that create accepts without warnings: one replica, an image and no
// endpoint. Tests that need a port claim or a warning add the endpoint themselves.
api::ServiceCreateOptions create_options(std::string name) {
  api::ServiceCreateOptions o;
  o.spec.annotations.name = std::move(name);
  o.spec.mode = core::ServiceMode::replicated(1);
  o.spec.task.container.image = "busybox";
  return o;
}

TEST(Services, CreateRefusesAnEmptyNameATakenNameAndAMissingSecret) {
  SingleManager m;
  // The backend tests the name ahead of any store lookup, so this refusal does not depend on what
  // the manager holds.
  BackendError e =
      error_of([&] { run_on(m.rt(), m.backend().create_service(create_options(""))); });
  EXPECT_EQ(e.kind(), Kind::Invalid);
  EXPECT_EQ(e.message(), "a service needs a name");
  const auto created = run_on(m.rt(), m.backend().create_service(create_options("web")));
  EXPECT_TRUE(core::is_valid_id(created.id));
  EXPECT_TRUE(created.warnings.empty());
  // The same name a second time, one after the other: this is the refusal from the view's check,
  // not the one from a lost claim.
  e = error_of([&] { run_on(m.rt(), m.backend().create_service(create_options("web"))); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(), "a service named web already exists");
  auto with_secret = create_options("api");
  // A well-formed id that no secret has, so the refusal comes from the lookup and not from the
  // form of the id.
  const core::Id missing = core::Id::generate();
  with_secret.spec.task.container.secrets.push_back({missing, "s", {}});
  e = error_of([&] { run_on(m.rt(), m.backend().create_service(with_secret)); });
  EXPECT_EQ(e.kind(), Kind::Invalid);
  EXPECT_EQ(e.message(), fmt::format("secret not found: {}", missing));
  // Of the four creates only the first web was stored; the three refused ones left nothing behind.
  EXPECT_EQ(run_on(m.rt(), m.backend().list_services()).size(), 1U);
}

// Two creates publishing one port that both passed the view's check: the one that commits
// second is refused where it commits, as a create after the first would be, naming the first.
TEST(Services, ACreateThatLosesItsPortAtCommitIsRefused) {
  SingleManager m;
  // Both services ask for TCP port 8080 in ingress mode under different names, so the port claim
  // is the only one that can clash.
  const auto publishing = [](std::string name) {
    api::ServiceCreateOptions o = create_options(std::move(name));
    o.spec.endpoint = core::EndpointSpec{
        core::EndpointMode::Dnsrr,
        {core::PortConfig{"", core::PortProtocol::Tcp, 80, 8080, core::PublishMode::Ingress}}};
    return o;
  };
  std::string winner;
  // Runs once the loser's checks passed, just before its proposal.
  m.injector().before_next = [&]() -> asio::awaitable<void> {
    // The whole create of web runs and commits here, while the create of api waits with its checks
    // already passed against a view that did not hold web.
    winner = (co_await m.backend().create_service(publishing("web"))).id;
  };
  const BackendError e =
      error_of([&] { run_on(m.rt(), m.backend().create_service(publishing("api"))); });
  // An empty id would mean that the hook did not run to its end, and the refusal below would then
  // prove nothing about the race.
  ASSERT_FALSE(winner.empty());
  EXPECT_EQ(e.kind(), Kind::Conflict);
  // The message gives web by name, which the backend can only learn from a view opened after the
  // lost claim, since web did not exist when the first checks ran.
  EXPECT_EQ(e.message(),
            fmt::format("port '8080' is already in use by service 'web' ({}) as an ingress port",
                        winner));
  // The loser must not be stored in part: the list holds the winner alone.
  const auto listed = run_on(m.rt(), m.backend().list_services());
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed.front().service.id.str(), winner);
}

// An update that adds a port a create took between the update's check and its commit is
// refused the same way, and the service keeps the ports it had.
TEST(Services, AnUpdateThatLosesAPortAtCommitIsRefused) {
  SingleManager m;
  // Built ahead of the hook and used twice: as the service that takes the port, and as the source
  // of the endpoint that the update tries to add.
  api::ServiceCreateOptions web = create_options("web");
  web.spec.endpoint = core::EndpointSpec{
      core::EndpointMode::Dnsrr,
      {core::PortConfig{"", core::PortProtocol::Tcp, 80, 8080, core::PublishMode::Ingress}}};
  // The service api starts without an endpoint, so port 8080 is new to it and has to be claimed
  // when the update commits.
  const std::string api_id = run_on(m.rt(), m.backend().create_service(create_options("api"))).id;
  // Reads the store anew at each call, so one helper gives both the version to send with the
  // update and the state left after the refusal.
  const auto stored = [&] { return *m.store().view().service(core::Id::checked(api_id)); };
  std::string winner;
  m.injector().before_next = [&]() -> asio::awaitable<void> {
    winner = (co_await m.backend().create_service(web)).id;
  };
  api::ServiceUpdateOptions update;
  // Starts from the stored specification, so that the endpoint is the only difference and nothing
  // else can cause the refusal.
  update.spec = stored().spec;
  update.spec.endpoint = web.spec.endpoint;
  const BackendError e = error_of([&] {
    run_on(m.rt(), m.backend().update_service(api_id, stored().meta.version.value, update));
  });
  ASSERT_FALSE(winner.empty());
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(),
            fmt::format("port '8080' is already in use by service 'web' ({}) as an ingress port",
                        winner));
  // The service had no endpoint before the update, so finding none now shows that nothing of the
  // refused specification was stored.
  EXPECT_FALSE(stored().spec.endpoint);
}

// A standalone container's own service is the container's: the service list leaves it out and
// the service verbs answer not found for its name, id and id prefix, changing nothing.
TEST(Services, TheServiceVerbsDoNotSeeAStandaloneContainer) {
  SingleManager m;
  const core::Service victim = container_service_named("victim");
  // Proposed straight to the store, so that the container's service exists without any of the
  // verbs under test having a part in it.
  m.propose({core::StoreAction::create(core::StoreObject{victim})});
  // Zero stands for a service that is not in the store. The assertion below rules it out at the
  // start, so the equality at the end of the test shows that the service is both still there and
  // unchanged.
  const auto stored_version = [&] {
    const cluster::StoreView view = m.store().view();
    const auto stored = view.service(victim.id);
    return stored ? stored->meta.version.value : 0;
  };
  const std::uint64_t version = stored_version();
  ASSERT_NE(version, 0U);
  // An ordinary service beside the container's: the list must leave out the one and keep the
  // other, which an empty list could not show.
  run_on(m.rt(), m.backend().create_service(create_options("web")));
  const auto listed = run_on(m.rt(), m.backend().list_services());
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed.front().service.spec.annotations.name, "web");
  for (const std::string& reference :
       {std::string("victim"), victim.id.str(), victim.id.str().substr(0, 6)}) {
    // Three verbs for each of three references make nine refusals. The update sends the right
    // version, so a version conflict cannot take the place of the not found error.
    for (const auto& [verb, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"inspect", [&] { run_on(m.rt(), m.backend().inspect_service(reference)); }},
             {"update",
              [&] {
                api::ServiceUpdateOptions options;
                options.spec = create_options("victim").spec;
                run_on(m.rt(), m.backend().update_service(reference, version, options));
              }},
             {"remove", [&] { run_on(m.rt(), m.backend().remove_service(reference)); }}}) {
      const BackendError e = error_of(call);
      EXPECT_EQ(e.kind(), Kind::NotFound) << verb << " " << reference;
      EXPECT_EQ(e.message(), fmt::format("service {} not found", reference)) << verb;
    }
  }
  EXPECT_EQ(stored_version(), version);
}

// The warning must reach two places: the caller, through the result of the create, and the log, as
// one warn entry that carries the service name.
TEST(Services, APublishedServiceWithoutHealthcheckIsWarned) {
  SingleManager m;
  auto o = create_options("pub");
  core::EndpointSpec endpoint;
  core::PortConfig port;
  // Only the two port numbers are set; protocol and publish mode keep the defaults of PortConfig.
  // No health check is set on the container, and that together with a published port is what draws
  // the warning.
  port.target_port = 80;
  port.published_port = 8080;
  endpoint.ports.push_back(port);
  o.spec.endpoint = endpoint;
  // Has to exist before the create runs, or the log entry would be written with nothing there to
  // catch it.
  logging::ScopedCapture capture;
  const auto created = run_on(m.rt(), m.backend().create_service(o));
  ASSERT_EQ(created.warnings.size(), 1U);
  EXPECT_TRUE(created.warnings[0].starts_with("service pub publishes ")) << created.warnings[0];
  EXPECT_EQ(capture.count({.level = logging::Level::warn, .fields = {{"name", "pub"}}}), 1U);
}

// The steps depend on their order: the two refusals come first and must leave the version as it
// was, then the update stores a previous specification, and only then can the rollback succeed.
TEST(Services, UpdateChecksTheVersionAndRollbackSwapsTheSpecs) {
  SingleManager m;
  const auto created = run_on(m.rt(), m.backend().create_service(create_options("web")));
  const auto stored = run_on(m.rt(), m.backend().inspect_service("web")).service;
  api::ServiceUpdateOptions update;
  update.spec = stored.spec;
  update.spec.task.container.image = "busybox:2";
  BackendError e = error_of([&] {
    // Any version other than the stored one will do. The refusal commits nothing, so the version
    // in `stored` stays good for the two calls after it.
    run_on(m.rt(), m.backend().update_service("web", stored.meta.version.value + 7, update));
  });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(),
            fmt::format("service {} has moved on (version {}, you sent {}); re-read it and retry",
                        created.id, stored.meta.version.value, stored.meta.version.value + 7));
  // Sent first to a service that was never updated, where there is no previous specification to
  // return to. The same options are used again once the update has stored one.
  api::ServiceUpdateOptions rollback;
  rollback.rollback = true;
  e = error_of([&] {
    run_on(m.rt(), m.backend().update_service("web", stored.meta.version.value, rollback));
  });
  EXPECT_EQ(e.message(),
            fmt::format("service {} has no previous spec to roll back to", created.id));
  {
    logging::ScopedCapture capture;
    run_on(m.rt(), m.backend().update_service("web", stored.meta.version.value, update));
    // Both states read none because a plain update does not set an update status by itself; the
    // log shows the state as the update leaves it.
    EXPECT_EQ(capture.count({.message = "service spec updated; the rolling updater starts a fresh "
                                        "rollout",
                             .fields = {{"from", "none"}, {"to", "none"}, {"rollback", "false"}}}),
              1U);
  }
  const auto updated = run_on(m.rt(), m.backend().inspect_service(created.id)).service;
  EXPECT_EQ(updated.spec.task.container.image, "busybox:2");
  // The update keeps the specification it replaces, and this is what the rollback below puts back.
  ASSERT_TRUE(updated.previous_spec);
  EXPECT_EQ(updated.previous_spec->task.container.image, "busybox");
  logging::ScopedCapture capture;
  // Sends the version read after the update. The one in `stored` is out of date by now and would
  // be refused as a conflict.
  run_on(m.rt(), m.backend().update_service("web", updated.meta.version.value, rollback));
  EXPECT_EQ(capture.count({.fields = {{"from", "none"}, {"to", "rollback_started"}}}), 1U);
  const auto rolled = run_on(m.rt(), m.backend().inspect_service("web")).service;
  // The image is the one from before the update, busybox in place of busybox:2, though the
  // rollback options carried no image at all.
  EXPECT_EQ(rolled.spec.task.container.image, "busybox");
  ASSERT_TRUE(rolled.update_status);
  EXPECT_EQ(rolled.update_status->message, "manually requested rollback");
}

// Repeated for five rounds, since the two updates may interleave differently each time and a
// single round could pass by luck.
TEST(Services, TwoConcurrentUpdatesWithOneVersionCommitOnce) {
  SingleManager m;
  run_on(m.rt(), m.backend().create_service(create_options("web")));
  const auto stored = run_on(m.rt(), m.backend().inspect_service("web")).service;
  for (int round = 0; round < 5; ++round) {
    // Read again in each round, because the update that won the round before has moved the version
    // on.
    const auto current = run_on(m.rt(), m.backend().inspect_service("web")).service;
    std::vector<std::future<std::vector<std::string>>> updates;
    for (int i = 0; i < 2; ++i) {
      api::ServiceUpdateOptions o;
      o.spec = current.spec;
      // The tag holds the round and the writer, as in busybox:3.1, so the two updates of a round
      // differ from each other and from what is stored.
      o.spec.task.container.image = fmt::format("busybox:{}.{}", round, i);
      // co_spawn starts each update without waiting for it, so both can be under way with the same
      // version. The loser may find the version already changed at its own check or be refused
      // later, and the test accepts both as long as the error is a conflict.
      updates.push_back(asio::co_spawn(
          m.rt().executor(), m.backend().update_service("web", current.meta.version.value, o),
          asio::use_future));
    }
    int ok = 0;
    for (auto& f : updates) {
      try {
        // get() rethrows what the coroutine threw, so reaching the next line means that this
        // update was committed.
        f.get();
        ++ok;
      } catch (const BackendError& e) {
        EXPECT_EQ(e.kind(), Kind::Conflict) << e.message();
      }
    }
    // Two successes would mean that one update silently overwrote the other; none would mean that
    // they blocked each other.
    EXPECT_EQ(ok, 1) << "round " << round;
  }
  EXPECT_GT(run_on(m.rt(), m.backend().inspect_service("web")).service.meta.version.value,
            stored.meta.version.value);
}

TEST(Services, RemoveThenInspectIsNotFound) {
  SingleManager m;
  run_on(m.rt(), m.backend().create_service(create_options("web")));
  logging::ScopedCapture capture;
  run_on(m.rt(), m.backend().remove_service("web"));
  // The entry is written after the removal has committed and still carries the name, which the
  // backend kept from before.
  EXPECT_EQ(capture.count({.message = "service removed", .fields = {{"name", "web"}}}), 1U);
  const BackendError e = error_of([&] { run_on(m.rt(), m.backend().inspect_service("web")); });
  EXPECT_EQ(e.kind(), Kind::NotFound);
  EXPECT_EQ(e.message(), "service web not found");
}

// Three services of different modes go through one call, so the test also shows that each task is
// counted for its own service only.
TEST(Services, SummaryCountsByMode) {
  core::Service replicated = service_named("r");
  replicated.spec.mode = core::ServiceMode::replicated(3);
  core::Service job = service_named("j");
  // Four completions are wanted, and the job stands at specification version 2, so that tasks of
  // version 1 can play an earlier iteration.
  job.spec.mode = core::ServiceMode{core::ServiceMode::ReplicatedJob{std::nullopt, 4}};
  job.spec_version = 2;
  core::Service global = service_named("g");
  global.spec.mode = core::ServiceMode{core::ServiceMode::Global{}};
  std::vector<cluster::Shared<core::Task>> tasks;
  // The slot is the number of tasks added so far plus one, so it differs for every task across the
  // three services. The counts do not read it.
  const auto add = [&](const core::Service& s, core::TaskState state, std::uint64_t version,
                       core::DesiredState desired = core::DesiredState::Running) {
    core::Task t = task_of(s, tasks.size() + 1, state);
    t.spec_version = version;
    t.desired_state = desired;
    tasks.push_back(std::make_shared<const core::Task>(std::move(t)));
  };
  add(replicated, core::TaskState::Running, 0);
  add(replicated, core::TaskState::Running, 0);
  // A completed task of a replicated service counts as completed although it is no longer wanted,
  // which gives r its completed count of 1.
  add(replicated, core::TaskState::Complete, 0, core::DesiredState::Shutdown);
  for (int i = 0; i < 3; ++i) add(job, core::TaskState::Complete, 2, core::DesiredState::Complete);
  add(job, core::TaskState::Complete, 1, core::DesiredState::Complete);  // an earlier spec
  add(job, core::TaskState::Running, 2);
  add(job, core::TaskState::Running, 2);
  // Of the three global tasks, the one meant to run and the one meant to be ready make up the
  // desired count of 2, the one being shut down is left out, and only the first is running.
  add(global, core::TaskState::Running, 0);
  add(global, core::TaskState::Pending, 0, core::DesiredState::Ready);
  add(global, core::TaskState::Shutdown, 0, core::DesiredState::Shutdown);
  const std::vector<cluster::Shared<core::Service>> all = {
      std::make_shared<const core::Service>(replicated), std::make_shared<const core::Service>(job),
      std::make_shared<const core::Service>(global)};
  // No node sets are passed, so no task is left out on account of its node.
  const auto summaries = services::summaries(all, tasks);
  ASSERT_EQ(summaries.size(), 3U);
  struct Want {
    std::string name;
    std::uint64_t running, desired, completed;
  };
  // The services went in as r, j, g and come back sorted by name. For j the three completions of
  // version 2 appear as running as well, in spite of two tasks at work, and the one of version 1
  // is missing. For r desired is 3 from its mode, though only two of its tasks are wanted.
  const Want want[] = {{"g", 1, 2, 0}, {"j", 3, 4, 3}, {"r", 2, 3, 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(summaries[i].service.spec.annotations.name, want[i].name);
    EXPECT_EQ(summaries[i].running, want[i].running) << want[i].name;
    EXPECT_EQ(summaries[i].desired, want[i].desired) << want[i].name;
    EXPECT_EQ(summaries[i].completed, want[i].completed) << want[i].name;
  }
}

// A global job reads as the stock client shows it, "running/desired (completed/completed+desired
// completed)": desired are the runs still to complete, and the run of a node the cluster no
// longer holds counts for nothing (one node left whose run completed: 0/0 (1/1 completed)).
TEST(Services, AGlobalJobCountsItsRunsOnTheNodesItHas) {
  core::Service sweep = service_named("sweep");
  sweep.spec.mode = core::ServiceMode::global_job();
  sweep.spec_version = 2;
  const core::Id kept = core::Id::generate();
  const core::Id removed = core::Id::generate();
  const core::Id down = core::Id::generate();
  // The version defaults to the job's current one, 2; only the last case passes 1, to make a run
  // of an earlier iteration.
  const auto run = [&](const core::Id& node, core::TaskState state, std::uint64_t version = 2) {
    core::Task t = task_of(sweep, 0, state);
    t.node_id = node;
    t.spec_version = version;
    t.desired_state = core::DesiredState::Running;  // a job's runs keep it when they end
    return std::make_shared<const core::Task>(std::move(t));
  };
  struct Case {
    std::string name;
    std::vector<cluster::Shared<core::Task>> tasks;
    std::uint64_t running, desired, completed;
  };
  // In the first case the run on `removed` drops out, as its node is not in the set, which leaves
  // one completion and nothing desired. The run on the down node is held and wanted but not
  // running, so it reads 0 of 1. The last run has version 1 against the job's 2 and leaves all
  // three counts at zero.
  const Case cases[] = {
      {"one node left, its run completed",
       {run(kept, core::TaskState::Complete), run(removed, core::TaskState::Complete)},
       0,
       0,
       1},
      {"both runs completed", {run(kept, core::TaskState::Complete)}, 0, 0, 1},
      {"a run under way", {run(kept, core::TaskState::Running)}, 1, 1, 0},
      {"a run on a down node", {run(down, core::TaskState::Running)}, 0, 1, 0},
      {"a run of an earlier iteration", {run(kept, core::TaskState::Complete, 1)}, 0, 0, 0},
  };
  const std::vector<cluster::Shared<core::Service>> all = {
      std::make_shared<const core::Service>(sweep)};
  for (const auto& c : cases) {
    // `down` is in both sets, since a down node still belongs to the cluster, while `removed` is
    // in neither. That is the whole difference between a run that stays desired and one that is
    // ignored.
    const auto summaries = services::summaries(
        all, c.tasks, {down.str()}, std::unordered_set<std::string>{kept.str(), down.str()});
    ASSERT_EQ(summaries.size(), 1U);
    EXPECT_EQ(summaries[0].running, c.running) << c.name;
    EXPECT_EQ(summaries[0].desired, c.desired) << c.name;
    EXPECT_EQ(summaries[0].completed, c.completed) << c.name;
  }
}

// A worker died and its tasks were replaced on another node: its tasks still read running in
// the store (the node cannot report their end), but the list counts only those on live nodes.
TEST(Services, TheRunningCountLeavesOutTasksOfDownNodes) {
  SingleManager m;
  core::Service web = service_named("web");
  web.spec.mode = core::ServiceMode::replicated(3);
  const core::Node alive = node_named("worker-1");
  // Marked down but still stored as a node, which is how list_services learns to leave its tasks
  // out.
  const core::Node dead = node_named("worker-2", core::NodeState::Down);
  std::vector<core::StoreAction> actions = {core::StoreAction::create(core::StoreObject{web}),
                                            core::StoreAction::create(core::StoreObject{alive}),
                                            core::StoreAction::create(core::StoreObject{dead})};
  for (std::uint64_t slot = 1; slot <= 3; ++slot) {
    core::Task replacement = task_of(web, slot, core::TaskState::Running);
    replacement.node_id = alive.id;
    actions.push_back(core::StoreAction::create(core::StoreObject{replacement}));
  }
  for (std::uint64_t slot = 1; slot <= 3; ++slot) {
    // The same three slots as the replacements, reported as running on the dead node. The store
    // then holds six running tasks for a service of three replicas, and counting them by state
    // alone would give 6.
    core::Task stale = task_of(web, slot, core::TaskState::Running);
    stale.node_id = dead.id;
    stale.desired_state = core::DesiredState::Shutdown;
    actions.push_back(core::StoreAction::create(core::StoreObject{stale}));
  }
  m.propose(std::move(actions));
  const auto listed = run_on(m.rt(), m.backend().list_services());
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].running, 3U);
  // Desired comes from the replica count in the mode and not from the tasks, so it is 3 as well.
  EXPECT_EQ(listed[0].desired, 3U);
}

TEST(Services, TaskFilterTable) {
  SingleManager m;
  core::Service web = service_named("web");
  core::Service webapp = service_named("webapp");
  // Ids that no name filter of this table can be a prefix of.
  web.id = core::Id::checked("0" + std::string(24, '7'));
  webapp.id = core::Id::checked("1" + std::string(24, '7'));
  // Only the task of slot 2 is placed on this node; the others have no such assignment, which is
  // why the node filter selects web.2 alone.
  core::Node node = node_named("worker-1");
  std::vector<core::StoreAction> actions = {core::StoreAction::create(core::StoreObject{web}),
                                            core::StoreAction::create(core::StoreObject{webapp}),
                                            core::StoreAction::create(core::StoreObject{node})};
  std::map<std::uint64_t, core::Id> by_slot;
  // Slots 1, 10, 15 and 19 share the prefix web.1, and 2 against 10 tells numeric order from text
  // order. Slots 2, 10, 15 and 20 each get one property that a single kind of filter looks for.
  for (std::uint64_t slot : {1, 2, 10, 15, 19, 20}) {
    core::Task t = task_of(web, slot);
    if (slot == 2) t.node_id = node.id;
    if (slot == 10) t.spec.container.labels["tier"] = "front";
    if (slot == 20) t.desired_state = core::DesiredState::Shutdown;
    // The image alone differs from the service's specification, which makes this the one task a
    // rolling update would replace.
    if (slot == 15) t.spec.container.image = "other:2";
    by_slot.emplace(slot, t.id);
    actions.push_back(core::StoreAction::create(core::StoreObject{t}));
  }
  const core::Task other = task_of(webapp, 1);
  actions.push_back(core::StoreAction::create(core::StoreObject{other}));
  m.propose(std::move(actions));

  // Goes through list_tasks and not straight to matches, so each case also checks the sort order
  // and the `up_to_date` filter, which matches does not apply.
  const auto slots_of = [&](api::TaskFilters f) {
    std::vector<std::string> out;
    for (const auto& summary : run_on(m.rt(), m.backend().list_tasks(std::move(f)))) {
      out.push_back(services::task_name(summary.task));
    }
    return out;
  };
  struct Case {
    const char* name;
    api::TaskFilters filters;
    std::vector<std::string> want;
  };
  // Lets a table row state only the fields it sets; the rest of the filter stays empty and so puts
  // no condition on the task.
  const auto filter = [](auto set) {
    api::TaskFilters f;
    set(f);
    return f;
  };
  // The expected names are compared in order. The service filter web must not take in webapp,
  // because a service name has to match in full, while the name filter web.1 works by prefix and
  // takes in four slots.
  const Case cases[] = {
      {"no filter", {}, {"web.1", "web.2", "web.10", "web.15", "web.19", "web.20", "webapp.1"}},
      {"name web.1 matches slots 1 and 10-19",
       filter([](api::TaskFilters& f) { f.names = {"web.1"}; }),
       {"web.1", "web.10", "web.15", "web.19"}},
      {"service by name",
       filter([](api::TaskFilters& f) { f.services = {"web"}; }),
       {"web.1", "web.2", "web.10", "web.15", "web.19", "web.20"}},
      {"service by id prefix",
       filter([&](api::TaskFilters& f) { f.services = {webapp.id.str().substr(0, 6)}; }),
       {"webapp.1"}},
      {"a prefix of a service name matches nothing",
       filter([](api::TaskFilters& f) { f.services = {"we"}; }),
       {}},
      {"node by name", filter([](api::TaskFilters& f) { f.nodes = {"worker-1"}; }), {"web.2"}},
      {"desired state",
       filter([](api::TaskFilters& f) { f.desired_states = {core::DesiredState::Shutdown}; }),
       {"web.20"}},
      {"label value", filter([](api::TaskFilters& f) { f.labels["tier"] = "front"; }), {"web.10"}},
      {"label key",
       filter([](api::TaskFilters& f) { f.labels["tier"] = std::nullopt; }),
       {"web.10"}},
      {"two lists combine",
       filter([](api::TaskFilters& f) {
         // Each list on its own would select something, four tasks of web and one of webapp, but
         // no task satisfies both, so the result is empty.
         f.names = {"web.1"};
         f.services = {"webapp"};
       }),
       {}},
      {"id prefix",
       filter([&](api::TaskFilters& f) { f.ids = {other.id.str().substr(0, 10)}; }),
       {"webapp.1"}},
      // Only a task its rolling update would replace is behind: a spec that differs, not a
      // version number.
      {"up to date",
       filter([](api::TaskFilters& f) { f.up_to_date = true; }),
       {"web.1", "web.2", "web.19", "web.20", "webapp.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(slots_of(c.filters), c.want) << c.name;
}

// The reference is a service name and not a task, so the lookup has to choose among the service's
// tasks.
TEST(Services, InspectTaskByServiceNameAnswersTheNewestLiveTask) {
  SingleManager m;
  const core::Service web = service_named("web");
  // Created later than the live task, at 2000 against 1000, so a choice by creation time alone
  // would return this one. Its desired state of Remove is what must rule it out.
  core::Task removing = task_of(web, 1);
  removing.desired_state = core::DesiredState::Remove;
  removing.meta.created_at = Timestamp{2000, 0};
  core::Task live = task_of(web, 1);
  live.meta.created_at = Timestamp{1000, 0};
  m.propose({core::StoreAction::create(core::StoreObject{web}),
             core::StoreAction::create(core::StoreObject{removing}),
             core::StoreAction::create(core::StoreObject{live})});
  EXPECT_EQ(run_on(m.rt(), m.backend().inspect_task("web")).task.id, live.id);
}

// A node-local network is one bridge per node that every standalone container shares: a service
// is refused it, by name or by id, at create and at update.
TEST(Services, ALocalNetworkIsRefusedToAServiceAtCreateAndUpdate) {
  // Two networks are created for contrast: the bridge nb1, which services are refused, and ov1,
  // which the same service may use.
  SingleManager m;
  core::NetworkSpec local;
  local.annotations.name = "nb1";
  local.driver = core::NetworkDriver::Bridge;
  const auto nb1 = run_on(m.rt(), m.backend().create_network(local));
  core::NetworkSpec overlay;
  overlay.annotations.name = "ov1";
  run_on(m.rt(), m.backend().create_network(overlay));
  // One text serves all three refusals. It gives the network's name even when the specification
  // referred to it by id.
  const std::string refused =
      "The network nb1 cannot be used with services. Only networks scoped to the swarm can be "
      "used, such as those created with the overlay driver.";
  for (const std::string& target : {std::string("nb1"), nb1.id}) {
    auto o = create_options("web");
    o.spec.task.networks.push_back({target, {}});
    const BackendError e = error_of([&] { run_on(m.rt(), m.backend().create_service(o)); });
    EXPECT_EQ(e.kind(), Kind::Invalid) << target;
    EXPECT_EQ(e.message(), refused) << target;
  }
  // Neither of the two refused creates stored a service, so the name web is still free for the
  // create below.
  EXPECT_TRUE(run_on(m.rt(), m.backend().list_services()).empty());

  auto o = create_options("web");
  o.spec.task.networks.push_back({"ov1", {}});
  // The same service is accepted with ov1, which shows that the refusals above were about nb1 and
  // not about attaching a network as such.
  run_on(m.rt(), m.backend().create_service(o));
  const auto stored = run_on(m.rt(), m.backend().inspect_service("web")).service;
  api::ServiceUpdateOptions update;
  update.spec = stored.spec;
  // Added beside the valid attachment, so the refusal must come from checking every network of the
  // specification and not just the first.
  update.spec.task.networks.push_back({"nb1", {}});
  const BackendError e = error_of([&] {
    run_on(m.rt(), m.backend().update_service("web", stored.meta.version.value, update));
  });
  EXPECT_EQ(e.kind(), Kind::Invalid);
  EXPECT_EQ(e.message(), refused);
  // Still one attachment: the refused update did not store its second network.
  EXPECT_EQ(run_on(m.rt(), m.backend().inspect_service("web")).service.spec.task.networks.size(),
            1U);
}

}  // namespace
}  // namespace vorn::backend
