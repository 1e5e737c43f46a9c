/*
 * Exercises the dispatcher's admission, session streams and session table through DispatcherBench,
 * which supplies the store, the switchable consensus and a way to run a coroutine to its result.
 * Tests usually seed a cluster, open a session, write to the store and then pull the next stream
 * item to see what was sent. Pulling is explicit, so several writes can pile up between two items.
 * Refusals are compared by code, text and leader metadata, which pins both the order of the checks
 * and what a node is told.
 */
#include "vorn-dispatcher/manager/dispatcher.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/testing/dispatcher_bench.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::dispatcher {
namespace {

using cluster::testutil::id_n;
using proto::StatusCode;
using testing::DispatcherBench;

proto::v1::HeartbeatRequest heartbeat_with(std::string session_id) {
  proto::v1::HeartbeatRequest request;
  request.set_session_id(std::move(session_id));
  return request;
}

struct OpenSession {
  std::unique_ptr<proto::ReplyStream<proto::v1::SessionMessage>> stream;
  proto::v1::SessionMessage first;
};

// GoogleTest builds a new fixture for each test, so the bench starts without a cluster object;
// tests that need one call seed first.
class DispatcherTest : public ::testing::Test {
 protected:
  // Opens a session for node n and consumes the opening message, so a later next() returns the
  // first change after registration rather than the full initial state.
  OpenSession open(std::uint64_t n) {
    auto reply =
        bench.run(bench.dispatcher.session(bench.request_of<proto::v1::SessionRequest>(n)));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().to_string());
    OpenSession out{std::move(reply->stream), {}};
    auto first = next(out);
    EXPECT_TRUE(first && *first);
    if (first && *first) out.first = **first;
    return out;
  }
  // Two layers: the outer optional says whether the stream yielded an item at all, the inner
  // result whether that item is a message or the status that ended the session. Hence the checks
  // `item && *item` and `item && !*item`.
  std::optional<proto::Result<proto::v1::SessionMessage>> next(OpenSession& session) {
    return bench.run(session.stream->next());
  }
  // If the call succeeds after all, the failure is recorded and a default status returned, so the
  // test can go on comparing without touching a missing error.
  proto::Status heartbeat_refusal(std::uint64_t n, std::string session_id) {
    auto reply = bench.run(
        bench.dispatcher.heartbeat(bench.request_of(n, heartbeat_with(std::move(session_id)))));
    EXPECT_FALSE(reply);
    return reply ? proto::Status() : reply.error();
  }

  DispatcherBench bench;
};

TEST_F(DispatcherTest, AdmissionRefusalsInTheirOrderWithTheirTexts) {
  // Nothing is seeded yet, so this call lacks both an identity and a cluster object. Getting the
  // certificate text shows that identity is checked first.
  proto::Request<proto::v1::HeartbeatRequest> anonymous{heartbeat_with("s"), {}, {}};
  auto reply = bench.run(bench.dispatcher.heartbeat(std::move(anonymous)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::kUnauthenticated);
  EXPECT_EQ(reply.error().message,
            "no client certificate on this connection: the dispatcher is mTLS-only");

  EXPECT_EQ(heartbeat_refusal(1, "s").message,
            "this manager has no cluster object yet; it is still bootstrapping");

  // Node 2 is named in the second argument and is refused below with PermissionDenied, while node
  // 1, seeded alongside it, gets as far as the session check.
  bench.seed(2, {{id_n(2).str(), Timestamp{1'800'000'000, 0}}});
  // The identity is node 1's except for the third argument. The same node without it reaches the
  // NotFound answer further down, so that argument alone causes the refusal.
  auto foreign = bench.run(
      bench.dispatcher.heartbeat(bench.request_of(1, heartbeat_with("s"), std::string(25, 'f'))));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, StatusCode::kPermissionDenied);
  EXPECT_EQ(heartbeat_refusal(2, "s").code, StatusCode::kPermissionDenied);

  // Identity and leadership pass now, which leaves the missing session as the only reason to
  // refuse.
  const proto::Status unregistered = heartbeat_refusal(1, "s");
  EXPECT_EQ(unregistered.code, StatusCode::kNotFound);
  EXPECT_EQ(unregistered.message,
            "node " + id_n(1).str() +
                " is not registered with this manager: open a Session before calling any other "
                "dispatcher rpc");

  // The call that just answered NotFound now answers with a redirect, so leadership is checked
  // before the session. No leader is known here, and the key is still present with an empty value.
  bench.consensus->leader = false;
  const proto::Status redirect = heartbeat_refusal(1, "s");
  EXPECT_EQ(redirect.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(redirect.metadata.get(proto::kLeaderAddrKey), std::optional<std::string_view>(""));
}

// A follower without a cluster object yet (a promoted node still taking in the leader's
// snapshot) sends every caller on to the leader it knows; knowing none, it can only say that it is
// still bootstrapping.
TEST_F(DispatcherTest, AFollowerWithoutAClusterObjectRedirectsToTheLeaderItKnows) {
  bench.consensus->leader = false;
  const proto::Status alone = heartbeat_refusal(1, "s");
  EXPECT_EQ(alone.message, "this manager has no cluster object yet; it is still bootstrapping");
  EXPECT_EQ(proto::leader_addr_from_status(alone), std::nullopt);

  // Only the knowledge of a leader changes; the cluster object is still missing. The redirect
  // therefore takes precedence over the bootstrapping answer as soon as there is an address to
  // give.
  bench.consensus->knows_leader = true;
  const proto::Status redirect = heartbeat_refusal(1, "s");
  EXPECT_EQ(redirect.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(proto::leader_addr_from_status(redirect),
            std::string(testing::SwitchableConsensus::kLeaderAddr));
  // Session does not present a session id the way Heartbeat does, so its admission is checked
  // separately for the same redirect.
  auto refused =
      bench.run(bench.dispatcher.session(bench.request_of<proto::v1::SessionRequest>(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(proto::leader_addr_from_status(refused.error()),
            std::string(testing::SwitchableConsensus::kLeaderAddr));
}

// A new leader whose own term has no applied entry yet may lack what its predecessor committed:
// it redirects to itself, for Session as for the other calls, until its blank entry applies.
TEST_F(DispatcherTest, ANewLeaderRedirectsToItselfUntilAnEntryOfItsTermIsApplied) {
  bench.seed(1);
  // The manager still leads, but its term has no applied entry, so the address in the redirect is
  // its own and the node comes back to the same place.
  bench.consensus->term_applied = false;
  const proto::Status redirect = heartbeat_refusal(1, "s");
  EXPECT_EQ(redirect.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(redirect.metadata.get(proto::kLeaderAddrKey),
            std::optional<std::string_view>(testing::SwitchableConsensus::kSelfAddr));
  auto refused =
      bench.run(bench.dispatcher.session(bench.request_of<proto::v1::SessionRequest>(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.error().metadata.get(proto::kLeaderAddrKey),
            std::optional<std::string_view>(testing::SwitchableConsensus::kSelfAddr));

  // Applying the term is enough: the same node is admitted at once, with no new seed or
  // dispatcher.
  bench.consensus->term_applied = true;
  OpenSession session = open(1);
  EXPECT_EQ(session.first.session_id().size(), 25U);
}

TEST_F(DispatcherTest, AWorkerSessionOpensWithEverythingAndHeartbeatsRenewIt) {
  bench.seed(3);
  // Seeding leaves the nodes without a manager status, so nodes 2 and 3 are turned into managers
  // before the session opens and its first message has two managers to list.
  core::Node manager = bench.node(3);
  manager.manager_status =
      core::ManagerStatus{3, "10.0.0.3:4242", true, core::Reachability::Reachable};
  core::Node other = bench.node(2);
  other.manager_status =
      core::ManagerStatus{2, "10.0.0.2:4242", false, core::Reachability::Reachable};
  bench.memory.write({cluster::testutil::update(manager), cluster::testutil::update(other)});

  logging::ScopedCapture capture;
  OpenSession session = open(1);
  EXPECT_EQ(session.first.session_id().size(), 25U);
  ASSERT_TRUE(session.first.has_node());
  EXPECT_EQ(decode_node(session.first.node()).value().id, id_n(1));
  ASSERT_EQ(session.first.managers_size(), 2);
  // Node 3 comes first in the write above, yet node 2 is at index 0: the list does not follow
  // write order.
  EXPECT_EQ(session.first.managers(0).node_id(), id_n(2).str());
  EXPECT_EQ(session.first.managers(1).addr(), "10.0.0.3:4242");
  EXPECT_EQ(session.first.managers(0).weight(), 10);
  EXPECT_EQ(session.first.root_ca_bundle(), "root");
  EXPECT_EQ(bench.dispatcher.open_sessions(), 1U);
  // The registration is already visible in the store once the opening message has been read.
  EXPECT_EQ(bench.node(1).status.message, "session registered");
  EXPECT_EQ(capture.count({.message = "agent session registered",
                           .fields = {{"addr", ""}, {"period_ms", "5000"}}}),
            1U);

  auto beat = bench.run(
      bench.dispatcher.heartbeat(bench.request_of(1, heartbeat_with(session.first.session_id()))));
  ASSERT_TRUE(beat);
  // Matches the 5000 ms logged at registration: the heartbeat reply repeats the period in protobuf
  // form.
  EXPECT_EQ(beat->message.period().seconds(), 5);

  // A node that has a session but presents another id gets FailedPrecondition, unlike the NotFound
  // for a node with none. The text names both ids, the presented one and the one held.
  const proto::Status wrong = heartbeat_refusal(1, "wrong");
  EXPECT_EQ(wrong.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(wrong.message, "session wrong is not valid for node " + id_n(1).str() +
                               " (this manager holds " + session.first.session_id() +
                               "): re-register with a fresh Session");
}

TEST_F(DispatcherTest, TheStreamSendsOnlyWhatChangedForThisNode) {
  bench.seed(3);
  OpenSession session = open(1);
  core::Node other = bench.node(2);
  other.spec.labels["zone"] = "b";
  bench.memory.write({cluster::testutil::update(other)});

  // Had the other worker's change sent anything, it would be the next item, without a node.
  core::Node self = bench.node(1);
  self.spec.availability = core::Availability::Drain;
  bench.memory.write({cluster::testutil::update(self)});
  auto item = next(session);
  ASSERT_TRUE(item && *item);
  EXPECT_TRUE((*item)->has_node());
  // Parts that did not change are left out: an empty manager list here means "no news", not that
  // the cluster has no managers.
  EXPECT_EQ((*item)->managers_size(), 0);
  EXPECT_FALSE((*item)->has_root_ca_bundle());

  // Removing the node ends its session with an error item rather than a message, so the agent
  // learns the reason.
  bench.memory.write({cluster::testutil::remove(core::ObjectKind::Node, 1)});
  item = next(session);
  ASSERT_TRUE(item && !*item);
  EXPECT_EQ((*item).error().code, StatusCode::kNotFound);
  EXPECT_EQ((*item).error().message, "this node was removed from the cluster");
}

TEST_F(DispatcherTest, APromotionSendsTheManagersAndARotationTheBundleAndALagOneMessage) {
  bench.seed(3);
  OpenSession session = open(1);

  core::Node promoted = bench.node(2);
  promoted.manager_status =
      core::ManagerStatus{2, "10.0.0.2:4242", false, core::Reachability::Reachable};
  // The session belongs to node 1, so node 2's promotion reaches it only as a new manager list,
  // without a node.
  bench.memory.write({cluster::testutil::update(promoted)});
  auto item = next(session);
  ASSERT_TRUE(item && *item);
  EXPECT_FALSE((*item)->has_node());
  ASSERT_EQ((*item)->managers_size(), 1);
  EXPECT_EQ((*item)->managers(0).addr(), "10.0.0.2:4242");
  EXPECT_FALSE((*item)->has_root_ca_bundle());

  core::Cluster cluster = *bench.store.view().cluster();
  cluster.root_ca_cert = std::vector<std::uint8_t>{'n', 'e', 'w'};
  bench.memory.write({cluster::testutil::update(cluster)});
  item = next(session);
  ASSERT_TRUE(item && *item);
  EXPECT_FALSE((*item)->has_node());
  EXPECT_EQ((*item)->managers_size(), 0);
  EXPECT_EQ((*item)->root_ca_bundle(), "new");

  // More changes than the feed keeps while the loop does not run, one of them this node's.
  logging::ScopedCapture capture;
  core::Node other = bench.node(3);
  for (int i = 0; i < 1'100; ++i) {
    other.spec.labels["step"] = std::to_string(i);
    bench.memory.write({cluster::testutil::update(other)});
    // Read back after each write so that the next update builds on the stored object instead of an
    // outdated copy.
    other = bench.node(3);
  }
  core::Node self = bench.node(1);
  self.spec.availability = core::Availability::Pause;
  bench.memory.write({cluster::testutil::update(self)});
  item = next(session);
  ASSERT_TRUE(item && *item);
  // Node 1's change came after 1100 others, so it can only be relied on through the re-read
  // snapshot; finding Pause here shows that a lag loses no state.
  ASSERT_TRUE((*item)->has_node());
  EXPECT_EQ(decode_node((*item)->node()).value().spec.availability, core::Availability::Pause);
  const auto lagged = capture.matching(
      {.level = logging::Level::warn, .message = "session watch lagged; re-reading the snapshot"});
  ASSERT_EQ(lagged.size(), 1U);
  // Only the presence of the count is checked, since the exact number depends on how much the feed
  // keeps.
  EXPECT_TRUE(lagged[0].field_text("missed"));

  // Had the lag sent more than one message, the next item would not be this rotation's alone.
  cluster = *bench.store.view().cluster();
  cluster.root_ca_cert = std::vector<std::uint8_t>{'t', 'h', 'i', 'r', 'd'};
  bench.memory.write({cluster::testutil::update(cluster)});
  item = next(session);
  ASSERT_TRUE(item && *item);
  EXPECT_FALSE((*item)->has_node());
  EXPECT_EQ((*item)->root_ca_bundle(), "third");
}

TEST_F(DispatcherTest, ASecondSessionSupersedesTheFirst) {
  bench.seed(1);
  OpenSession first = open(1);
  // Starts after the first registration, so the records counted below come from the second one.
  logging::ScopedCapture capture;
  OpenSession second = open(1);
  // The old stream is not just silent: its next item is the status that ended it.
  auto ended = next(first);
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(ended->error().message, "the session was superseded or the manager lost leadership");
  EXPECT_EQ(capture.count({.message = "re-registration superseded the previous session; its "
                                      "streams are being torn down",
                           .fields = {{"superseded", first.first.session_id()}}}),
            1U);
  EXPECT_EQ(bench.dispatcher.open_sessions(), 1U);
  // The superseded id is refused by naming its successor, which proves that the table holds the
  // second session and not the first.
  const proto::Status stale = heartbeat_refusal(1, first.first.session_id());
  EXPECT_NE(stale.message.find("this manager holds " + second.first.session_id()),
            std::string::npos);
}

TEST_F(DispatcherTest, SessionRefusalsForMissingNodesAndBadDescriptions) {
  bench.seed(1);
  // Only node 1 was seeded. Node 7 presents an identity but has no object in the store, and
  // Session refuses it instead of creating one.
  auto missing =
      bench.run(bench.dispatcher.session(bench.request_of<proto::v1::SessionRequest>(7)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, StatusCode::kNotFound);
  EXPECT_EQ(missing.error().message,
            "node " + id_n(7).str() +
                " has no node object: it is created when its certificate is issued, so this node "
                "must re-join with a fresh token");
  proto::v1::SessionRequest bad;
  // A single byte that does not decode as a description, sent by a node that would otherwise be
  // admitted.
  bad.set_description("\x01");
  auto refused = bench.run(bench.dispatcher.session(bench.request_of(1, bad)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::kInvalidArgument);
  // Neither refusal may leave a trace: a node entered in the liveness table before its description
  // was checked would show up here.
  EXPECT_TRUE(bench.dispatcher.inner().liveness.nodes().empty());
}

TEST_F(DispatcherTest, ReplacingASessionCancelsOnlyTheReplacedToken) {
  // The tokens are passed by value, yet the test reads the results from its own copies: copies of
  // a token share one cancelled state.
  CancellationToken a, b, other;
  bench.dispatcher.replace_session(id_n(1), "a", a);
  bench.dispatcher.replace_session(id_n(2), "o", other);
  // Same node as the first call, so "a" is replaced by "b" while node 2's entry stays. Three calls
  // thus leave two sessions.
  bench.dispatcher.replace_session(id_n(1), "b", b);
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_EQ(bench.dispatcher.open_sessions(), 2U);
  // Counts the entries taken out, "b" and "o"; the replaced "a" had already left the table and is
  // not counted again.
  EXPECT_EQ(bench.dispatcher.drop_all_sessions(), 2U);
  EXPECT_TRUE(b.is_cancelled() && other.is_cancelled());
}

}  // namespace
}  // namespace vorn::dispatcher
