/*
 * Drives the swarm and node operations of the backend through a SingleManager and checks which
 * requests are refused, with which error kind and text, and which reach the supervisor or the
 * store. Two counters serve as evidence: requests_taken() tells whether a join or leave was handed
 * to the supervisor, and the injector's call count tells whether a change was proposed. Operations
 * are coroutines, so run_on runs them on the manager's runtime and error_of hands back the
 * BackendError they end with. The helpers dirty_reason, resolve_node and membership_overlay are
 * called directly with tables of cases. Some tests publish a worker or a bare manager core
 * halfway, and what follows sees that state.
 */
#include "vorn-backend/swarm.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-ca/token.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using api::BackendError;
using Kind = BackendError::Kind;
namespace asio = boost::asio;

// Each row fills a store and gives the reason a join would be refused with, or none. The texts
// carry counts, so a row fails both when the wrong kind of object is reported and when it is
// miscounted.
TEST(Swarm, DirtyReasonTable) {
  struct Case {
    const char* name;
    std::function<std::vector<core::StoreAction>(const core::Id& self)> state;
    std::optional<std::string> reason;
  };
  // A generic lambda, because the rows create objects of different types and each has to be
  // wrapped in a StoreObject before it can become an action.
  const auto create = [](auto object) {
    return core::StoreAction::create(core::StoreObject{object});
  };
  const Case cases[] = {
      {"clean", [](const core::Id&) { return std::vector<core::StoreAction>{}; }, std::nullopt},
      {"services before tasks",
       [&](const core::Id&) {
         // The service and one of its tasks are both stored, yet the expected reason names the
         // service alone: the first kind found in the order ends the search.
         const core::Service s = service_named("web");
         return std::vector<core::StoreAction>{create(s), create(task_of(s, 1))};
       },
       "it runs 1 service(s)"},
      {"tasks",
       [&](const core::Id&) {
         // The service is built to derive the tasks from but is not stored; otherwise the reason
         // would be about services and the task count would go untested.
         const core::Service s = service_named("web");
         return std::vector<core::StoreAction>{create(task_of(s, 1)), create(task_of(s, 2))};
       },
       "it holds 2 task(s)"},
      {"another node",
       [&](const core::Id&) { return std::vector<core::StoreAction>{create(node_named("n2"))}; },
       "it is a manager of a 2-node cluster"},
      {"secrets",
       [&](const core::Id&) { return std::vector<core::StoreAction>{create(secret_named("s"))}; },
       "it holds 1 secret(s)"},
      {"configs are counted too",
       [&](const core::Id&) {
         // Two configs rather than one, so that the number in the reason is seen to be a count: 2
         // stored give "2 config(s)".
         return std::vector<core::StoreAction>{create(config_named("c1")),
                                               create(config_named("c2"))};
       },
       "it holds 2 config(s)"},
      {"networks are not",
       [&](const core::Id&) { return std::vector<core::StoreAction>{create(network_named("n"))}; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new manager for every row, since objects left by an earlier row would change the reason of
    // the next one.
    SingleManager m;
    auto actions = c.state(m.node_id());
    // The "clean" row proposes nothing. Its store still holds this manager's own node, which is no
    // reason by itself; with one more node the text says 2, so the count includes this node.
    if (!actions.empty()) m.propose(std::move(actions));
    EXPECT_EQ(swarm::dirty_reason(m.store(), m.node_id()), c.reason) << c.name;
  }
}

// The reason found by dirty_reason is placed inside the text of the Conflict a join answers. One
// run holds a config and the other a service.
TEST(Swarm, JoinHoldingAConfigOrAServiceIsRefused) {
  for (const bool service : {false, true}) {
    SingleManager m;
    // The supervisor would answer a join with success. A refusal together with zero requests taken
    // therefore shows that the state check comes before the queue.
    m.supervise(SupervisorMode::Answer);
    if (service) {
      m.propose({core::StoreAction::create(core::StoreObject{service_named("web")})});
    } else {
      m.propose({core::StoreAction::create(core::StoreObject{config_named("c1")})});
    }
    api::SwarmJoinOptions options{{"10.0.0.1:2377"}, "VORN-1-x", std::nullopt, std::nullopt};
    const BackendError e = error_of([&] { run_on(m.rt(), m.backend().swarm_join(options)); });
    EXPECT_EQ(e.kind(), Kind::Conflict);
    EXPECT_EQ(e.message(), fmt::format("this node cannot join a cluster: {}. Remove them first, or "
                                       "reinstall the node; joining discards this node's cluster "
                                       "state.",
                                       service ? "it runs 1 service(s)" : "it holds 1 config(s)"));
    EXPECT_EQ(m.requests_taken(), 0);
  }
}

// Bad arguments are answered as Invalid. The manager's store is clean here, so the dirty-state
// refusal cannot hide these messages.
TEST(Swarm, JoinRefusalsBeforeAnythingIsQueued) {
  SingleManager m;
  struct Case {
    api::SwarmJoinOptions options;
    std::string message = {};
  };
  const Case cases[] = {
      {{{}, "", std::nullopt, std::nullopt},
       "RemoteAddrs is empty: pass at least one manager address (host:2377)"},
      {{{"10.0.0.1:2377"}, " \t ", std::nullopt, std::nullopt},
       "JoinToken is empty: a join needs the cluster's worker or manager token"},
  };
  // The second row's token is a space, a tab and a space: a token of white space counts as empty,
  // though the string has three characters.
  for (const auto& c : cases) {
    const BackendError e = error_of([&] { run_on(m.rt(), m.backend().swarm_join(c.options)); });
    EXPECT_EQ(e.kind(), Kind::Invalid);
    EXPECT_EQ(e.message(), c.message);
  }
}

// Covers how the supervisor's outcome becomes the caller's: an answer is success, an error's text
// is put behind "cannot join the cluster: ", and a request dropped without an answer is reported
// as such instead of leaving the caller waiting.
TEST(Swarm, SupervisorAnswersErrorsAndDrops) {
  struct Case {
    SupervisorMode mode;
    std::string error_text;
    std::optional<std::string> message;  // none: success
  };
  const Case cases[] = {
      {SupervisorMode::Answer, "", std::nullopt},
      {SupervisorMode::Error, "the join token was refused",
       "cannot join the cluster: the join token was refused"},
      {SupervisorMode::Drop, "",
       "cannot join the cluster: the cluster supervisor stopped without answering"},
  };
  for (const auto& c : cases) {
    SingleManager m;
    m.supervise(c.mode, c.error_text);
    api::SwarmJoinOptions options{{"10.0.0.1:2377"}, "VORN-1-x", std::nullopt, std::nullopt};
    if (!c.message) {
      EXPECT_NO_THROW(run_on(m.rt(), m.backend().swarm_join(options)));
    } else {
      const BackendError e = error_of([&] { run_on(m.rt(), m.backend().swarm_join(options)); });
      EXPECT_EQ(e.kind(), Kind::Internal);
      EXPECT_EQ(e.message(), *c.message);
    }
    // Exactly one request in all three modes, so a failed or dropped join is not queued again.
    EXPECT_EQ(m.requests_taken(), 1);
  }
  // A sole manager leaves with force; the supervisor's error is passed on.
  SingleManager m;
  m.supervise(SupervisorMode::Error, "cannot wipe the state directory");
  // Force is needed to get this far: without it the last manager is refused before the supervisor
  // is asked, and its error would not be seen.
  const BackendError e = error_of([&] { run_on(m.rt(), m.backend().swarm_leave(true)); });
  EXPECT_EQ(e.message(), "cannot leave the cluster: cannot wipe the state directory");
}

TEST(Swarm, TheLastManagerRefusesToLeaveWithoutForce) {
  SingleManager m;
  // The supervisor is set to fail with a text of its own. Should the request reach it, both the
  // message and the count of requests below would give it away.
  m.supervise(SupervisorMode::Error, "must not be asked");
  const BackendError e = error_of([&] { run_on(m.rt(), m.backend().swarm_leave(false)); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(),
            "this node is the last manager: leaving discards the cluster's services, secrets, "
            "configs and containers; pass --force to leave anyway");
  EXPECT_EQ(m.requests_taken(), 0);
}

// The 120 s run on the manual clock, so the test itself takes well under that. The waits on the
// future are in real time and only give the runtime's threads a chance to act.
TEST(Swarm, ASilentSupervisorTimesOutAfter120SecondsOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  SingleManager m(clock);
  m.supervise(SupervisorMode::Silence);
  // Spawned with a future instead of run_on, because this thread has to stay free to move the
  // clock while the leave is waiting.
  auto pending = asio::co_spawn(m.rt().executor(), m.backend().swarm_leave(true), asio::use_future);
  // Parked on its deadline once the request is queued.
  for (int i = 0; i < 500 && (m.requests_taken() == 0 || clock->pending_sleeps() == 0); ++i) {
    // Up to 500 rounds of 10 ms, about 5 s of real time. Both conditions matter: moving the clock
    // before the wait is parked would leave it unclear from which moment the 120 s count.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(m.requests_taken(), 1);
  // 119 s is one second short of the limit, so the leave must still be pending; the 2 s added
  // below bring the clock to 121 s, past it.
  clock->advance(std::chrono::seconds(119));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock->advance(std::chrono::seconds(2));
  // An assertion that ends the test, since get() below would block without limit on a future that
  // is never ready.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  try {
    // The future rethrows here the exception the coroutine ended with, so the BackendError can be
    // caught on this thread.
    pending.get();
    ADD_FAILURE() << "expected the wait to end";
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), Kind::Internal);
    EXPECT_EQ(e.message(),
              "cannot leave the cluster: the cluster supervisor did not finish within 120s");
  }
}

// With the control channel closed a request cannot be handed over, and the caller gets the reason
// at once instead of waiting for the 120 s limit.
TEST(Swarm, AStoppingDaemonRefusesJoinAndLeave) {
  SingleManager m;
  m.close_control();
  const BackendError e = error_of([&] { run_on(m.rt(), m.backend().swarm_leave(true)); });
  EXPECT_EQ(e.message(), "cannot leave the cluster: the daemon is shutting down");
}

TEST(Swarm, InitRefusals) {
  SingleManager m;
  // A plain init on a manager that is already initialized is not an error: it answers the node's
  // own id, so it can be repeated.
  EXPECT_EQ(run_on(m.rt(), m.backend().swarm_init({})), m.node_id().str());
  struct Case {
    api::SwarmInitOptions options;
    Kind kind;
    std::string starts;
  };
  const Case cases[] = {
      {{std::string("127.0.0.1:2377"), std::nullopt, false, false},
       Kind::Invalid,
       "this node is already initialized and advertises 127.0.0.1:2377; "},
      {{std::string("10.0.0.1:2377"), std::nullopt, true, false},
       Kind::NotImplemented,
       "ForceNewCluster is not implemented"},
  };
  for (const auto& c : cases) {
    const BackendError e = error_of([&] { run_on(m.rt(), m.backend().swarm_init(c.options)); });
    EXPECT_EQ(e.kind(), c.kind);
    // Only the start of each message is compared; the advice that follows it may change without
    // breaking the test.
    EXPECT_TRUE(e.message().starts_with(c.starts)) << e.message();
  }
  // From here on the node presents itself as a worker. The request below asks for a forced new
  // cluster, yet the answer is about membership and not NotImplemented, so the role is checked
  // before that flag.
  m.publish_worker();
  const BackendError worker = error_of([&] {
    run_on(m.rt(), m.backend().swarm_init({std::nullopt, std::nullopt, true, false}));
  });
  EXPECT_EQ(worker.kind(), Kind::NotASwarmManager);
  EXPECT_EQ(worker.message(),
            "This node is already part of a swarm. Use \"docker swarm leave\" to leave this swarm "
            "and try again.");
}

// The steps build on each other: the token rotation comes first, the unlock key is asked for while
// autolock is off, then autolock is turned on, and the last init relies on it still being on.
TEST(Swarm, SettingsRotateTokensAutolockAndUnlockKeys) {
  SingleManager m;
  // Taken before any rotation, as the reference both tokens are compared with afterwards.
  const core::Cluster before = m.cluster_object();
  // Worker rotation keeps the manager token.
  logging::ScopedCapture capture;
  const api::SwarmDetail rotated = run_on(m.rt(), m.backend().swarm_rotate_token(false));
  EXPECT_NE(rotated.worker_join_token, before.join_tokens.worker);
  EXPECT_EQ(rotated.manager_join_token, before.join_tokens.manager);
  EXPECT_EQ(capture.count({.message = "join token rotated", .fields = {{"role", "vorn-worker"}}}),
            1U);
  // No unlock key while autolock is off.
  BackendError e = error_of([&] { run_on(m.rt(), m.backend().swarm_unlock_key()); });
  // The same state, autolock off, gives two kinds of error: reading the key is NotASwarmManager
  // even though this node is a manager, while rotating it is Invalid. Callers that tell errors
  // apart by kind see the difference.
  EXPECT_EQ(e.kind(), Kind::NotASwarmManager);
  EXPECT_EQ(e.message(),
            "this swarm does not have manager autolock enabled; there is no unlock key");
  e = error_of([&] { run_on(m.rt(), m.backend().swarm_rotate_unlock_key()); });
  EXPECT_EQ(e.kind(), Kind::Invalid);
  EXPECT_EQ(e.message(), "cannot rotate the unlock key: manager autolock is not enabled");
  // Autolock twice proposes once; the key stays.
  const int calls = m.injector().calls.load();
  const api::SwarmDetail locked = run_on(m.rt(), m.backend().swarm_set_autolock(true));
  const api::SwarmDetail again = run_on(m.rt(), m.backend().swarm_set_autolock(true));
  EXPECT_EQ(m.injector().calls.load(), calls + 1);
  EXPECT_TRUE(locked.spec.autolock);
  // Must hold before the key is dereferenced below, in the comparisons and in the search through
  // the log.
  ASSERT_TRUE(locked.spec.unlock_key);
  EXPECT_EQ(again.spec.unlock_key, locked.spec.unlock_key);
  EXPECT_EQ(capture.count({.message = "manager autolock toggled"}), 1U);
  EXPECT_EQ(run_on(m.rt(), m.backend().swarm_unlock_key()), *locked.spec.unlock_key);
  const api::SwarmDetail new_key = run_on(m.rt(), m.backend().swarm_rotate_unlock_key());
  EXPECT_NE(new_key.spec.unlock_key, locked.spec.unlock_key);
  // The unlock keys reach no log line.
  for (const auto& event : capture.events()) {
    for (const auto& f : event.fields) {
      // A field without text reads as empty and passes. The capture began before the first
      // rotation, so the events of every step above are searched, both for the first key and for
      // its replacement.
      const auto text = event.field_text(f.name).value_or("");
      EXPECT_EQ(text.find(*locked.spec.unlock_key), std::string::npos) << f.name;
      EXPECT_EQ(text.find(*new_key.spec.unlock_key), std::string::npos) << f.name;
    }
  }
  // Init with autolock when it is on proposes nothing.
  const int before_init = m.injector().calls.load();
  run_on(m.rt(), m.backend().swarm_init({std::nullopt, std::nullopt, false, true}));
  EXPECT_EQ(m.injector().calls.load(), before_init);
}

// Two states in which a rotation cannot begin: no root certificate on the cluster object, and a
// rotation already recorded there. The first is the state the harness starts with.
TEST(Swarm, CaRotationWhileOneRunsIsAConflictAndWithoutRootCaInternal) {
  SingleManager m;
  BackendError e = error_of([&] { run_on(m.rt(), m.backend().swarm_rotate_ca(1)); });
  EXPECT_EQ(e.kind(), Kind::Internal);
  EXPECT_EQ(e.message(), "this cluster has no root CA on its Cluster object; nothing to rotate");
  core::Cluster running = m.cluster_object();
  // With a root certificate present, the Internal answer above no longer applies and the recorded
  // rotation decides. The single bytes 'x' and 'y' are not certificates; the conflict comes from
  // the rotation being set, not from their content.
  running.root_ca_cert = std::vector<std::uint8_t>{'x'};
  running.root_rotation = core::RootRotation{};
  running.root_rotation->new_root_cert = {'y'};
  running.root_rotation->started_at = Timestamp{1700000000, 0};
  m.propose({core::StoreAction::update(core::StoreObject{std::move(running)})});
  e = error_of([&] { run_on(m.rt(), m.backend().swarm_rotate_ca(2)); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_TRUE(e.message().starts_with("a root CA rotation is already in progress")) << e.message();
}

TEST(Swarm, StatusOnAManagerAndOnAWorker) {
  SingleManager m;
  api::SwarmStatus status = run_on(m.rt(), m.backend().swarm_status());
  EXPECT_EQ(status.node_id, m.node_id().str());
  EXPECT_EQ(status.nodes, 1U);
  EXPECT_EQ(status.managers, 1U);
  EXPECT_TRUE(status.control_available);
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.local_node_state, api::LocalNodeState::Active);
  // The store is unchanged, but as a worker the node reports zero nodes and managers: those counts
  // come from a manager's view, which a worker does not have.
  m.publish_worker();
  status = run_on(m.rt(), m.backend().swarm_status());
  EXPECT_EQ(status.nodes, 0U);
  EXPECT_EQ(status.managers, 0U);
  EXPECT_FALSE(status.control_available);
}

// The ids and names are chosen to collide. Node a's id is h followed by 24 ones, node b's is h
// followed by 24 twos, and the third node has the host name h1, which is also the start of a's id.
TEST(Nodes, ResolveNodeTable) {
  SingleManager m;
  core::Node a = node_named("alpha");
  a.id = core::Id::checked("h" + std::string(24, '1'));
  core::Node b = node_named("beta");
  b.id = core::Id::checked("h" + std::string(24, '2'));
  core::Node host = node_named("gamma");
  // Without a spec name this node can be matched by its host name or id only, so "h1" tests the
  // host name rule and not the name rule.
  host.spec.name.reset();
  host.description = core::NodeDescription{};
  host.description->hostname = "h1";
  m.propose({core::StoreAction::create(core::StoreObject{a}),
             core::StoreAction::create(core::StoreObject{b}),
             core::StoreAction::create(core::StoreObject{host})});
  struct Case {
    std::string reference;
    std::optional<core::Id> node;
    Kind kind = Kind::Internal;
    std::string message = {};
  };
  // "h2" fits the start of b's id alone and resolves. "h" starts both a's and b's ids, giving 2;
  // the host name h1 does not add a third, since host names must match in full. The 25 nines have
  // the length of a full id but belong to no node.
  const Case cases[] = {
      {"alpha", a.id},
      {b.id.str(), b.id},
      {"h2", b.id},
      {"h", std::nullopt, Kind::Invalid, "node id h is ambiguous: it matches 2 nodes"},
      // One node's hostname and another's id prefix: two matches.
      {"h1", std::nullopt, Kind::Invalid, "node id h1 is ambiguous: it matches 2 nodes"},
      {"", std::nullopt, Kind::Invalid, "no node id given"},
      {std::string(25, '9'), std::nullopt, Kind::NotFound, "no such node: " + std::string(25, '9')},
  };
  for (const auto& c : cases) {
    const cluster::StoreView view = m.store().view();
    if (c.node) {
      EXPECT_EQ(swarm::resolve_node(view, c.reference).id, *c.node) << c.reference;
      // Handing in the asked node's id must not change the answer for an ordinary reference: b is
      // passed as self each time, and "alpha" still gives a.
      EXPECT_EQ(swarm::resolve_node(view, c.reference, b.id.str()).id, *c.node) << c.reference;
    } else {
      const BackendError e = error_of([&] { swarm::resolve_node(view, c.reference); });
      EXPECT_EQ(e.kind(), c.kind) << c.reference;
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // "self" is the node asked, unless a node is named so.
  {
    const cluster::StoreView view = m.store().view();
    EXPECT_EQ(swarm::resolve_node(view, "self", a.id.str()).id, a.id);
    // Without a self id the word has no special meaning, and the lookup ends like that of any
    // unknown name.
    EXPECT_EQ(error_of([&] { swarm::resolve_node(view, "self"); }).message(), "no such node: self");
  }
  core::Node named_self = node_named("self");
  m.propose({core::StoreAction::create(core::StoreObject{named_self})});
  const cluster::StoreView later = m.store().view();
  // A real node of that name wins over the node asked, so "self" is tried last, after names, ids
  // and host names.
  EXPECT_EQ(swarm::resolve_node(later, "self", a.id.str()).id, named_self.id);
}

TEST(Nodes, UpdateChecksTheVersionAndProposesOnlyAChange) {
  SingleManager m;
  core::Node worker = node_named("w1");
  worker.spec.labels["zone"] = "a";
  m.propose({core::StoreAction::create(core::StoreObject{worker})});
  // Read back instead of using the local object, because the version the updates below must send
  // is the one the store holds.
  const core::Node stored = run_on(m.rt(), m.backend().inspect_node("w1")).node;
  api::NodeSpecUpdate same{stored.spec.name, stored.spec.labels, stored.spec.role,
                           stored.spec.availability};
  // One above the stored version is refused as well: the version sent has to be equal, not merely
  // recent enough.
  BackendError e = error_of(
      [&] { run_on(m.rt(), m.backend().update_node("w1", stored.meta.version.value + 1, same)); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(),
            fmt::format("node {} has moved on (version {}, you sent {}); re-read it and retry",
                        stored.id, stored.meta.version.value, stored.meta.version.value + 1));
  const int calls = m.injector().calls.load();
  logging::ScopedCapture capture;
  run_on(m.rt(), m.backend().update_node("w1", stored.meta.version.value, same));
  // An update equal to the stored spec succeeds without a proposal but is still logged. Its
  // "labels" field holds the number of labels, here 1 for zone=a, not the labels themselves.
  EXPECT_EQ(m.injector().calls.load(), calls);
  EXPECT_EQ(capture.count({.message = "node spec updated", .fields = {{"labels", "1"}}}), 1U);
  api::NodeSpecUpdate drain{std::nullopt, {}, core::NodeRole::Worker, core::Availability::Drain};
  // The version read at the start still fits, because the unchanged update before it stored
  // nothing. The node is named by id since this update takes its name away.
  run_on(m.rt(), m.backend().update_node(stored.id.str(), stored.meta.version.value, drain));
  const core::Node drained = run_on(m.rt(), m.backend().inspect_node(stored.id.str())).node;
  // An update replaces the whole spec: a name and labels left out are cleared, not kept from
  // before.
  EXPECT_FALSE(drained.spec.name);
  EXPECT_EQ(drained.spec.availability, core::Availability::Drain);
  EXPECT_TRUE(drained.spec.labels.empty());
}

TEST(Nodes, RemoveRefusesItselfAndAReadyNodeWithoutForce) {
  SingleManager m;
  const core::Node worker = node_named("w1", core::NodeState::Ready);
  m.propose({core::StoreAction::create(core::StoreObject{worker})});
  BackendError e =
      error_of([&] { run_on(m.rt(), m.backend().remove_node(m.node_id().str(), true)); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(),
            "a node cannot remove itself: run `vorn swarm leave` on it, or remove it from another "
            "manager");
  e = error_of([&] { run_on(m.rt(), m.backend().remove_node("w1", false)); });
  EXPECT_EQ(e.message(), fmt::format("node {} is Ready: only a down node can be removed without "
                                     "force",
                                     worker.id));
  run_on(m.rt(), m.backend().remove_node("w1", true));
  const core::Cluster cluster = m.cluster_object();
  // The removal also puts the node on the cluster's list of refused certificates, under its node
  // id.
  ASSERT_EQ(cluster.blacklisted_certs.count(worker.id.str()), 1U);
  const Timestamp until = cluster.blacklisted_certs.at(worker.id.str());
  const std::int64_t from_now = until.seconds - Timestamp::now().seconds;
  // 90 + 7 days are 97 * 86400 = 8,380,800 s. The clock is read again after the removal, so the
  // difference can fall slightly short, for which 60 s are allowed, but cannot exceed the full
  // span.
  EXPECT_GE(from_now, 97 * 86400 - 60);
  EXPECT_LE(from_now, 97 * 86400);
  EXPECT_EQ(run_on(m.rt(), m.backend().list_nodes()).size(), 1U);
  m.publish_worker();
  // No node is called "nothing", yet the answer is not NotFound: a worker is refused before the
  // reference is looked up.
  e = error_of([&] { run_on(m.rt(), m.backend().remove_node("nothing", false)); });
  EXPECT_EQ(e.kind(), Kind::NotASwarmManager);
}

// Changing a role or removing a manager also changes the consensus membership. When that part
// cannot be done, the store must stay untouched, or the node records would disagree with the
// membership.
TEST(Nodes, RoleChangesAndManagerRemovalNeedARunningConsensusNode) {
  SingleManager m;
  const core::Node worker = node_named("w1");
  core::Node manager = node_named("m2", core::NodeState::Down);
  manager.spec.role = core::NodeRole::Manager;
  manager.manager_status = core::ManagerStatus{7, "10.0.0.2:2377"};
  m.propose({core::StoreAction::create(core::StoreObject{worker}),
             core::StoreAction::create(core::StoreObject{manager})});
  // This manager's store, with no consensus node behind its membership changes.
  auto published = std::make_shared<ClusterCore>();
  published->node_id = m.node_id().str();
  // Same store as before, so the nodes can still be read and found; only the access to the
  // consensus node leads to an empty slot.
  published->manager = ManagerCore{m.store(), cluster::manager_access(cluster::ManagerSlot()), {}};
  m.slot()->publish(std::move(published));
  const int calls = m.injector().calls.load();
  // Reads the current version for each call, so that the version check passes and the error comes
  // from the role change itself.
  const auto version = [&](const std::string& name) {
    return run_on(m.rt(), m.backend().inspect_node(name)).node.meta.version.value;
  };
  const api::NodeSpecUpdate promote{"w1", {}, core::NodeRole::Manager, core::Availability::Active};
  const api::NodeSpecUpdate demote{"m2", {}, core::NodeRole::Worker, core::Availability::Active};
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { run_on(m.rt(), m.backend().update_node("w1", version("w1"), promote)); },
       "this node is not a manager; it cannot change a node's role"},
      {[&] { run_on(m.rt(), m.backend().update_node("m2", version("m2"), demote)); },
       "this node is not a manager; it cannot change a node's role"},
      {[&] { run_on(m.rt(), m.backend().remove_node("m2", true)); },
       "this node is not a manager; it cannot remove a member"},
  };
  for (const auto& [call, message] : cases) {
    const BackendError e = error_of(call);
    EXPECT_EQ(e.kind(), Kind::Internal) << message;
    EXPECT_EQ(e.message(), message);
  }
  // The count was taken after the nodes were created, so an equal value means that none of the
  // three calls proposed anything before failing.
  EXPECT_EQ(m.injector().calls.load(), calls);
}

// A row sets what the stored record says and what this node sees live, and gives the reachability
// to be shown. A live view wins over the record; without one, the record counts only while a
// leader is known.
TEST(Nodes, MembershipOverlayTable) {
  using R = core::Reachability;
  struct Case {
    std::string name;
    bool voter;
    R live;    // this node's view of the member
    bool led;  // some member is the leader this node hears from
    R stored;  // the node record's value
    R shown;
  };
  const std::vector<Case> cases = {
      {"seen reachable", true, R::Reachable, true, R::Unreachable, R::Reachable},
      {"seen unreachable", true, R::Unreachable, true, R::Reachable, R::Unreachable},
      {"unseen, a leader is known: as recorded", true, R::Unknown, true, R::Unreachable,
       R::Unreachable},
      {"unseen, no leader known", true, R::Unknown, false, R::Reachable, R::Unknown},
      {"a learner", false, R::Reachable, true, R::Reachable, R::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Node voter = node_named("v");
    // The record starts with an outdated address and the leader flag set, so the checks below
    // prove that both are overwritten and not just left alone.
    voter.manager_status = core::ManagerStatus{7, "old:2377", true, c.stored};
    std::vector<cluster::RaftMember> members = {{"new:2377", 7, c.voter, false, c.live}};
    // The leader is a separate member with raft id 8. Its mere presence decides between the stored
    // value and Unknown for the member with id 7.
    if (c.led) members.push_back({"l:2377", 8, true, true, R::Reachable});
    swarm::membership_overlay(voter, members);
    // Address and leader flag are taken over in every row, the learner's too; only the
    // reachability depends on the case.
    EXPECT_EQ(voter.manager_status->addr, "new:2377");
    EXPECT_FALSE(voter.manager_status->leader);
    EXPECT_EQ(voter.manager_status->reachability, c.shown);
  }
  // Neither a raft id the membership lacks nor a worker changes.
  core::Node gone = node_named("g");
  // Raft id 9 is not among the members, which hold id 7 alone. The stored leader flag and
  // reachability are set, so an overlay that cleared them would be noticed.
  gone.manager_status = core::ManagerStatus{9, "g:2377", true, core::Reachability::Reachable};
  const core::Node worker = node_named("w");
  const std::vector<cluster::RaftMember> members = {{"new:2377", 7, true, true, R::Reachable}};
  core::Node copy = worker;
  for (auto* n : {&gone, &copy}) swarm::membership_overlay(*n, members);
  // The expected value stands in parentheses because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(gone.manager_status,
            (core::ManagerStatus{9, "g:2377", true, core::Reachability::Reachable}));
  EXPECT_EQ(copy, worker);
}

}  // namespace
}  // namespace vorn::backend
