// The frame every operation stands on: the published runtime, the manager check, the change loop
// and the mapping of proposal and membership failures.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/log/log_capture.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using api::BackendError;
using Kind = BackendError::Kind;

// Every cluster operation of this backend, called with harmless arguments.
std::vector<std::pair<std::string, std::function<void(SingleManager&)>>> cluster_operations() {
  using F = std::function<void(SingleManager&)>;
  // Brings lambdas of different types to one function type so they fit in a single table. The
  // operations' results are dropped, because the test looks only at the error thrown.
  const auto op = [](auto make) -> F { return [make](SingleManager& m) { make(m); }; };
  // The names serve failure messages only. The arguments mostly refer to objects that do not
  // exist, which does no harm as the manager check has to fail before they are looked up. An
  // operation missing from this list is not covered, so a new one has to be added by hand.
  return {
      {"create_service", op([](SingleManager& m) {
         api::ServiceCreateOptions o;
         o.spec.annotations.name = "web";
         run_on(m.rt(), m.backend().create_service(o));
       })},
      {"list_services", op([](SingleManager& m) { run_on(m.rt(), m.backend().list_services()); })},
      {"inspect_service",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().inspect_service("web")); })},
      {"update_service",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().update_service("web", 1, {})); })},
      {"remove_service",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().remove_service("web")); })},
      {"list_tasks", op([](SingleManager& m) { run_on(m.rt(), m.backend().list_tasks({})); })},
      {"inspect_task", op([](SingleManager& m) { run_on(m.rt(), m.backend().inspect_task("x")); })},
      {"list_networks", op([](SingleManager& m) { run_on(m.rt(), m.backend().list_networks()); })},
      {"inspect_network",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().inspect_network("n")); })},
      {"create_network", op([](SingleManager& m) {
         run_on(m.rt(), m.backend().create_network(core::NetworkSpec{}));
       })},
      {"remove_network",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().remove_network("n")); })},
      {"connect_network", op([](SingleManager& m) {
         run_on(m.rt(), m.backend().connect_network("n", {"c", {}}));
       })},
      {"disconnect_network", op([](SingleManager& m) {
         run_on(m.rt(), m.backend().disconnect_network("n", {"c", false}));
       })},
      {"create_secret",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().create_secret(core::SecretSpec{})); })},
      {"list_secrets", op([](SingleManager& m) { run_on(m.rt(), m.backend().list_secrets()); })},
      {"inspect_secret",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().inspect_secret("s")); })},
      {"remove_secret",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().remove_secret("s")); })},
      {"create_config",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().create_config(core::ConfigSpec{})); })},
      {"list_configs", op([](SingleManager& m) { run_on(m.rt(), m.backend().list_configs()); })},
      {"inspect_config",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().inspect_config("c")); })},
      {"remove_config",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().remove_config("c")); })},
      {"swarm_inspect", op([](SingleManager& m) { run_on(m.rt(), m.backend().swarm_inspect()); })},
      {"swarm_rotate_token",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().swarm_rotate_token(false)); })},
      {"swarm_set_autolock",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().swarm_set_autolock(true)); })},
      {"swarm_unlock_key",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().swarm_unlock_key()); })},
      {"swarm_rotate_unlock_key",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().swarm_rotate_unlock_key()); })},
      {"swarm_rotate_ca",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().swarm_rotate_ca(1)); })},
      {"list_nodes", op([](SingleManager& m) { run_on(m.rt(), m.backend().list_nodes()); })},
      {"inspect_node", op([](SingleManager& m) { run_on(m.rt(), m.backend().inspect_node("n")); })},
      {"update_node",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().update_node("n", 1, {})); })},
      {"remove_node",
       op([](SingleManager& m) { run_on(m.rt(), m.backend().remove_node("n", true)); })},
  };
}

// Tells apart two ways of having no manager: no runtime published at all, an internal error, and a
// runtime that is a worker's, with a kind of its own. Both must be found before an operation does
// anything else.
TEST(Frame, EveryClusterOperationAnswers500WithoutARuntimeAnd503OnAWorker) {
  SingleManager m;
  for (const auto& [name, call] : cluster_operations()) {
    // Each round has to clear the runtime again, since the round before left a worker published.
    m.publish_nothing();
    const BackendError none = error_of([&] { call(m); });
    EXPECT_EQ(none.kind(), Kind::Internal) << name;
    EXPECT_EQ(none.message(), kNoRuntime) << name;
    m.publish_worker();
    const BackendError worker = error_of([&] { call(m); });
    EXPECT_EQ(worker.kind(), Kind::NotASwarmManager) << name;
    EXPECT_EQ(worker.message(), api::kNotASwarmManagerMessage) << name;
  }
  // Both checks come ahead of the write path, so not one of the calls above may have reached the
  // proposer.
  EXPECT_EQ(m.injector().calls.load(), 0);
}

// A decision that writes one secret's update; its answer is the attempt it was made on.
std::function<Decision<int>(const cluster::StoreView&)> touch_secret(const core::Id& id,
                                                                     std::shared_ptr<int> seen) {
  // The counter is shared and not copied, so the caller sees the attempts even though the function
  // object may be copied on its way. The secret is read from the view handed in, which gives each
  // attempt the version current at that moment. It must exist there, as the result is dereferenced
  // without a check.
  return [id, seen](const cluster::StoreView& view) {
    core::Secret secret = *view.secret(id);
    secret.meta.updated_at = Timestamp::now();
    return Decision<int>{{core::StoreAction::update(core::StoreObject{std::move(secret)})},
                         ++*seen};
  };
}

// Pins the limit from both sides: five conflicts use up all attempts, while four leave a fifth
// that succeeds.
TEST(Frame, TheChangeLoopRetriesConflictsFromFreshViewsFiveTimes) {
  SingleManager m;
  const core::Secret secret = secret_named("s");
  m.propose({core::StoreAction::create(core::StoreObject{secret})});
  {
    // Every attempt meets a conflict. The decision is made anew for each one, so it is called five
    // times before the loop gives up with an error that names the operation.
    m.injector().conflicts = 5;
    auto seen = std::make_shared<int>(0);
    logging::ScopedCapture capture;
    const BackendError e = error_of([&] {
      run_on(m.rt(), m.backend().access().propose_from_view<int>("stop the container",
                                                                 touch_secret(secret.id, seen)));
    });
    EXPECT_EQ(e.kind(), Kind::Conflict);
    EXPECT_EQ(e.message(),
              "cannot stop the container: the object kept changing underneath (5 attempts)");
    EXPECT_EQ(*seen, 5);
    // Five messages for five conflicts: the last one is logged too, although no attempt follows
    // it.
    EXPECT_EQ(capture.count({.level = logging::Level::debug,
                             .message = "sequence conflict; retrying from a fresh view"}),
              5U);
  }
  {
    // Attempts 1 to 4 conflict and the fifth goes through. The answer is the one from the fifth
    // decision, 5, and not one kept from an earlier attempt.
    m.injector().conflicts = 4;
    auto seen = std::make_shared<int>(0);
    logging::ScopedCapture capture;
    const int answered = run_on(m.rt(), m.backend().access().propose_from_view<int>(
                                            "stop the container", touch_secret(secret.id, seen)));
    EXPECT_EQ(answered, 5);
    const auto retries =
        capture.matching({.level = logging::Level::debug,
                          .message = "sequence conflict; retrying from a fresh view",
                          .fields = {{"what", "stop the container"}}});
    // The count has to be right before the loop below compares the numbers, which run from 1 to 4
    // in the order of the attempts.
    ASSERT_EQ(retries.size(), 4U);
    for (std::size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(retries[i].field_text("attempt"), std::to_string(i + 1));
    }
    const cluster::StoreView view = m.store().view();
    // The answer alone would not show that anything was written. A version above the original one
    // proves that the update reached the store.
    EXPECT_GT(view.secret(secret.id)->meta.version.value, secret.meta.version.value);
  }
}

// A decision may find that there is nothing to change. Its answer is then returned directly, so
// such a request works even while writes are impossible.
TEST(Frame, AnEmptyDecisionAnswersWithoutProposingEvenWithoutALeader) {
  SingleManager m;
  // Set for the whole test. The first part must not notice it, the second part must fail on it.
  m.injector().failure = cluster::ForwardError::no_leader();
  const int answered = run_on(m.rt(), m.backend().access().propose_from_view<int>(
                                          "stop the container", [](const cluster::StoreView&) {
                                            return Decision<int>{{}, 7};
                                          }));
  EXPECT_EQ(answered, 7);
  // Zero calls shows that the empty decision was not proposed at all, rather than proposed with
  // the error ignored.
  EXPECT_EQ(m.injector().calls.load(), 0);
  // A decision with actions meets the missing leader.
  const core::Secret secret = secret_named("s");
  // The harness's own propose does not go through the injector: it succeeds despite the failure
  // set above and is missing from the call count checked at the end.
  m.propose({core::StoreAction::create(core::StoreObject{secret})});
  auto seen = std::make_shared<int>(0);
  const BackendError e = error_of([&] {
    run_on(m.rt(), m.backend().access().propose_from_view<int>("stop the container",
                                                               touch_secret(secret.id, seen)));
  });
  EXPECT_EQ(e.kind(), Kind::Unavailable);
  EXPECT_EQ(e.message(),
            "cannot stop the container: this cluster has no raft leader right now; writes are "
            "refused until one is elected");
  // A missing leader is not a sequence conflict, so the loop gives up after a single call instead
  // of using its remaining attempts.
  EXPECT_EQ(m.injector().calls.load(), 1);
}

// The retry loop is for sequence conflicts. An object that is gone would not come back in a fresh
// view, so the rejection is reported after the first call.
TEST(Frame, ANotFoundRejectionIsNotRetried) {
  SingleManager m;
  const core::Id gone = core::Id::generate();
  const BackendError e = error_of([&] {
    run_on(
        m.rt(),
        m.backend().access().propose_from_view<int>(
            "remove the container", [&](const cluster::StoreView&) {
              // The decision does not look for the object in the view, so it is the proposal that
              // gets rejected, not the decision that fails.
              return Decision<int>{{core::StoreAction::remove(core::ObjectKind::Service, gone)}, 0};
            }));
  });
  EXPECT_EQ(e.kind(), Kind::NotFound);
  EXPECT_EQ(e.message(), fmt::format("cannot remove the container: no such service {}", gone));
  EXPECT_EQ(m.injector().calls.load(), 1);
}

// Calls the mapping directly, without a proposal, and fixes both the kind and the full text for
// each sort of failure. The operation's phrase is put after "cannot", so it has to read as a verb
// phrase.
TEST(Frame, ForwardErrorTable) {
  SingleManager m;
  // A fixed id keeps the expected texts the same from run to run.
  const core::Id id = core::Id::checked(std::string(25, 'a'));
  using R = cluster::ProposalRejection;
  struct Case {
    cluster::ForwardError error;
    Kind kind;
    std::string message;
  };
  // Needed by the last row alone, whose text names the leader the store knows and not the address
  // held in the error. The fallback covers a store that knows no leader.
  const std::string leader = m.store().leader_addr().value_or("unknown");
  // Rejections become not found or conflict, and leader or log trouble becomes unavailable. The
  // two rpc rows differ in the last argument: with true the change may have been made, so the text
  // asks for a new read before a retry; without it the forwarding simply failed. In the sequence
  // conflict, 4 is the store's version and 3 the caller's.
  const Case cases[] = {
      {cluster::ForwardError::rejected(R{R::NotFound{core::ObjectKind::Network, id}}),
       Kind::NotFound, fmt::format("cannot remove the network: no such network {}", id)},
      {cluster::ForwardError::rejected(R{R::SequenceConflict{core::ObjectKind::Service, id, 4, 3}}),
       Kind::Conflict,
       fmt::format("cannot remove the network: the object changed underneath (sequence conflict "
                   "on service {}: store has version 4, caller wrote from version 3)",
                   id)},
      {cluster::ForwardError::rejected(R{R::AlreadyExists{core::ObjectKind::Secret, id}}),
       Kind::Conflict, fmt::format("cannot remove the network: secret {} already exists", id)},
      {cluster::ForwardError::rejected(R{R::TooManyActions{201}}), Kind::Conflict,
       "cannot remove the network: transaction has 201 actions, more than the maximum of 200"},
      {cluster::ForwardError::no_leader(), Kind::Unavailable,
       "cannot remove the network: this cluster has no raft leader right now; writes are refused "
       "until one is elected"},
      {cluster::ForwardError::leader_lost("10.0.0.9:2377"), Kind::Unavailable,
       "cannot remove the network: this manager stopped hearing from the raft leader at "
       "10.0.0.9:2377 while the mutation was with it; the outcome is unknown. Re-read before "
       "retrying"},
      {cluster::ForwardError::local_storage("No space left on device"), Kind::Unavailable,
       "cannot remove the network: this manager's raft log cannot be written (No space left on "
       "device); writes are refused until it can be"},
      {cluster::ForwardError::unapplied("10.0.0.9:2377", 12, "No space left on device"),
       Kind::Unavailable,
       "cannot remove the network: the write was applied by the leader at 10.0.0.9:2377 as "
       "version 12, but this manager cannot apply it: its raft log cannot be written (No space "
       "left on device); a read here shows it only once it can be"},
      {cluster::ForwardError::lagging("10.0.0.9:2377", 12, 7), Kind::Unavailable,
       "cannot remove the network: the write was applied by the leader at 10.0.0.9:2377 as "
       "version 12, but this manager has applied only up to version 7 after 30s; a read here "
       "shows it only once it catches up"},
      {cluster::ForwardError::rpc("10.0.0.9:2377", "Unavailable: Socket closed", true),
       Kind::Internal,
       "cannot remove the network: the outcome is unknown, the change may have been made "
       "(forwarding a store transaction to the leader at 10.0.0.9:2377: Unavailable: Socket "
       "closed). Re-read before retrying"},
      {cluster::ForwardError::leader_storage("10.0.0.9:2377", "No space left on device"),
       Kind::Unavailable,
       "cannot remove the network: the raft log of the leader at 10.0.0.9:2377 cannot be written "
       "(No space left on device); writes are refused until it can be"},
      {cluster::ForwardError::rpc("10.0.0.9:2377", "connection refused"), Kind::Internal,
       fmt::format("cannot remove the network: forwarding to the leader at {} failed ({})", leader,
                   cluster::ForwardError::rpc("10.0.0.9:2377", "connection refused").message())},
  };
  for (const auto& c : cases) {
    // The store is passed along with the error because part of the text, the leader's address, can
    // come from it.
    const BackendError e = forward_error("remove the network", m.store(), c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

// The counterpart of the table above for changes of the raft membership, such as a demotion.
TEST(Frame, MembershipErrorTable) {
  using M = cluster::MembershipError;
  struct Case {
    M error;
    Kind kind;
    std::string message;
  };
  // Built ahead of the table so that the timeout row can take its expected text from the error
  // itself, which ties the test to the prefix and not to the wording of the timeout.
  const M not_found = M::not_found("node abc does not exist");
  const M timeout = M::commit_timeout("remove voter", 7, Duration::from_seconds(30));
  const M last = M::last_manager(7);
  // Removing the last manager is a conflict, and its text also says what to do first. Not being
  // the leader is unavailable, with the leader's address when it is known and a general phrase
  // when it is not. A commit that timed out is reported as a conflict.
  const Case cases[] = {
      {last, Kind::Conflict,
       "cannot demote the node: refusing to remove raft member 7: it is the only manager of this "
       "cluster, and the last manager cannot be demoted or removed. Promote another node to "
       "manager first"},
      {M::not_leader(std::string("10.0.0.2:2377")), Kind::Unavailable,
       "cannot demote the node: this manager is not the raft leader; retry against 10.0.0.2:2377"},
      {M::not_leader(std::nullopt), Kind::Unavailable,
       "cannot demote the node: this manager is not the raft leader; retry against the current "
       "leader"},
      {not_found, Kind::NotFound, "cannot demote the node: node abc does not exist"},
      {timeout, Kind::Conflict, "cannot demote the node: " + timeout.message()},
  };
  for (const auto& c : cases) {
    const BackendError e = membership_error("demote the node", c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

// Writes record files by hand into the task directory and reads them back through the access
// layer, with one file among them that cannot be decoded.
TEST(Frame, LocalTasksCarryTheirLastRecordedStatusAndSetACorruptRecordAside) {
  SingleManager m;
  // A node that has recorded nothing yet gives an empty list, not an error.
  EXPECT_TRUE(run_on(m.rt(), m.backend().access().local_tasks()).empty());
  const core::Service web = container_service_named("web");
  // The task inside the record says Assigned while the record's own status says Running. The two
  // differ so that the check below can tell which one local_tasks hands out: it must be the
  // status.
  agent::TaskRecord a{task_of(web, 1, core::TaskState::Assigned), {}};
  a.status.state = core::TaskState::Running;
  agent::TaskRecord b{task_of(web, 2, core::TaskState::Assigned), {}};
  b.status.state = core::TaskState::Failed;
  for (const auto& r : {a, b}) {
    const auto bytes = cbor::encode(r);
    // The file is named after the task's id. The temporary stream closes at the end of the
    // statement, so the bytes are written out before the directory is read.
    std::ofstream(m.task_dir() / r.task.id.str(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // The name has 25 characters like the checked id used earlier, while the content is plain text
  // that does not decode as a record.
  std::ofstream(m.task_dir() / std::string(25, 'z')) << "not a record";
  // Has to be in place before local_tasks runs, because the error is logged during that read.
  logging::ScopedCapture capture;
  const auto tasks = run_on(m.rt(), m.backend().access().local_tasks());
  // One bad record costs only itself: the two good ones are still returned.
  ASSERT_EQ(tasks.size(), 2U);
  // The result comes sorted by id, whatever order the directory lists its files in.
  EXPECT_LT(tasks[0].id.str(), tasks[1].id.str());
  for (const auto& t : tasks) {
    EXPECT_EQ(t.status.state,
              t.id == a.task.id ? core::TaskState::Running : core::TaskState::Failed);
  }
  // Setting the record aside must leave exactly one error in the log, so the loss does not go
  // unnoticed.
  EXPECT_EQ(capture.count(
                {.level = logging::Level::error, .message = std::string(agent::kSetAsideMessage)}),
            1U);
  // By name: the service name stands for the newest live task.
  const core::Task named = run_on(m.rt(), m.backend().access().local_task("/web"));
  // Either task is accepted, so this pins that the name resolves, with its leading slash, but not
  // which of the two is chosen.
  EXPECT_TRUE(named.id == a.task.id || named.id == b.task.id);
  EXPECT_EQ(run_on(m.rt(), m.backend().access().local_task(a.task.id.str())).id, a.task.id);
}

// Differs from the corrupt record above: content that cannot be decoded is set aside, while a read
// that fails makes the whole operation fail.
TEST(Frame, AnUnreadableTaskDbIs500WithTheDatabaseError) {
  SingleManager m;
  // A directory stands where a record file is expected, which makes the read itself fail without
  // any need to change permissions.
  std::filesystem::create_directories(m.task_dir() / std::string(25, 'q'));
  const BackendError e = error_of([&] { run_on(m.rt(), m.backend().access().local_tasks()); });
  EXPECT_EQ(e.kind(), Kind::Internal);
  // Only the start of the text is compared, as the rest depends on where and how the read failed.
  // The actual message is printed if the comparison does not hold.
  EXPECT_TRUE(e.message().starts_with(
      "cannot read this node's local task db: task db: reading a task record failed at "))
      << e.message();
}

// The runtime is looked up again for each attempt and not once for the whole loop, so a manager
// that becomes a worker in between stops writing.
TEST(Frame, ARoleChangeBetweenAttemptsFailsTheNextAttempt) {
  SingleManager m;
  const core::Secret secret = secret_named("s");
  m.propose({core::StoreAction::create(core::StoreObject{secret})});
  // One conflict is needed to bring about a second attempt; without it the first would succeed and
  // the change of role would go unseen.
  m.injector().conflicts = 1;
  auto seen = std::make_shared<int>(0);
  const core::Id id = secret.id;
  const BackendError e = error_of([&] {
    run_on(m.rt(), m.backend().access().propose_from_view<int>(
                       "stop the container", [&, id, seen](const cluster::StoreView& view) {
                         // The decision is made while the node is still a manager, and the role
                         // changes before it is returned. The running attempt goes on to its
                         // conflict, and the next one meets the worker. Capturing by reference
                         // works here because run_on waits for the result.
                         auto decision = touch_secret(id, seen)(view);
                         m.publish_worker();  // the next attempt finds a worker
                         return decision;
                       }));
  });
  EXPECT_EQ(e.kind(), Kind::NotASwarmManager);
  // The second attempt fails at the manager check, before the decision is called again, so the
  // counter stays at 1.
  EXPECT_EQ(*seen, 1);
}

}  // namespace
}  // namespace vorn::backend
