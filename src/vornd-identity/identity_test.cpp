// The NodeCA service against an in-process cluster: statuses, admission and renewal, the
// request checks made before the store learns of a node, the issued-certificate cache, the
// recording of a certificate's issuer, and a whole join over real TLS.
#include "vornd-identity/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-ca/live_client.hpp"
#include "vorn-proto/redirect.hpp"
#include "vornd-identity/testing/fixture.hpp"

namespace vorn::daemon {
namespace {

namespace asio = boost::asio;
using proto::StatusCode;
using testing::CaCluster;
using testing::fetch_root;
using ::testing::HasSubstr;
using testing::issue;
using testing::poll;
using ::testing::StartsWith;

// The tests compare these three texts whole, so a change of wording in the service has to be made
// here as well.
constexpr std::string_view kStarting = "this manager's cluster store is still starting up";
constexpr std::string_view kNoRole =
    "the presented join token does not match this cluster's worker or manager token; it may have "
    "been rotated";
constexpr std::string_view kNoCredential =
    "IssueNodeCertificate needs either a join token or a connection presenting a valid cluster "
    "certificate (renewal)";

// One run time per test: its threads end (and free their TLS library state) with the test.
Runtime::Options test_runtime() { return Runtime::Options{4, 8}; }

// Counts nodes in the state a fresh admission leaves them in: Pending, with no issuer. Once the
// certificate has been fetched, the node is Issued and carries an issuer, so it no longer counts.
std::size_t pending_without_issuer(const std::vector<core::Node>& nodes) {
  std::size_t n = 0;
  for (const auto& node : nodes) {
    if (node.certificate_status == core::CertificateStatus::Pending && !node.certificate_issuer)
      ++n;
  }
  return n;
}

// A default-constructed slot has no manager store behind it. The request below has neither token
// nor caller, which a started manager refuses as Unauthenticated, so the Unavailable answer also
// shows that the store is checked before the credentials.
TEST(NodeCaService, EmptySlotAnswersUnavailableEverywhere) {
  Runtime rt(test_runtime());
  NodeCaService service{cluster::ManagerSlot()};
  const auto pair = ca::NodeKeyPair::generate();
  auto issued = issue(rt, service, pair.csr_pem(), "");
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().code, StatusCode::kUnavailable);
  EXPECT_EQ(issued.error().message, kStarting);
  auto polled = poll(rt, service, core::Id::generate().str());
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().code, StatusCode::kUnavailable);
  EXPECT_EQ(polled.error().message, kStarting);
  auto root = fetch_root(rt, service);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, kStarting);
  auto ensured =
      testing::run_on(rt, service.ensure_node(core::Id::generate(), core::NodeRole::Worker,
                                              core::Availability::Active));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().code, StatusCode::kUnavailable);
  EXPECT_EQ(ensured.error().message, kStarting);
}

TEST(NodeCaService, RefusalsCarryTheirStatusAndText) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  NodeCaService service(c.slot(c.leader()));
  const auto pair = ca::NodeKeyPair::generate();
  const std::string csr = pair.csr_pem();
  // Baseline for the two counts further down: a refusal must not leave a node object behind,
  // whether the credentials or the cluster's root caused it.
  const std::size_t nodes_before = c.nodes().size();

  // A well-formed token whose secret this cluster never issued: what a rotation leaves behind.
  const std::string stale =
      ca::JoinToken::generate(core::NodeRole::Worker, c.root().cert_pem()).text();
  const std::string malformed = "VORN-1-abc";
  // The expected text is taken from the parser itself, so the service has to pass the parser's
  // message on unchanged.
  const auto parse_error = ca::JoinToken::parse(malformed).error().message();
  const ca::PeerIdentity foreign{core::Id::generate(), "other-cluster", core::NodeRole::Worker};

  // One refused request. The caller is the identity a connection's certificate would have given;
  // without one the request counts as anonymous.
  struct Case {
    std::string name;
    std::string token;
    std::optional<ca::PeerIdentity> caller;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"malformed token", malformed, std::nullopt, StatusCode::kUnauthenticated, parse_error},
      {"rotated-away token", stale, std::nullopt, StatusCode::kUnauthenticated,
       std::string(kNoRole)},
      {"neither token nor certificate", "", std::nullopt, StatusCode::kUnauthenticated,
       std::string(kNoCredential)},
      {"foreign certificate", "", foreign, StatusCode::kPermissionDenied,
       "certificate for cluster other-cluster presented to cluster " + c.cluster_id()},
  };
  // The CSR is valid and the same in each case, so token and caller alone decide the answer. The
  // foreign certificate gets PermissionDenied because its holder is identified but belongs to
  // another cluster; the others fail to identify themselves at all.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto answer = issue(rt, service, csr, k.token, 0, k.caller);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, k.code);
    EXPECT_EQ(answer.error().message, k.message);
  }
  EXPECT_EQ(c.nodes().size(), nodes_before);

  // Text that is no id is an error. A well-formed id that the store does not know is instead
  // answered normally with an unknown status, as the follower test shows.
  auto bad_id = poll(rt, service, "not an id");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().code, StatusCode::kInvalidArgument);
  EXPECT_THAT(bad_id.error().message, StartsWith("unusable node id: "));

  // Without a root on the cluster object.
  c.update_cluster([](core::Cluster& cl) {
    // Certificate and key go together, while the join tokens stay. The request below can therefore
    // carry a valid token, and the missing root is what refuses it.
    cl.root_ca_cert.reset();
    cl.encrypted_root_ca_key.reset();
  });
  auto unsigned_join = issue(rt, service, csr, c.tokens().worker().text());
  ASSERT_FALSE(unsigned_join);
  EXPECT_EQ(unsigned_join.error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(unsigned_join.error().message,
            "this cluster has no root CA on its Cluster object; the leader has not finished "
            "initializing the embedded CA");
  auto no_root = fetch_root(rt, service);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(no_root.error().message, "this cluster has no root CA on its Cluster object");

  // A key that does not belong to the root certificate.
  c.update_cluster([&](core::Cluster& cl) {
    // Generated for the same cluster id, so the certificate put back below and this key disagree
    // in nothing but the key pair.
    const ca::RootCa other = ca::RootCa::generate(cl.id.str());
    cl.root_ca_cert =
        std::vector<std::uint8_t>(c.root().cert_pem().begin(), c.root().cert_pem().end());
    cl.encrypted_root_ca_key =
        std::vector<std::uint8_t>(other.key_pem().begin(), other.key_pem().end());
  });
  auto broken = issue(rt, service, csr, c.tokens().worker().text());
  ASSERT_FALSE(broken);
  // Internal and not FailedPrecondition: a root is present but cannot be used, so waiting for the
  // leader to finish initializing would not help.
  EXPECT_EQ(broken.error().code, StatusCode::kInternal);
  EXPECT_THAT(broken.error().message, StartsWith("cluster root CA: "));
  EXPECT_EQ(c.nodes().size(), nodes_before);
}

// A follower signs nothing and sends the joining node to the leader, but answers root and status
// requests from its own copy of the store. That copy lags behind the leader's, which is why the
// test polls with a bound before it asserts.
TEST(NodeCaService, FollowerRedirectsIssuesButServesRootAndStatus) {
  Runtime rt(test_runtime());
  CaCluster c(rt, 3);
  // Any member but the leader: with three members and leader 2, (2 + 1) % 3 gives member 0.
  const std::size_t follower = (c.leader() + 1) % 3;
  NodeCaService service(c.slot(follower));
  const std::string bundle = text_of(*c.cluster().root_ca_cert);
  // A follower names the leader once its own consensus state does.
  for (int i = 0; i < 200 && !c.group().context(follower).store.leader_addr(); ++i) {
    // At most 200 waits of 20 ms, about 4 s. If the leader is still unknown by then, the address
    // check below fails and the test does not hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const auto pair = ca::NodeKeyPair::generate();
  auto answer = issue(rt, service, pair.csr_pem(), c.tokens().worker().text());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(answer.error().message,
            "this manager is not the raft leader; certificates are signed by the leader. Retry "
            "against the manager in the vorn-leader-addr metadata");
  // The address travels in the error's metadata and not in its message, so a client can retry
  // without parsing text.
  EXPECT_EQ(proto::leader_addr_from_status(answer.error()), c.group().member(c.leader()).addr);

  // The follower answers from its own copy of the store once it has applied the root.
  std::optional<std::string> served;
  // At most 100 tries of 50 ms, about 5 s. An error answer counts as not yet applied and is tried
  // again, since the follower may have no root at first.
  for (int i = 0; i < 100; ++i) {
    auto root = fetch_root(rt, service);
    if (root && root->message.root_ca_bundle() == bundle) {
      served = root->message.root_ca_bundle();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Comparing the optional itself makes a timeout an ordinary test failure: an empty optional
  // never equals the bundle.
  EXPECT_EQ(served, bundle);
  auto known = poll(rt, service, c.group().member(c.leader()).node_id.str());
  ASSERT_TRUE(known);
  // The node object exists, but this service has signed nothing for it, so there is a status to
  // report and no certificate to hand out.
  EXPECT_EQ(known->message.status(), kStatusPending);
  EXPECT_TRUE(known->message.certificate().empty());
  auto unknown = poll(rt, service, core::Id::generate().str());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->message.status(), kStatusUnknown);

  // Recording a node is the leader's: a follower's own proposal fails whole.
  auto ensured =
      testing::run_on(rt, service.ensure_node(core::Id::generate(), core::NodeRole::Worker,
                                              core::Availability::Active));
  // Unlike the issue request above, this call gives no redirect. The proposal is attempted on the
  // follower and its failure is reported as Internal.
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().code, StatusCode::kInternal);
  EXPECT_THAT(ensured.error().message, StartsWith("cannot record the node object: "));
}

// A request that fails a signing check leaves no node object behind, however often it is sent;
// the same checks give the same texts as signing would.
TEST(NodeCaService, RefusedRequestsLeaveNoPhantomNodes) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  NodeCaService service(c.slot(c.leader()));
  const std::string token = c.tokens().worker().text();
  const std::size_t nodes_before = c.nodes().size();

  std::string tampered = ca::NodeKeyPair::generate().csr_der();
  // The subject changed after signing: the signature no longer covers it.
  tampered[tampered.find("vorn-node")] = 'w';
  struct Case {
    std::string name;
    std::string csr;
    std::string text;
  };
  // Only fragments are compared, because the full message wraps them in details such as the size
  // of the request.
  const std::vector<Case> cases = {
      {"garbage", "this is not a certificate request", "bytes of DER): "},
      {"tampered signature", tampered, "bytes of DER): "},
      {"RSA", testing::rsa_csr_der(), "key algorithm sha256WithRSAEncryption is not accepted"},
      {"P-521", testing::p521_csr_der(), "(secp521r1) is not accepted"},
  };
  // Four cases in ten rounds make 40 refusals, each with a valid token. If the node were recorded
  // before the CSR was checked, the count below would be off by 40.
  for (int round = 0; round < 10; ++round) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      auto answer = issue(rt, service, k.csr, token);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, StatusCode::kInvalidArgument);
      EXPECT_THAT(answer.error().message, StartsWith("cluster root CA: "));
      EXPECT_THAT(answer.error().message, HasSubstr(k.text));
    }
  }
  // A cluster whose certificates would live 59 s.
  c.update_cluster(
      [](core::Cluster& cl) { cl.spec.ca.node_cert_expiry = Duration::from_seconds(59); });
  // One request serves for the ten refusals and for the admission at the end. Since it succeeds
  // once the validity is raised, nothing in the request itself was at fault.
  const std::string good = ca::NodeKeyPair::generate().csr_pem();
  for (int i = 0; i < 10; ++i) {
    auto answer = issue(rt, service, good, token);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, StatusCode::kInvalidArgument);
    EXPECT_THAT(answer.error().message,
                HasSubstr("valid for 59s: the minimum node certificate validity is 60s"));
  }
  EXPECT_EQ(c.nodes().size(), nodes_before);
  // The cache fills when a certificate is signed, so an empty one shows that none of the refused
  // requests got that far.
  EXPECT_EQ(service.cache()->size(), 0U);

  c.update_cluster(
      [](core::Cluster& cl) { cl.spec.ca.node_cert_expiry = Duration::from_seconds(3600); });
  auto admitted = issue(rt, service, good, token);
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  // Exactly one more node after 50 refusals and one admission, so the refusals left nothing behind
  // that shows up late either.
  EXPECT_EQ(c.nodes().size(), nodes_before + 1);
  EXPECT_EQ(admitted->message.role(), kWireRoleWorker);
}

// A request may arrive as DER or as PEM. Both forms must lead to the same result, and a PEM
// mistake must be named as one and not be reported as bad DER.
TEST(NodeCaService, RequestFormsDerAndPem) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  NodeCaService service(c.slot(c.leader()));
  const std::string token = c.tokens().manager().text();
  const auto anchors = ca::root_store(c.root().cert_pem());
  ASSERT_TRUE(anchors);

  const auto pair = ca::NodeKeyPair::generate();
  // The same key in both encodings: whichever form was sent, the issued certificate has to match
  // this one pair.
  for (const std::string& csr : {pair.csr_der(), pair.csr_pem()}) {
    auto admitted = issue(rt, service, csr, token);
    ASSERT_TRUE(admitted) << admitted.error().to_string();
    EXPECT_EQ(admitted->message.role(), kWireRoleManager);
    auto polled = poll(rt, service, admitted->message.node_id());
    ASSERT_TRUE(polled);
    ASSERT_EQ(polled->message.status(), kStatusIssued);
    const auto id = core::Id::checked(admitted->message.node_id());
    EXPECT_NO_THROW(ca::verify_issued_cert(polled->message.certificate(), id,
                                           core::NodeRole::Manager, *anchors));
    EXPECT_NO_THROW(ca::certificate_matches_key(polled->message.certificate(), pair));
  }

  // Five dashes are already enough to be read as PEM, hence the complaint about 5 bytes of PEM
  // without a request block.
  auto dashes = issue(rt, service, "-----", token);
  ASSERT_FALSE(dashes);
  EXPECT_EQ(dashes.error().code, StatusCode::kInvalidArgument);
  EXPECT_EQ(dashes.error().message,
            "the request carries 5 bytes of PEM but no CERTIFICATE REQUEST block");

  // Valid PEM of the wrong kind. The reader looks for a request block and does not settle for the
  // first block it finds.
  const std::string certificate_only = c.root().cert_pem();
  auto wrong_block = issue(rt, service, certificate_only, token);
  ASSERT_FALSE(wrong_block);
  EXPECT_EQ(wrong_block.error().message,
            fmt::format("the request carries {} bytes of PEM but no CERTIFICATE REQUEST block",
                        certificate_only.size()));

  // The block has the right label but its body is not base64, so the search for the block succeeds
  // and the decoding fails, with a message of its own.
  auto unreadable = issue(
      rt, service, "-----BEGIN CERTIFICATE REQUEST-----\n!!!!\n-----END CERTIFICATE REQUEST-----\n",
      token);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, StatusCode::kInvalidArgument);
  EXPECT_THAT(unreadable.error().message,
              StartsWith("unreadable PEM certificate signing request: "));
}

// The role follows from which stored secret the token carries. The root digest in the token plays
// no part in the match; it is there for the joining node, which checks the fetched bundle against
// it before it trusts the cluster.
TEST(RoleForToken, OnlyTheSecretDecides) {
  const ca::RootCa root = ca::RootCa::generate("c");
  const ca::JoinTokens pair = ca::JoinTokens::generate(root.cert_pem());
  core::Cluster cluster;
  cluster.join_tokens = pair.to_stored();
  const ca::RootCa other = ca::RootCa::generate("c");

  // Builds a token from any digest and secret. The result is dereferenced unchecked, so both parts
  // must be in a form that the parser accepts.
  auto with_secret = [&](std::string_view digest, std::string secret) {
    return *ca::JoinToken::parse(fmt::format("VORN-1-{}-{}", digest, secret));
  };
  std::string last_differs = pair.worker().secret();
  // Always a real change: a final 'a' becomes 'b' and anything else becomes 'a'. The length stays
  // the same, so the token still parses and fails on the comparison alone.
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';

  struct Case {
    std::string name;
    ca::JoinToken token;
    std::optional<core::NodeRole> role;
  };
  const std::vector<Case> cases = {
      {"worker token", pair.worker(), core::NodeRole::Worker},
      {"manager token", pair.manager(), core::NodeRole::Manager},
      {"last character differs", with_secret(pair.worker().digest(), last_differs), std::nullopt},
      {"same secret, other digest", with_secret(other.cert_digest(), pair.manager().secret()),
       core::NodeRole::Manager},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(role_for_token(cluster, k.token), k.role);
  }
  // A cluster without stored join tokens matches no token, and the lookup answers none instead of
  // failing.
  core::Cluster empty;
  EXPECT_EQ(role_for_token(empty, pair.worker()), std::nullopt);
}

// Follows one cluster object through its states: certificate without key, complete root, rotation
// under way, and a rotation whose key does not fit. signing_ca_of looks at the object afresh at
// each call, so the test just edits the fields in between.
TEST(SigningCa, RotationSignsWithTheNewRootAndAppendsTheCrossSignedCertificate) {
  const ca::RootCa old_root = ca::RootCa::generate("c");
  const ca::RootCa new_root = ca::RootCa::generate("c");
  const std::string cross = old_root.cross_sign(new_root);
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  core::Cluster cluster;
  cluster.root_ca_cert = bytes(old_root.cert_pem());
  EXPECT_FALSE(signing_ca_of(cluster));  // a certificate without its key
  cluster.encrypted_root_ca_key = bytes(old_root.key_pem());
  auto plain = signing_ca_of(cluster);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ca.cert_digest(), old_root.cert_digest());
  // The chain is the extra certificate to append to each issued one. Outside a rotation the root
  // signs directly and there is nothing to append.
  EXPECT_FALSE(plain->chain);

  // The old root stays in root_ca_cert during the rotation. The signer has to come from the
  // rotation's new certificate and key, and the cross-signed certificate becomes the chain.
  cluster.root_rotation =
      core::RootRotation{bytes(new_root.cert_pem()), bytes(new_root.key_pem()), bytes(cross), {}};
  auto rotating = signing_ca_of(cluster);
  ASSERT_TRUE(rotating);
  EXPECT_EQ(rotating->ca.cert_digest(), new_root.cert_digest());
  const auto pair = ca::NodeKeyPair::generate();
  const std::string chain =
      rotating->sign_node_csr(pair.csr_der(), core::Id::generate(), core::NodeRole::Worker, "c",
                              Duration::from_seconds(3600));
  // The leaf is followed by the new root as signed by the old one. A peer that still trusts only
  // the old root can build its path through that second certificate.
  ASSERT_TRUE(chain.ends_with(cross));
  const auto leaf = ca::certificates(chain);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->size(), 2U);

  // The rotation's certificate now has the old root's key. The mismatch must be an error: falling
  // back to the old root would sign with the root that is being replaced.
  cluster.root_rotation->encrypted_new_root_key = bytes(old_root.key_pem());
  try {
    (void)signing_ca_of(cluster);
    ADD_FAILURE() << "a new root with a foreign key loaded";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.kind(), IdentityError::Kind::Root);
    EXPECT_THAT(e.message(), StartsWith("cluster root CA: "));
  }
}

// Entries carry the time of their signing, and old ones are dropped when another is stored, not
// when they are looked up. A lookup also marks an entry as fetched, which the service uses to
// record the issuer once.
TEST(IssuedCache, EntriesArePrunedOnlyByLaterSignings) {
  auto clock = std::make_shared<ManualClock>();
  IssuedCache cache(clock);
  cache.remember("a", "chain-a", "issuer");
  // One second below the age of 300 s at which an entry may be dropped, so storing b leaves a in
  // place.
  clock->advance(std::chrono::seconds(299));
  cache.remember("b", "chain-b", "issuer");
  ASSERT_TRUE(cache.lookup("a"));
  EXPECT_EQ(cache.lookup("a")->chain, "chain-a");
  clock->advance(std::chrono::seconds(1));
  // a is 300 s old but nothing was stored since: still there.
  EXPECT_TRUE(cache.lookup("a"));
  // At 300 s, storing c drops a, which is exactly 300 s old, and keeps b, which is 1 s old. That
  // leaves b and c, the two entries counted below.
  cache.remember("c", "chain-c", "issuer");
  EXPECT_FALSE(cache.lookup("a"));
  EXPECT_TRUE(cache.lookup("b"));
  EXPECT_EQ(cache.size(), 2U);

  // Only the first lookup of an entry is its first fetch; a new signing starts over.
  cache.remember("d", "chain-d", "issuer");
  EXPECT_TRUE(cache.lookup("d")->first);
  EXPECT_FALSE(cache.lookup("d")->first);
  // Signing again under the same key replaces the entry and clears its fetched mark, so the new
  // certificate's issuer gets recorded in its turn.
  cache.remember("d", "chain-d2", "issuer");
  EXPECT_TRUE(cache.lookup("d")->first);
}

// A clock that moves one microsecond forward at every reading.
class TickingClock final : public Clock {
 public:
  // Each reading takes the next tick, so no two threads see the same time and their readings
  // interleave with the order in which they store.
  time_point now() const override { return time_point(std::chrono::microseconds(ticks_++)); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) +
                                                 std::chrono::microseconds(ticks_++));
  }
  // Returns at once. The cache test has nothing that sleeps; the method is here because Clock
  // requires it.
  asio::awaitable<void> sleep_until(time_point) override { co_return; }

 private:
  // Mutable because the readings are const, and atomic because many threads read the clock at the
  // same time. Both kinds of reading draw from this one counter.
  mutable std::atomic<std::int64_t> ticks_{0};
};

// Signings at the same moment from many threads: none may find another's entry "in the future"
// and drop a certificate that was never fetched.
TEST(IssuedCache, ConcurrentSigningsKeepEveryEntry) {
  // Time moves by microseconds alone: 4000 signings at one reading each cover 4 ms, far below the
  // 300 s after which an entry is dropped. An entry missing at the end was therefore lost to the
  // race and not to its age.
  IssuedCache cache(std::make_shared<TickingClock>());
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kEach; ++i) cache.remember(fmt::format("{}-{}", t, i), "chain", "issuer");
    });
  }
  for (auto& thread : threads) thread.join();
  // The names combine thread and index, so all 8 * 500 = 4000 are distinct and none replaces
  // another.
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The same pruning as in the cache test, seen from outside: the service hands its clock to the
// cache, and a node whose entry was dropped is told Pending again.
TEST(NodeCaService, PollsOnAManualClock) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  auto clock = std::make_shared<ManualClock>();
  NodeCaService service(c.slot(c.leader()), std::nullopt, clock);
  const std::string token = c.tokens().worker().text();
  // A new key pair and a token make each call a separate node, and each signing gives the cache an
  // occasion to prune.
  auto join = [&] {
    auto answer = issue(rt, service, ca::NodeKeyPair::generate().csr_pem(), token);
    EXPECT_TRUE(answer);
    return answer->message.node_id();
  };
  const std::string first = join();
  // The second join signs at 299 s, when the first entry is still a second too young to be
  // dropped, so the poll finds the certificate.
  clock->advance(std::chrono::seconds(299));
  join();
  auto recent = poll(rt, service, first);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->message.status(), kStatusIssued);

  // Signed at 299 s. The next join signs at 599 s, when this entry is exactly 300 s old, and drops
  // it.
  const std::string old = join();
  clock->advance(std::chrono::seconds(300));
  join();
  auto pruned = poll(rt, service, old);
  ASSERT_TRUE(pruned);
  // The node object outlives the cached certificate. As nobody fetched it, no issuer was recorded,
  // and the node still stands as Pending.
  EXPECT_EQ(pruned->message.status(), kStatusPending);
  EXPECT_TRUE(pruned->message.certificate().empty());
}

// The issuer is recorded when the node fetches its certificate, not when it is signed.
TEST(NodeCaService, IssuerIsRecordedByTheFirstFetch) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  NodeCaService service(c.slot(c.leader()));
  // Debug level, because the record of the issuer is logged below info and would otherwise not be
  // captured.
  logging::ScopedCapture capture("debug");
  auto admitted = issue(rt, service, ca::NodeKeyPair::generate().csr_pem(),
                        c.tokens().worker().text(), kWireAvailabilityDrain);
  ASSERT_TRUE(admitted);
  const std::string id = admitted->message.node_id();
  auto node = c.node(id);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->certificate_status, core::CertificateStatus::Pending);
  EXPECT_FALSE(node->certificate_issuer);
  // On a join by token the requested availability is taken over. A renewal ignores it, as the
  // renewal test shows.
  EXPECT_EQ(node->spec.availability, core::Availability::Drain);
  EXPECT_EQ(node->status.message, "certificate issued; waiting for the first session");
  EXPECT_EQ(node->status.state, core::NodeState::Unknown);
  // Admission fills in what the service knows and leaves the manager status and the description
  // empty.
  EXPECT_FALSE(node->manager_status);
  EXPECT_FALSE(node->description);
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = "vornd::identity",
                           .message = "node certificate signed",
                           .fields = {{"node_id", id},
                                      {"role", "vorn-worker"},
                                      {"renewal", "false"},
                                      {"cross_signed", "false"},
                                      {"issuer", c.root().cert_digest()}}}),
            1U);

  auto fetched = poll(rt, service, id);
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->message.status(), kStatusIssued);
  // The store is read again without any wait, so the issuer has to be recorded by the time the
  // poll is answered.
  node = c.node(id);
  EXPECT_EQ(node->certificate_status, core::CertificateStatus::Issued);
  EXPECT_EQ(node->certificate_issuer, c.root().cert_digest());
  // The version changes with each write to the node, so an equal version after the second poll
  // shows that nothing was written, not even the same values.
  const auto version = node->meta.version;
  ASSERT_TRUE(poll(rt, service, id));
  EXPECT_EQ(c.node(id)->meta.version, version);
  EXPECT_EQ(capture.count({.message = "certificate issuer recorded"}), 1U);
}

// A renewal is identified by the caller's certificate and not by a token. The store's node object
// decides the role while it exists; the role in the old certificate counts only after the object
// is gone.
TEST(NodeCaService, RenewalTakesRoleAndAvailabilityFromTheStore) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  NodeCaService service(c.slot(c.leader()));
  auto admitted =
      issue(rt, service, ca::NodeKeyPair::generate().csr_pem(), c.tokens().manager().text());
  ASSERT_TRUE(admitted);
  const core::Id id = core::Id::checked(admitted->message.node_id());
  // The fetch records the issuer and so writes the node. Doing it here keeps that write from
  // showing up in the version comparison below.
  ASSERT_TRUE(poll(rt, service, id.str()));
  const ca::PeerIdentity as_manager{id, c.cluster_id(), core::NodeRole::Manager};

  // An existing node is not written by the renewal itself.
  const auto before = c.node(id.str());
  auto renewed = issue(rt, service, ca::NodeKeyPair::generate().csr_pem(), "",
                       kWireAvailabilityDrain, as_manager);
  ASSERT_TRUE(renewed) << renewed.error().to_string();
  EXPECT_EQ(renewed->message.node_id(), id.str());
  EXPECT_EQ(renewed->message.role(), kWireRoleManager);
  EXPECT_EQ(c.node(id.str())->meta.version, before->meta.version);
  // The renewal asked for Drain, yet the node stays Active: a node cannot change its own
  // availability by renewing.
  EXPECT_EQ(c.node(id.str())->spec.availability, core::Availability::Active);

  // Demoted in the store: the next renewal is a worker's, whatever the old certificate said.
  core::Node demoted = *c.node(id.str());
  demoted.spec.role = core::NodeRole::Worker;
  demoted.spec.availability = core::Availability::Pause;
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{demoted}));
  c.propose(std::move(actions));
  const auto key = ca::NodeKeyPair::generate();
  // The caller still shows the manager certificate. The answer must nevertheless be the worker
  // role now in the store, or a demoted node could keep renewing as a manager.
  renewed = issue(rt, service, key.csr_pem(), "", 0, as_manager);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->message.role(), kWireRoleWorker);
  auto polled = poll(rt, service, id.str());
  ASSERT_TRUE(polled);
  auto peer = ca::PeerIdentity::from_pem(polled->message.certificate());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->role, core::NodeRole::Worker);

  // Removed from the store: signed with the old certificate's role, and recorded again.
  std::vector<core::StoreAction> removal;
  // With the node object gone, the store can no longer supply a role.
  removal.push_back(core::StoreAction::remove(core::ObjectKind::Node, id));
  c.propose(std::move(removal));
  renewed = issue(rt, service, ca::NodeKeyPair::generate().csr_pem(), "", kWireAvailabilityDrain,
                  as_manager);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->message.role(), kWireRoleManager);
  auto recreated = c.node(id.str());
  ASSERT_TRUE(recreated);
  EXPECT_EQ(recreated->spec.role, core::NodeRole::Manager);
  // The recreated node starts out Active although Drain was requested, since the request's
  // availability counts on a join by token alone.
  EXPECT_EQ(recreated->spec.availability, core::Availability::Active);
  // Recreated in the same state as after a join: Pending and without an issuer until the new
  // certificate is fetched.
  EXPECT_EQ(pending_without_issuer({*recreated}), 1U);
}

// A node without a certificate joins over TLS: bundle fetched anonymously and pinned by the
// token, request, poll, checks, files; then it renews over mutual TLS and swaps.
TEST(NodeCaJoin, OverRealTls) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  NodeCaService service(c.slot(c.leader()));
  // One manager identity serves all endpoints below, so the bundle fetched from one also verifies
  // the others.
  auto manager = ca::LiveIdentity::create(c.manager_identity());
  // The last argument selects whether the endpoint asks for client certificates. This one does
  // not, because a joining node has none yet.
  testing::BareEndpoint bootstrap(rt, manager, service, false);
  // Another manager's NodeCA (its own cache) over the same store.
  testing::BareEndpoint elsewhere(rt, manager, NodeCaService(c.slot(c.leader())), false);
  testing::InternalEndpoint internal(rt, manager, c.slot(c.leader()), service);
  const ca::JoinToken token = c.tokens().manager();

  auto run = [&](auto call) { return testing::run_on(rt, std::move(call)); };

  // The bundle, before anything is trusted.
  proto::v1::NodeCaClient anonymous(testing::anonymous_channel(bootstrap.target()));
  proto::v1::GetRootCaCertificateRequest root_request;
  auto root = run(anonymous.get_root_ca_certificate(root_request));
  ASSERT_TRUE(root) << root.error().to_string();
  const std::string bundle = root->message.root_ca_bundle();
  // Nothing vouched for the server during the anonymous fetch; the digest in the token does so
  // now. The token is sent after this check, over a channel that trusts this bundle and nothing
  // else.
  ASSERT_TRUE(token.verify_ca_bundle(bundle));

  const auto key = ca::NodeKeyPair::generate();
  proto::v1::NodeCaClient pinned(testing::pinned_channel(bootstrap.target(), bundle));
  proto::v1::IssueNodeCertificateRequest request;
  request.set_csr(key.csr_pem());
  request.set_token(token.text());
  auto admitted = run(pinned.issue_node_certificate(request));
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  const core::Id id = core::Id::checked(admitted->message.node_id());
  EXPECT_EQ(admitted->message.role(), kWireRoleManager);

  proto::v1::NodeCertificateStatusRequest status_request;
  status_request.set_node_id(id.str());
  // The same store but another cache: this manager knows the node and does not have its
  // certificate. A joining node therefore has to poll the manager that signed its request.
  proto::v1::NodeCaClient other(testing::pinned_channel(elsewhere.target(), bundle));
  auto waiting = run(other.node_certificate_status(status_request));
  ASSERT_TRUE(waiting) << waiting.error().to_string();
  EXPECT_EQ(waiting->message.status(), kStatusPending);
  auto ready = run(pinned.node_certificate_status(status_request));
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->message.status(), kStatusIssued);
  const std::string chain = ready->message.certificate();

  const auto anchors = ca::root_store(bundle);
  ASSERT_TRUE(anchors);
  EXPECT_NO_THROW(ca::verify_issued_cert(chain, id, core::NodeRole::Manager, *anchors));
  EXPECT_NO_THROW(ca::certificate_matches_key(chain, key));
  cluster::testutil::TempDir dir;
  ca::CertStore store = ca::CertStore::open(dir.path() / "certs");
  // All three parts are saved together, as the later load has to give back a key and certificate
  // that match.
  store.save(ca::NodeIdentity{key.key_pem(), chain, bundle});
  // The openssl program checks the files independently of the library calls above, which also
  // proves that they are readable PEM on disk.
  const auto [status, output] = testing::shell(fmt::format(
      "openssl verify -CAfile {0}/certs/ca.crt {0}/certs/node.crt", dir.path().string()));
  EXPECT_EQ(status, 0) << output;

  // Renewal over mutual TLS with the certificate just saved; the role comes from the store.
  core::Node demoted = *c.node(id.str());
  demoted.spec.role = core::NodeRole::Worker;
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{demoted}));
  c.propose(std::move(actions));

  // Built from the files and not from the variables above, so the mutual TLS connection also tests
  // what was saved.
  auto live = ca::LiveIdentity::create(*store.load());
  proto::v1::NodeCaClient mutual(ca::live_client_config(live).create_channel(internal.target()));
  const auto next_key = ca::NodeKeyPair::generate();
  proto::v1::IssueNodeCertificateRequest renewal;
  // DER this time; the join above sent PEM, so both forms travel over a real connection.
  renewal.set_csr(next_key.csr_der());
  auto renewed = run(mutual.issue_node_certificate(renewal));
  ASSERT_TRUE(renewed) << renewed.error().to_string();
  EXPECT_EQ(renewed->message.node_id(), id.str());
  EXPECT_EQ(renewed->message.role(), kWireRoleWorker);
  // The id is unchanged, so the same request now has to return the renewed certificate and not the
  // one from the join.
  auto renewed_status = run(mutual.node_certificate_status(status_request));
  ASSERT_TRUE(renewed_status);
  ASSERT_EQ(renewed_status->message.status(), kStatusIssued);
  const std::string next_chain = renewed_status->message.certificate();
  EXPECT_NO_THROW(ca::verify_issued_cert(next_chain, id, core::NodeRole::Worker, *anchors));
  EXPECT_NO_THROW(ca::certificate_matches_key(next_chain, next_key));
  // The key goes in together with its certificate, since the old key does not fit the renewed one.
  // The role in the summary shows that the demotion has reached the live material.
  const auto summary = live->swap(ca::NodeIdentity{next_key.key_pem(), next_chain, bundle});
  EXPECT_EQ(summary.role, core::NodeRole::Worker);
  EXPECT_EQ(live->identity().cert_pem, next_chain);

  // A renewal on the bootstrap endpoint has no certificate to show.
  auto anonymous_renewal = run(pinned.issue_node_certificate(renewal));
  ASSERT_FALSE(anonymous_renewal);
  EXPECT_EQ(anonymous_renewal.error().code, StatusCode::kUnauthenticated);
  EXPECT_EQ(anonymous_renewal.error().message, kNoCredential);

  // A bare mutual-TLS listener finds the caller through its registry.
  testing::BareEndpoint bare_mutual(rt, manager, service, true);
  proto::v1::NodeCaClient through_registry(
      ca::live_client_config(live).create_channel(bare_mutual.target()));
  // The live identity was swapped above, so the certificate presented here is the renewed worker
  // one; it still names the same node.
  auto via_registry = run(through_registry.issue_node_certificate(renewal));
  ASSERT_TRUE(via_registry) << via_registry.error().to_string();
  EXPECT_EQ(via_registry->message.node_id(), id.str());

  // A join asking to be drained.
  proto::v1::IssueNodeCertificateRequest drained;
  drained.set_csr(ca::NodeKeyPair::generate().csr_pem());
  drained.set_token(c.tokens().worker().text());
  drained.set_availability(kWireAvailabilityDrain);
  auto drained_join = run(pinned.issue_node_certificate(drained));
  ASSERT_TRUE(drained_join);
  EXPECT_EQ(c.node(drained_join->message.node_id())->spec.availability, core::Availability::Drain);
}

TEST(NodeCaJoin, RefusedJoinsAreLoggedWithTheirSourceAndSlowedPastTwentyAMinute) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  // The clock stands still unless the test moves it, so all refusals fall into the same minute
  // however long the test takes.
  auto clock = std::make_shared<ManualClock>();
  NodeCaService service(c.slot(c.leader()), std::nullopt, clock);
  auto manager = ca::LiveIdentity::create(c.manager_identity());
  testing::BareEndpoint bootstrap(rt, manager, service, false);
  proto::v1::NodeCaClient anonymous(testing::anonymous_channel(bootstrap.target()));
  const std::string stale =
      ca::JoinToken::generate(core::NodeRole::Manager, c.root().cert_pem()).text();
  proto::v1::IssueNodeCertificateRequest request;
  request.set_csr(ca::NodeKeyPair::generate().csr_pem());
  request.set_token(stale);
  logging::ScopedCapture capture;

  // The first twenty must be answered without a delay. A refusal held back on the manual clock
  // would never return, as nothing advances the clock inside this loop.
  for (int i = 0; i < 20; ++i) {
    auto refused = testing::run_on(rt, anonymous.issue_node_certificate(request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, StatusCode::kUnauthenticated);
  }
  const auto warned = capture.matching({.level = logging::Level::warn,
                                        .target = "vornd::identity",
                                        .message_contains = "refused a join"});
  // Twenty refusals give one warning, written at the first of them, which is why its count is 1.
  // Repeats from the same source do not flood the log.
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned.front().field_text("peer"), "127.0.0.1");
  EXPECT_EQ(warned.front().field_text("reason"), "unknown_token");
  EXPECT_EQ(warned.front().field_text("count"), "1");
  // The token itself is never logged.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find(stale), std::string::npos);
    for (const auto& field : event.fields) {
      EXPECT_EQ(event.field_text(field.name)->find(stale), std::string::npos) << field.name;
    }
  }

  // The 21st refusal of the minute is held back a second on the service's clock, then answered
  // alike.
  auto late =
      asio::co_spawn(rt.executor(), anonymous.issue_node_certificate(request), asio::use_future);
  // Waits up to 500 * 10 ms = 5 s for the service to start its sleep. Advancing the clock earlier
  // would leave the sleep to start from the later time, and the call would never finish.
  for (int i = 0; i < 500 && clock->pending_sleeps() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(clock->pending_sleeps(), 1U);
  clock->advance(std::chrono::seconds(1));
  auto refused = late.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::kUnauthenticated);
  // The same text as for an undelayed refusal, so a client cannot tell from the answer that it was
  // slowed down.
  EXPECT_EQ(refused.error().message, kNoRole);
}

// Recording the issuer is best effort: the certificate is already signed, so a failure is logged
// and not passed on. Each step below starts from the node state the previous one left, so their
// order matters.
TEST(RecordIssuer, WritesOnlyWhatChangedAndNeverFails) {
  Runtime rt(test_runtime());
  CaCluster c(rt);
  logging::ScopedCapture capture("debug");
  const cluster::LeaderClient leader(c.slot(c.leader()));
  // Counts from the start of the capture, so the expected values are running totals: 1 after the
  // first write, still 1 after the repeat, then 2.
  const auto recorded = [&] {
    return capture.count({.level = logging::Level::debug,
                          .target = "vornd::identity",
                          .message = "certificate issuer recorded"});
  };

  // No node has this fresh id. The call must end in a warning and must not create a node just to
  // hold an issuer.
  testing::run_on(rt, record_issuer(c.store(), leader, core::Id::generate(), "digest"));
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message = "no node object to record the certificate issuer on"}),
            1U);

  const core::Id self = c.group().member(c.leader()).node_id;
  testing::run_on(rt, record_issuer(c.store(), leader, self, "digest-a"));
  auto node = c.node(self.str());
  EXPECT_EQ(node->certificate_issuer, "digest-a");
  EXPECT_EQ(node->certificate_status, core::CertificateStatus::Issued);
  EXPECT_EQ(recorded(), 1U);

  // Already recorded: nothing written.
  const auto version = node->meta.version;
  // Issuer and status both match already, so the call ends before it proposes anything.
  testing::run_on(rt, record_issuer(c.store(), leader, self, "digest-a"));
  EXPECT_EQ(c.node(self.str())->meta.version, version);
  EXPECT_EQ(recorded(), 1U);

  // Marked for re-issue with the same issuer: written back as issued.
  core::Node marked = *node;
  // The issuer stays digest-a and the status alone differs. Comparing issuers only would leave the
  // node marked Rotate although it has renewed.
  marked.certificate_status = core::CertificateStatus::Rotate;
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{marked}));
  c.propose(std::move(actions));
  testing::run_on(rt, record_issuer(c.store(), leader, self, "digest-a"));
  EXPECT_EQ(c.node(self.str())->certificate_status, core::CertificateStatus::Issued);
  EXPECT_EQ(recorded(), 2U);

  // No way to the leader: a warning, and the node stays as it was.
  const cluster::LeaderClient nowhere{cluster::ManagerSlot()};
  testing::run_on(rt, record_issuer(c.store(), nowhere, self, "digest-b"));
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message =
                               "cannot record the certificate issuer; the rotation reconciler will "
                               "re-mark this node and the next renewal will retry"}),
            1U);
  EXPECT_EQ(c.node(self.str())->certificate_issuer, "digest-a");
}

// record_issuer reads from the local store and writes through the leader client. On a follower
// those are two different members, and the test needs the node visible locally before it starts.
TEST(RecordIssuer, AFollowerWritesThroughTheLeader) {
  Runtime rt(test_runtime());
  CaCluster c(rt, 3);
  const std::size_t follower = (c.leader() + 1) % 3;
  const core::Id self = c.group().member(follower).node_id;
  std::optional<core::Node> seen;
  for (int i = 0; i < 100 && !seen; ++i) {
    const cluster::StoreView view = c.group().context(follower).store.view();
    // Copied out of the view, because the view ends with each round of the loop while the node is
    // needed afterwards.
    if (auto n = view.node(self)) seen = *n;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!seen) {
    // The test cluster seeds only its first member's node.
    core::Node node;
    node.id = self;
    node.meta = core::Meta::create();
    std::vector<core::StoreAction> actions;
    actions.push_back(core::StoreAction::create(core::StoreObject{std::move(node)}));
    c.propose(std::move(actions));
    // The proposal is accepted before the follower has necessarily applied it. Without this wait,
    // of about 5 s at most, record_issuer could miss the node and end in its warning.
    for (int i = 0; i < 100 && !seen; ++i) {
      const cluster::StoreView view = c.group().context(follower).store.view();
      if (auto n = view.node(self)) seen = *n;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(seen);
  const cluster::LeaderClient leader(c.slot(follower));
  // The store passed in is the follower's own, so the write can reach the cluster only through the
  // leader client.
  testing::run_on(rt, record_issuer(c.group().context(follower).store, leader, self, "digest-f"));
  EXPECT_EQ(c.node(self.str())->certificate_issuer, "digest-f");
}

TEST(IdentityError, IssueTimeoutShowsTheShortDuration) {
  // 1500 ms has to appear as 1.5s, neither rounded to whole seconds nor shown in milliseconds.
  EXPECT_THAT(IdentityError::issue_timeout("a:1", "n", Duration::from_millis(1500)).message(),
              StartsWith("the cluster CA at a:1 signed nothing for node n within 1.5s. That"));
}

}  // namespace
}  // namespace vorn::daemon
