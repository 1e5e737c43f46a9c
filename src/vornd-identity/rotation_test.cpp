// Root CA rotation: preparing the transitional cluster object, the reconciler's passes over an
// in-process cluster, and a whole rotation with nodes renewing through the NodeCA service.
#include "vornd-identity/rotation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-ca/live_client.hpp"
#include "vornd-identity/testing/fixture.hpp"

namespace vorn::daemon::rotation_test {
namespace {

using logging::Level;
using proto::StatusCode;
using testing::CaCluster;
using ::testing::HasSubstr;
using testing::issue;
using testing::poll;
using testing::run_on;
using ::testing::StartsWith;

// The tests match this text as a whole (one of them with ==), so a change of wording in the
// reconciler's log line has to be made here as well.
constexpr std::string_view kMarked = "root CA rotation: marked nodes for certificate re-issue";
constexpr std::string_view kWaitingInfo =
    "root CA rotation is waiting; it cannot drop the old root until every node holds a "
    "certificate from the new one. A node listed 'down' here will never re-issue on its own: "
    "bring it back, or remove it with 'vorn node rm --force <node>' and the next pass finishes "
    "the rotation";
constexpr std::string_view kWaitingDebug = "root CA rotation waiting for marked nodes to re-issue";
constexpr std::string_view kCompleted =
    "root CA rotation completed: old root dropped, new root is the sole trust anchor, join tokens "
    "regenerated";

// One run time per test: its threads end (and free their TLS library state) with the test.
Runtime::Options test_runtime() { return Runtime::Options{4, 8}; }

// Builds a cluster object by hand, with no store behind it, for the tests of start_rotation alone.
// The root must have been generated with a cluster id, because that id is dereferenced here and
// becomes the id of the object.
core::Cluster cluster_with_root(const ca::RootCa& root) {
  core::Cluster c =
      core::default_cluster(core::Id::checked(*root.cluster_id()), Timestamp{1'700'000'000, 0});
  // A version set by hand lets the later comparison of the whole meta notice a rotation that
  // resets it.
  c.meta.version = core::Version{7};
  c.root_ca_cert = bytes_of(root.cert_pem());
  c.encrypted_root_ca_key = bytes_of(root.key_pem());
  c.join_tokens = ca::JoinTokens::generate(root.cert_pem()).to_stored();
  return c;
}

// Blocks until one pass is over. The memory is passed by reference and must be the same variable
// from pass to pass: it holds the last reported summary, which decides between an INFO and a DEBUG
// report.
tl::expected<void, cluster::ProposeError> pass(CaCluster& c, std::optional<std::string>& memory) {
  return run_on(c.rt(), reconcile_once(c.store(), memory));
}

// Starts a rotation on the cluster's object through the store; the prepared object.
core::Cluster rotate(CaCluster& c, std::uint64_t force) {
  // start_rotation only computes the new object; the store knows nothing of it until the update
  // below commits. The object keeps the version it was read with, so no other write to the cluster
  // object may come in between.
  core::Cluster next = start_rotation(c.cluster(), force);
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{next}));
  c.propose(std::move(actions));
  return next;
}

// Makes a node look converged without any certificate request, by writing the issuer digest and
// the Issued status straight to its object. The node must exist, since the lookup is dereferenced
// unchecked.
void set_issuer(CaCluster& c, const std::string& id, std::string issuer) {
  core::Node node = *c.node(id);
  node.certificate_issuer = std::move(issuer);
  node.certificate_status = core::CertificateStatus::Issued;
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(node)}));
  c.propose(std::move(actions));
}

TEST(StartRotation, PreparesTheTransitionalObject) {
  const std::string id = core::Id::generate().str();
  const ca::RootCa root = ca::RootCa::generate(id);
  const core::Cluster current = cluster_with_root(root);
  logging::ScopedCapture capture("debug");
  const core::Cluster next = start_rotation(current, 9);

  ASSERT_TRUE(next.root_rotation);
  const std::string new_cert = text_of(next.root_rotation->new_root_cert);
  const std::string bundle = text_of(*next.root_ca_cert);
  // Compared as exact text: the old root's PEM comes first and the new one follows with nothing in
  // between.
  EXPECT_EQ(bundle, root.cert_pem() + new_cert);
  EXPECT_EQ(ca::certificates(bundle)->size(), 2U);
  // The old root's key stays in its field during the transition. The new key waits in the rotation
  // record and takes this place only at completion.
  EXPECT_EQ(next.encrypted_root_ca_key, current.encrypted_root_ca_key);
  // The meta, version included, has to come through unchanged, because the caller proposes this
  // object as an update of the one it read.
  EXPECT_EQ(next.meta, current.meta);
  EXPECT_EQ(next.id, current.id);
  EXPECT_EQ(next.spec.ca.force_rotate, 9U);
  EXPECT_EQ(next.spec.ca.node_cert_expiry, current.spec.ca.node_cert_expiry);
  EXPECT_EQ(next.blacklisted_certs, current.blacklisted_certs);

  const auto tokens = ca::JoinTokens::from_stored(next.join_tokens);
  ASSERT_TRUE(tokens);
  // Both tokens carry the digest of the two-certificate bundle, not that of either root alone, so
  // they match what a joining node is given during the transition.
  EXPECT_EQ(tokens->worker().digest(), ca::bundle_digest(bundle));
  EXPECT_EQ(tokens->manager().digest(), ca::bundle_digest(bundle));
  const auto old_tokens = ca::JoinTokens::from_stored(current.join_tokens);
  // Tokens from before the rotation map to no role on the new object, so they stop admitting nodes
  // as soon as it is stored.
  EXPECT_EQ(role_for_token(next, old_tokens->worker()), std::nullopt);
  EXPECT_EQ(role_for_token(next, old_tokens->manager()), std::nullopt);

  // The new root is certified by the old one and signs for this cluster.
  const ca::RootCa new_root =
      load_root(next.root_rotation->new_root_cert, next.root_rotation->encrypted_new_root_key);
  EXPECT_EQ(new_root.cluster_id(), id);
  // The anchor set holds the old root only. The chain signed below can verify against it only
  // through the cross-signed intermediate, which is what lets nodes that know just the old root
  // accept new certificates.
  const auto anchors = ca::root_store(root.cert_pem());
  const auto key = ca::NodeKeyPair::generate();
  const auto signer = signing_ca_of(next);
  const core::Id node = core::Id::generate();
  const std::string chain = signer->sign_node_csr(key.csr_der(), node, core::NodeRole::Worker, id,
                                                  Duration::from_seconds(3600));
  EXPECT_NO_THROW(ca::verify_issued_cert(chain, node, core::NodeRole::Worker, *anchors));

  EXPECT_EQ(
      capture.count({.level = Level::info,
                     .target = "vornd::rotation",
                     .message = "root CA rotation prepared: transitional trust bundle (old + new "
                                "roots), cross-signed intermediate, join tokens regenerated",
                     .fields = {{"old_digest", root.cert_digest()},
                                {"new_digest", new_root.cert_digest()},
                                {"force_rotate", "9"}}}),
      1U);
}

// Each refusal has its own kind. The ADD_FAILURE after each call catches the case where nothing is
// thrown, which the catch block alone would miss.
TEST(StartRotation, Refusals) {
  const ca::RootCa root = ca::RootCa::generate(core::Id::generate().str());
  core::Cluster rotating = cluster_with_root(root);
  // The record holds plain words instead of certificates, so the refusal must come from the
  // presence of the record and not from parsing it. The half second in nanoseconds shows up in the
  // message as "1767225600.5s".
  rotating.root_rotation =
      core::RootRotation{bytes_of("new root"), bytes_of("key"), bytes_of("cross"),
                         Timestamp{1'767'225'600, 500'000'000}};
  logging::ScopedCapture capture("debug");
  try {
    (void)start_rotation(rotating, 2);
    ADD_FAILURE() << "a second rotation started";
  } catch (const RotationError& e) {
    EXPECT_EQ(e.kind(), RotationError::Kind::AlreadyInProgress);
    EXPECT_THAT(e.message(),
                StartsWith(fmt::format("a root CA rotation is already in progress (started "
                                       "1767225600.5s, new root digest {}). It completes when",
                                       ca::bundle_digest("new root"))));
  }
  // No root was generated either: the check for a running rotation comes before any new key
  // material is made.
  EXPECT_EQ(capture.count({.message = "generated cluster root CA"}), 0U);

  // One object has a certificate without a key, the other has neither. Both count as having no
  // root and give the same message.
  core::Cluster keyless = cluster_with_root(root);
  keyless.encrypted_root_ca_key.reset();
  core::Cluster bare = keyless;
  bare.root_ca_cert.reset();
  for (const core::Cluster* c : {&keyless, &bare}) {
    try {
      (void)start_rotation(*c, 2);
      ADD_FAILURE() << "rotated without a root";
    } catch (const RotationError& e) {
      EXPECT_EQ(e.kind(), RotationError::Kind::NoRootCa);
      EXPECT_EQ(e.message(),
                "this cluster has no root CA on its Cluster object; nothing to rotate");
    }
  }

  core::Cluster broken = cluster_with_root(root);
  // The key is well formed but belongs to another root, so the failure comes from loading
  // certificate and key together, not from a missing field.
  broken.encrypted_root_ca_key = bytes_of(ca::RootCa::generate("x").key_pem());
  try {
    (void)start_rotation(broken, 2);
    ADD_FAILURE() << "rotated with a key that is not the root's";
  } catch (const RotationError& e) {
    EXPECT_EQ(e.kind(), RotationError::Kind::Load);
    EXPECT_THAT(e.message(), StartsWith("cannot load the current root CA: cluster root CA: "));
  }
}

TEST(WaitingSummary, SortedIdStatePairs) {
  core::Node a;
  a.id = core::Id::checked("a" + std::string(24, '1'));
  a.status.state = core::NodeState::Ready;
  core::Node b;
  b.id = core::Id::checked("b" + std::string(24, '1'));
  b.status.state = core::NodeState::Down;
  // The nodes go in as b, a and must come out as a, b, so the order is that of the ids and not of
  // the input. An empty list gives an empty string, without a separator.
  EXPECT_EQ(waiting_summary({b, a}), fmt::format("{}=ready,{}=down", a.id.str(), b.id.str()));
  EXPECT_EQ(waiting_summary({}), "");
}

// Walks one cluster through every outcome of a pass: no rotation, marking, waiting with and
// without news, and completion. The steps build on each other through the store and the shared
// memory, so their order matters.
TEST(ReconcileOnce, MarksInBatchesThenReportsOnlyChanges) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  const std::string old_digest = c.root().cert_digest();
  std::vector<core::StoreAction> creates;
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    core::Node node;
    node.id = core::Id::generate();
    node.meta = core::Meta::create();
    // States alternate between Ready and Down, so the batches below can add up to 70 only if nodes
    // that are down are marked too.
    node.status.state = i % 2 == 0 ? core::NodeState::Ready : core::NodeState::Down;
    node.certificate_status = core::CertificateStatus::Issued;
    // Node 0 has no issuer at all and must be treated like the nodes of the old root, not as
    // converged.
    if (i != 0) node.certificate_issuer = old_digest;  // one without any recorded issuer
    ids.push_back(node.id.str());
    creates.push_back(core::StoreAction::create(core::StoreObject{std::move(node)}));
  }
  c.propose(std::move(creates));

  logging::ScopedCapture capture("debug");
  std::optional<std::string> memory;
  ASSERT_TRUE(pass(c, memory));  // no rotation: nothing at all
  EXPECT_EQ(capture.count({.target = "vornd::rotation"}), 0U);

  const core::Cluster rotating = rotate(c, 1);
  const std::string new_digest = ca::bundle_digest(text_of(rotating.root_rotation->new_root_cert));
  // The manager's own node has converged; the 70 others wait.
  set_issuer(c, c.group().member(c.leader()).node_id.str(), new_digest);

  // 70 waiting nodes at 30 per pass give 30, 30 and 10. Had the manager's own node not been
  // converged above, the last batch would be 11 and the converged count 0.
  for (const std::string marked : {"30", "30", "10"}) {
    ASSERT_TRUE(pass(c, memory));
    EXPECT_EQ(capture.count({.level = Level::info,
                             .target = "vornd::rotation",
                             .message = std::string(kMarked),
                             .fields = {{"marked", marked},
                                        {"converged", "1"},
                                        {"total", "71"},
                                        {"new_digest", new_digest}}}),
              1U);
    // The capture is emptied after each pass; otherwise the two identical batches of 30 would add
    // up to a count of 2.
    capture.clear();
  }
  std::size_t rotate_marks = 0;
  // The comparison adds 1 for each match. With batches of 30 + 30 + 10, a total of 70 also shows
  // that no node was marked twice.
  for (const auto& n : c.nodes())
    rotate_marks += n.certificate_status == core::CertificateStatus::Rotate;
  EXPECT_EQ(rotate_marks, 70U);

  // With nobody left to mark, the fourth pass is the first to report who is waiting, and a first
  // summary counts as news.
  ASSERT_TRUE(pass(c, memory));
  const std::vector<core::Node> all = c.nodes();
  std::vector<core::Node> waiting;
  for (const auto& n : all) {
    // A missing issuer also differs from the digest, so node 0 is in this list as it is in the
    // reconciler's.
    if (n.certificate_issuer != new_digest) waiting.push_back(n);
  }
  EXPECT_EQ(
      capture.count(
          {.level = Level::info,
           .message = std::string(kWaitingInfo),
           .fields = {{"waiting_on", "70"}, {"total", "71"}, {"nodes", waiting_summary(waiting)}}}),
      1U);
  // The same 70 nodes in the same states give the same summary, so both passes stay at DEBUG and
  // the INFO count remains 1.
  ASSERT_TRUE(pass(c, memory));
  ASSERT_TRUE(pass(c, memory));
  EXPECT_EQ(capture.count({.level = Level::debug, .message = std::string(kWaitingDebug)}), 2U);
  EXPECT_EQ(capture.count({.message = std::string(kWaitingInfo)}), 1U);

  // One node converges: the changed summary is news again.
  set_issuer(c, ids[5], new_digest);
  ASSERT_TRUE(pass(c, memory));
  // The capture still holds the report about 70 nodes; the field waiting_on 69 picks out the new
  // one.
  EXPECT_EQ(capture.count({.message = std::string(kWaitingInfo), .fields = {{"waiting_on", "69"}}}),
            1U);
  EXPECT_TRUE(c.cluster().root_rotation);

  // A completion from an outdated copy is refused and leaves the rotation in place.
  const core::Cluster stale = c.cluster();
  // This unrelated edit moves the stored version past the one in the stale copy. finish_rotation
  // is called directly because a normal pass would read a fresh cluster object.
  c.update_cluster([](core::Cluster& cl) { cl.spec.ca.force_rotate += 1; });
  auto refused = run_on(rt, finish_rotation(c.store(), stale, *stale.root_rotation, new_digest));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), cluster::ProposeError::Kind::Rejected);
  EXPECT_TRUE(c.cluster().root_rotation);

  // Every node removed or converged: the next pass completes.
  std::vector<core::StoreAction> removals;
  // The list includes the node that had already converged. Only the manager's own node is left,
  // and it holds the new issuer, so nobody is waiting.
  for (const auto& id : ids) {
    removals.push_back(core::StoreAction::remove(core::ObjectKind::Node, core::Id::checked(id)));
  }
  c.propose(std::move(removals));
  ASSERT_TRUE(pass(c, memory));
  // The digest of the transitional bundle is that of both roots together, so it differs from
  // new_digest, which covers the new root alone.
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = std::string(kCompleted),
                           .fields = {{"new_digest", new_digest},
                                      {"transitional_digest",
                                       ca::bundle_digest(text_of(*rotating.root_ca_cert))}}}),
            1U);
  // Completion clears the memory, so the first waiting report of a later rotation would be news
  // again.
  EXPECT_FALSE(memory);
  const core::Cluster done = c.cluster();
  EXPECT_FALSE(done.root_rotation);
  EXPECT_EQ(done.root_ca_cert, rotating.root_rotation->new_root_cert);
}

// The whole rotation: nodes renew through the NodeCA service while the old root is still
// trusted, a renewal signed but never fetched keeps the rotation open, the completion drops the
// old root, and a node that missed it is told why its peers refuse it.
TEST(Rotation, EndToEndThroughTheNodeCa) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  auto service = std::make_unique<NodeCaService>(c.slot(c.leader()));
  // Tokens and root are copied before the rotation starts, because the cluster object will hold
  // neither afterwards and the checks at the end need both.
  const ca::JoinTokens old_tokens = c.tokens();
  const ca::RootCa old_root = c.root();

  struct TestNode {
    core::Id id;
    core::NodeRole role;
    std::string chain;
  };
  // Joins as an unknown node: there is no caller identity, so the token alone decides the role.
  // The service assigns the node id, and the certificate is handed out by the poll, not by the
  // issue call.
  auto join = [&](core::NodeRole role) {
    const ca::JoinToken& token =
        role == core::NodeRole::Manager ? old_tokens.manager() : old_tokens.worker();
    auto admitted = issue(rt, *service, ca::NodeKeyPair::generate().csr_pem(), token.text());
    EXPECT_TRUE(admitted);
    auto polled = poll(rt, *service, admitted->message.node_id());
    return TestNode{core::Id::checked(admitted->message.node_id()), role,
                    polled->message.certificate()};
  };
  std::vector<TestNode> nodes = {join(core::NodeRole::Worker), join(core::NodeRole::Manager),
                                 join(core::NodeRole::Worker)};
  // The manager's own node renews like the others.
  nodes.push_back(TestNode{c.group().member(c.leader()).node_id, core::NodeRole::Manager, {}});
  // A node that is away for the whole rotation, holding an old-root certificate.
  const auto missed_key = ca::NodeKeyPair::generate();
  auto missed_join = issue(rt, *service, missed_key.csr_pem(), old_tokens.worker().text());
  ASSERT_TRUE(missed_join);
  const std::string missed_id = missed_join->message.node_id();
  // Key and chain are kept so that this node can come back at the end with exactly what it held
  // before the rotation.
  const std::string missed_chain = poll(rt, *service, missed_id)->message.certificate();

  logging::ScopedCapture capture("debug");
  const core::Cluster rotating = rotate(c, 1);
  const std::string new_digest = ca::bundle_digest(text_of(rotating.root_rotation->new_root_cert));
  std::optional<std::string> memory;
  ASSERT_TRUE(pass(c, memory));
  // Five nodes wait: the three that joined, the manager's own and the absent one. That is below
  // the batch limit, so a single pass marks them all.
  EXPECT_EQ(capture.count({.message = std::string(kMarked), .fields = {{"marked", "5"}}}), 1U);

  const auto old_only = ca::root_store(old_root.cert_pem());
  // A renewal carries no token; the caller identity in its place says which node is asking and in
  // which role. Every call makes a new key pair, so repeating a renewal never reuses the earlier
  // request.
  auto renew = [&](const TestNode& n) {
    const ca::PeerIdentity caller{n.id, c.cluster_id(), n.role};
    return issue(rt, *service, ca::NodeKeyPair::generate().csr_der(), "", 0, caller);
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const TestNode& n = nodes[i];
    SCOPED_TRACE(n.id.str());
    auto renewed = renew(n);
    ASSERT_TRUE(renewed) << renewed.error().to_string();
    if (i == 0) continue;  // signed, never fetched
    auto polled = poll(rt, *service, n.id.str());
    ASSERT_EQ(polled->message.status(), kStatusIssued);
    const std::string chain = polled->message.certificate();
    // The chain must end with the cross-signed certificate, as it links a leaf of the new root to
    // the old one.
    ASSERT_TRUE(chain.ends_with(text_of(rotating.root_rotation->cross_signed_cert)));
    // Peers that still trust only the old root accept it.
    EXPECT_NO_THROW(ca::verify_issued_cert(chain, n.id, n.role, *old_only));
    // The new issuer is recorded once the certificate is fetched. Node 0, which skipped the poll,
    // therefore still counts as waiting further down.
    EXPECT_EQ(c.node(n.id.str())->certificate_issuer, new_digest);
  }
  // The count is 4 and includes node 0, because the event belongs to the signing and not to the
  // fetch.
  EXPECT_EQ(capture.count({.message = "node certificate signed",
                           .fields = {{"cross_signed", "true"}, {"renewal", "true"}}}),
            nodes.size());

  // The manager restarts: the unfetched certificate is gone with its cache.
  service = std::make_unique<NodeCaService>(c.slot(c.leader()));
  ASSERT_EQ(poll(rt, *service, nodes[0].id.str())->message.status(), kStatusPending);
  // The missed node is removed for good; the unfetched renewal still holds the rotation open.
  std::vector<core::StoreAction> removal;
  removal.push_back(
      core::StoreAction::remove(core::ObjectKind::Node, core::Id::checked(missed_id)));
  c.propose(std::move(removal));
  ASSERT_TRUE(pass(c, memory));
  ASSERT_TRUE(pass(c, memory));
  EXPECT_TRUE(c.cluster().root_rotation);
  // Five nodes less the removed one give a total of 4, and node 0 is the only one waiting. Two
  // passes still leave just one INFO report.
  EXPECT_EQ(capture.count({.message = std::string(kWaitingInfo),
                           .fields = {{"waiting_on", "1"}, {"total", "4"}}}),
            1U);

  // It renews again and fetches: the next pass completes.
  ASSERT_TRUE(renew(nodes[0]));
  ASSERT_EQ(poll(rt, *service, nodes[0].id.str())->message.status(), kStatusIssued);
  ASSERT_TRUE(pass(c, memory));
  EXPECT_EQ(capture.count({.message = std::string(kCompleted)}), 1U);

  const core::Cluster done = c.cluster();
  EXPECT_FALSE(done.root_rotation);
  EXPECT_EQ(done.root_ca_cert, rotating.root_rotation->new_root_cert);
  EXPECT_EQ(done.encrypted_root_ca_key, rotating.root_rotation->encrypted_new_root_key);
  const auto new_tokens = ca::JoinTokens::from_stored(done.join_tokens);
  ASSERT_TRUE(new_tokens);
  EXPECT_EQ(new_tokens->worker().digest(), new_digest);
  // Completion makes a third set of tokens. Those of the transitional bundle must be refused just
  // like the ones from before the rotation.
  const ca::JoinTokens transitional = *ca::JoinTokens::from_stored(rotating.join_tokens);
  for (const ca::JoinToken* t :
       {&old_tokens.worker(), &old_tokens.manager(), &transitional.worker()}) {
    auto refused = issue(rt, *service, ca::NodeKeyPair::generate().csr_pem(), t->text());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, StatusCode::kUnauthenticated);
    EXPECT_THAT(refused.error().message, HasSubstr("it may have been rotated"));
  }
  // After the rotation the signer is the new root alone.
  auto fresh =
      issue(rt, *service, ca::NodeKeyPair::generate().csr_pem(), new_tokens->worker().text());
  ASSERT_TRUE(fresh);
  const std::string fresh_chain =
      poll(rt, *service, fresh->message.node_id())->message.certificate();
  // The chain is the leaf alone: with the new root as the only anchor, no cross-signed certificate
  // has to be added.
  EXPECT_EQ(ca::certificates(fresh_chain)->size(), 1U);

  // The node that missed it dials a manager that trusts only the new root.
  auto manager = ca::LiveIdentity::create(c.manager_identity());
  testing::BareEndpoint endpoint(rt, manager, *service, true);
  auto missed = ca::LiveIdentity::create(
      ca::NodeIdentity{missed_key.key_pem(), missed_chain, old_root.cert_pem()});
  proto::v1::NodeCaClient client(ca::live_client_config(missed).create_channel(endpoint.target()));
  proto::v1::GetRootCaCertificateRequest request;
  // The call has to fail, since neither side trusts the other's root. What the test is after is
  // the warning on the node's side that names the rotation as the likely cause.
  auto refused = run_on(rt, client.get_root_ca_certificate(request));
  EXPECT_FALSE(refused);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .target = "vorn_ca::live",
                           .message_contains = "That is what a root CA rotation ('vorn ca rotate') "
                                               "leaves behind when a node was offline across it"}),
            1U);
}

TEST(SpawnReconciler, PassesEveryThreeSecondsInItsSpanUntilCancelled) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  const core::Cluster rotating = rotate(c, 1);
  // Time moves only when the test advances this clock, so the 3 s interval is checked without
  // waiting for it.
  auto clock = std::make_shared<ManualClock>();
  logging::ScopedCapture capture("debug");
  CancellationToken token;
  auto handle = spawn_reconciler(rt.executor(), c.store(), token, clock);

  // Waits up to 400 x 5 ms = 2 s of real time until the task sleeps on the clock. Advancing
  // earlier would not count towards a sleep that has not begun.
  auto wait_parked = [&] {
    for (int i = 0; i < 400 && clock->pending_sleeps() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return clock->pending_sleeps() == 1;
  };
  ASSERT_TRUE(wait_parked());
  // 2900 ms is just short of the interval. The real pause after it gives a pass that came too
  // early the time to log; the next 100 ms reach exactly 3000 ms.
  clock->advance(std::chrono::milliseconds(2900));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(capture.count({.message = std::string(kMarked)}), 0U);
  clock->advance(std::chrono::milliseconds(100));
  for (int i = 0; i < 400 && capture.count({.message = std::string(kMarked)}) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto events = capture.events();
  auto marked = std::find_if(events.begin(), events.end(),
                             [](const auto& e) { return e.message == kMarked; });
  ASSERT_NE(marked, events.end());
  EXPECT_EQ(marked->spans, std::vector<std::string>{"ca_rotation"});
  EXPECT_EQ(marked->target, "vornd::rotation");

  // Cancelled mid-wait: the task ends without another pass.
  ASSERT_TRUE(wait_parked());
  // The task must be asleep again at this point, and the clock is not advanced any more, so only
  // the cancellation can make the join return.
  token.cancel();
  auto joined = run_on(rt, handle.join());
  EXPECT_TRUE(joined);
  EXPECT_TRUE(c.cluster().root_rotation);
}

// Runs the reconciler on a follower, where it can read the rotation but its proposals do not
// commit, to drive the error path of a pass.
TEST(SpawnReconciler, APassThatDoesNotCommitIsLoggedAndTheLoopGoesOn) {
  Runtime rt(test_runtime());
  CaCluster c(rt, 3);
  rotate(c, 1);
  // Picks the next member round the ring, so it is never the leader: with leader 2 of 3 this gives
  // 0.
  const std::size_t follower = (c.leader() + 1) % 3;
  const cluster::ClusterStore store = c.group().context(follower).store;
  // The rotation was committed through the leader and has to reach the follower's store first, or
  // the passes would find nothing to do and log nothing. The view is taken anew on each turn, for
  // up to 200 x 20 ms = 4 s.
  for (int i = 0; i < 200; ++i) {
    const cluster::StoreView view = store.view();
    auto cl = view.cluster();
    if (cl && cl->root_rotation) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto clock = std::make_shared<ManualClock>();
  logging::ScopedCapture capture("debug");
  CancellationToken token;
  auto handle = spawn_reconciler(rt.executor(), store, token, clock);
  const logging::EventMatch failed{.level = Level::debug,
                                   .target = "vornd::rotation",
                                   .message = "rotation reconcile pass did not commit"};
  // The second turn is the real check: it can log only if the loop survived the first failure. The
  // capture is never cleared, so the expected count grows with the number of passes.
  for (std::size_t passes = 1; passes <= 2; ++passes) {
    for (int i = 0; i < 400 && clock->pending_sleeps() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    clock->advance(kReconcileInterval);
    for (int i = 0; i < 400 && capture.count(failed) < passes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(capture.count(failed), passes);
  }
  token.cancel();
  EXPECT_TRUE(run_on(rt, handle.join()));
}

}  // namespace
}  // namespace vorn::daemon::rotation_test
