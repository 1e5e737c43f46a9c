/*
 * These tests pin down how a peer certificate's subject becomes a node identity, how that identity
 * is authorized, and how PEM text is split into certificates, keys and root stores. Subjects are
 * built in memory, signed by a test helper, and read back through the same parsing calls the tests
 * examine. Refusals are checked by error kind first, and in many cases by the exact message, so
 * rewording an error means editing the expected text here.
 */
#include "vorn-ca/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "vorn-ca/ossl.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/testing/support.hpp"

namespace vorn::ca {
namespace {

using core::NodeRole;
using testing::Attribute;
using testing::self_signed_with_subject;

// Exactly 25 characters, all in 0-9 and a-z, which is the form a node id must have. The refusal
// cases below derive bad ids from it, for example by dropping the first character.
constexpr std::string_view kNode = "0123456789abcdefghijklmno";

// Throws the parse error instead of returning it, so a test that needs a valid identity stops
// there rather than reading an expected that holds no value.
PeerIdentity identity_of(const std::vector<Attribute>& subject) {
  auto id = PeerIdentity::from_pem(self_signed_with_subject(subject));
  if (!id) throw id.error();
  return *id;
}

TEST(PeerIdentity, ReadsNodeIdRoleAndClusterFromTheSubject) {
  const PeerIdentity id = identity_of({{NID_commonName, std::string(kNode)},
                                       {NID_organizationalUnitName, "vorn-manager"},
                                       {NID_organizationName, "Cluster-1"}});
  EXPECT_EQ(id.node_id.str(), kNode);
  EXPECT_EQ(id.role, NodeRole::Manager);
  EXPECT_EQ(id.cluster_id, "Cluster-1");
}

TEST(PeerIdentity, RefusesSubjectsThatDoNotStateOneIdentity) {
  // The string form is needed because the rows build attribute values from it and call substr on
  // it.
  const std::string cn(kNode);
  struct Case {
    std::vector<Attribute> subject;
    PeerIdentityError::Kind kind;
    // An empty message means that only the kind is compared for that row.
    std::string message;
  };
  // Two equal CNs count as no single CN, so repetition is refused even when the values agree. The
  // BMPString row gives its length, 4, because the text starts with a zero byte and would
  // otherwise end up empty. The row with 24 characters also lacks an O, yet expects
  // InvalidCommonName, which fixes that the CN is judged before the organization. "Vorn-Manager"
  // shows that role names are case-sensitive.
  const std::vector<Case> cases = {
      {{{NID_commonName, cn},
        {NID_commonName, cn},
        {NID_organizationalUnitName, "vorn-worker"},
        {NID_organizationName, "c"}},
       PeerIdentityError::Kind::MissingCommonName,
       "peer certificate has no single CN: Vorn certificates carry exactly one, the node id"},
      {{{NID_commonName, std::string("\0a\0b", 4), V_ASN1_BMPSTRING},
        {NID_organizationalUnitName, "vorn-worker"},
        {NID_organizationName, "c"}},
       PeerIdentityError::Kind::MissingCommonName,
       ""},
      {{{NID_commonName, "0123456789abcdefghijklmnO"},
        {NID_organizationalUnitName, "vorn-worker"},
        {NID_organizationName, "c"}},
       PeerIdentityError::Kind::InvalidCommonName,
       "peer certificate CN \"0123456789abcdefghijklmnO\" is not a valid node id: invalid object "
       "id \"0123456789abcdefghijklmnO\": must be exactly 25 base36 characters [0-9a-z]"},
      {{{NID_commonName, cn.substr(1)}, {NID_organizationalUnitName, "vorn-worker"}},
       PeerIdentityError::Kind::InvalidCommonName,
       ""},
      {{{NID_commonName, cn}, {NID_organizationName, "c"}},
       PeerIdentityError::Kind::MissingOrganizationalUnit,
       "peer certificate (CN=0123456789abcdefghijklmno) has no single OU: Vorn certificates carry "
       "exactly one, the role (vorn-manager or vorn-worker)"},
      {{{NID_commonName, cn},
        {NID_organizationalUnitName, "Vorn-Manager"},
        {NID_organizationName, "c"}},
       PeerIdentityError::Kind::UnknownRole,
       "peer certificate (CN=0123456789abcdefghijklmno) carries OU=\"Vorn-Manager\", which is not "
       "a Vorn role (expected vorn-manager or vorn-worker)"},
      {{{NID_commonName, cn}, {NID_organizationalUnitName, "vorn-manager"}},
       PeerIdentityError::Kind::MissingOrganization,
       "peer certificate (CN=0123456789abcdefghijklmno) has no single O: Vorn certificates carry "
       "exactly one, the cluster id"},
  };
  for (const Case& c : cases) {
    auto id = PeerIdentity::from_pem(self_signed_with_subject(c.subject));
    // Must be an ASSERT: error() may only be read when no value is held. A row that is wrongly
    // accepted therefore ends the test, and later rows do not run.
    ASSERT_FALSE(id) << c.message;
    EXPECT_EQ(id.error().kind(), c.kind) << id.error().what();
    if (!c.message.empty()) {
      EXPECT_EQ(id.error().message(), c.message);
    }
  }
}

TEST(PeerIdentity, ParseErrorsCarryTheParserText) {
  auto id = PeerIdentity::from_certificate("not a certificate");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), PeerIdentityError::Kind::Parse);
  // Only the start of the message is compared, since what follows is the parser's own detail.
  EXPECT_TRUE(
      id.error().message().starts_with("failed to parse the peer certificate: Parsing "
                                       "Error: "))
      << id.error().what();
}

// The first two rows use the same identity, wrong in both role and cluster. With manager_only set
// the role is reported; without it the same identity gets as far as the cluster check.
TEST(PeerIdentity, AuthorizeChecksRoleThenClusterThenBlacklist) {
  const std::string cn(kNode);
  const PeerIdentity worker_elsewhere{core::Id::checked(cn), "other", NodeRole::Worker};
  const PeerIdentity manager_here{core::Id::checked(cn), "here", NodeRole::Manager};
  const NodeIdBlacklist none;
  const ExpiryBlacklist removed({{cn, Timestamp{1, 0}}});  // expired long ago: still refused
  struct Case {
    // Identities and blacklists are held by pointer, so rows can share them and mix two blacklist
    // types. The objects they point to must outlive the table.
    const PeerIdentity* identity;
    bool manager_only;
    const CertBlacklist* blacklist;
    std::optional<AuthzError::Kind> refusal;
  };
  const std::vector<Case> cases = {
      {&worker_elsewhere, true, &none, AuthzError::Kind::WrongRole},
      {&worker_elsewhere, false, &none, AuthzError::Kind::WrongCluster},
      {&manager_here, false, &removed, AuthzError::Kind::Blacklisted},
      {&manager_here, true, &none, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = c.identity->authorize(c.manager_only, "here", *c.blacklist);
    // No refusal in the row means the call must be allowed.
    if (!c.refusal) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), *c.refusal) << result.error().what();
  }
  EXPECT_EQ(worker_elsewhere.authorize(true, "here", none).error().message(),
            "node 0123456789abcdefghijklmno presented OU=vorn-worker but this RPC requires one of "
            "[vorn-manager]; a vorn-worker certificate cannot call it");
  EXPECT_EQ(worker_elsewhere.authorize(false, "here", none).error().message(),
            "node 0123456789abcdefghijklmno presented a certificate for cluster other, but this is "
            "cluster here: the node was issued its certificate by a different cluster's CA");
  EXPECT_TRUE(NodeIdBlacklist({cn}).contains_cn(cn));
}

TEST(Pem, CertificatesSkipOtherBlocksAndRefuseTextsWithoutOne) {
  const RootCa a = RootCa::generate("c");
  const RootCa b = RootCa::generate("c");
  // The private key block comes first, so the reader has to pass over it to find the two
  // certificates, which must then come back in bundle order.
  const std::string bundle = a.key_pem() + a.cert_pem() + b.cert_pem();
  auto certs = certificates(bundle);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2U);
  EXPECT_EQ((*certs)[0], a.cert_der());
  EXPECT_EQ((*certs)[1], b.cert_der());

  // This label begins with the word CERTIFICATE, so matching on a label prefix would wrongly
  // accept the block. The whole label has to match.
  const std::string request =
      "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";
  EXPECT_EQ(certificates(request).error().kind(), PeerIdentityError::Kind::NoCertificate);
  EXPECT_EQ(certificates("").error().message(), "no certificate found in the PEM input");
  // Here the label is right but the body is not base64, which is a Pem error and not
  // NoCertificate.
  EXPECT_EQ(
      certificates("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n").error().kind(),
      PeerIdentityError::Kind::Pem);

  // A certificate alone yields no key, and the message reports the size of the whole text given.
  // With the key appended after the certificate, the same call succeeds.
  auto key = private_key(a.cert_pem());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), TlsError::Kind::NoPrivateKey);
  EXPECT_EQ(
      key.error().message(),
      fmt::format("the node's private key ({} bytes of PEM) holds no PKCS#8/SEC1 private key; "
                  "expected the key written by vorn at join time",
                  a.cert_pem().size()));
  EXPECT_TRUE(private_key(a.cert_pem() + a.key_pem()));
}

TEST(Pem, ValidityIsThatOfTheFirstCertificate) {
  const RootCa root = RootCa::generate("c");
  // Issued for one day. The root is appended below so that the function has a second certificate
  // to ignore.
  const auto node = testing::issue_node(root, NodeRole::Worker, "c", Duration::from_seconds(86400));
  auto validity = certificate_validity(node.cert_pem + root.cert_pem());
  ASSERT_TRUE(validity);
  // The span is 86400 + 3600 = 90000 seconds. As the end lies about 86400 seconds from now, the
  // start lies about one hour in the past.
  EXPECT_EQ(validity->second.seconds - validity->first.seconds, 86400 + 3600);
  const std::int64_t now = Timestamp::now().seconds;
  // Two seconds of slack cover the clock moving on between issuing the certificate and reading the
  // time.
  EXPECT_NEAR(static_cast<double>(validity->second.seconds), static_cast<double>(now + 86400), 2);
}

TEST(RootStoreTest, HoldsEveryCertificateOfTheBundle) {
  const RootCa a = RootCa::generate("c");
  const RootCa b = RootCa::generate("c");
  auto store = root_store(a.cert_pem() + b.cert_pem());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 2U);
  // An empty bundle is an error, not a store with no roots. The text from the PEM reader is kept
  // and prefixed with what was being read.
  auto empty = root_store("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), TlsError::Kind::Material);
  EXPECT_EQ(empty.error().message(),
            "failed to read the node's TLS material: no certificate found in the PEM input");
}

TEST(CryptoProviderTest, OneSharedPolicyThatAContextAccepts) {
  // Comparing the raw pointers shows that both calls hand out the same object, not two equal ones.
  EXPECT_EQ(crypto_provider().get(), crypto_provider().get());
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(crypto_provider()->apply(ctx.get()));
  // Reading the setting back from the context shows that TLS 1.2 is the lowest version it will
  // negotiate after apply.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
}

}  // namespace
}  // namespace vorn::ca
