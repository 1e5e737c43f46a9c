#include "vorn-ca/root.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-ca/ossl.hpp"
#include "vorn-ca/testing/support.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-ca/token.hpp"

namespace vorn::ca {
namespace {

using core::NodeRole;
using testing::run;
using testing::TempDir;

ossl::X509Ptr parse(std::string_view pem) {
  auto der = first_certificate(pem);
  if (!der) throw der.error();
  return ossl::from_der(*der);
}

std::int64_t seconds_of(const ASN1_TIME* t) {
  int days = 0;
  int secs = 0;
  ossl::AsnTimePtr epoch(ASN1_TIME_set(nullptr, 0));
  ASN1_TIME_diff(&days, &secs, epoch.get(), t);
  return static_cast<std::int64_t>(days) * 86400 + secs;
}

// Each PEM line is at most 64 columns and ends in a single LF.
void expect_canonical_pem(const std::string& pem) {
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(pem.back(), '\n');
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  std::size_t start = 0;
  while (start < pem.size()) {
    const std::size_t end = pem.find('\n', start);
    EXPECT_LE(end - start, 64U);
    start = end + 1;
  }
}

TEST(RootCa, GeneratedRootIsASelfSignedP256CaThatLoadsBack) {
  logging::ScopedCapture capture;
  const RootCa root = RootCa::generate("cluster-a");
  expect_canonical_pem(root.cert_pem());
  EXPECT_TRUE(root.key_pem().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(root.cluster_id(), "cluster-a");
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = "vorn_ca::root",
                           .message = "generated cluster root CA",
                           .fields = {{"cluster_id", "cluster-a"},
                                      {"common_name", "vorn-ca"},
                                      {"validity_secs", "630720000"}}}),
            1U);

  TempDir dir;
  const auto ca = dir.write("ca.pem", root.cert_pem());
  const auto text = run("openssl x509 -noout -text -in " + ca.string());
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("Subject: CN = vorn-ca, O = cluster-a"), std::string::npos);
  EXPECT_NE(text.output.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(text.output.find("Certificate Sign, CRL Sign"), std::string::npos);
  EXPECT_NE(text.output.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.output.find("Subject Key Identifier"), std::string::npos);
  EXPECT_NE(text.output.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_EQ(run("openssl verify -CAfile " + ca.string() + " " + ca.string()).status, 0);

  const auto cert = parse(root.cert_pem());
  EXPECT_EQ(
      seconds_of(X509_get0_notAfter(cert.get())) - seconds_of(X509_get0_notBefore(cert.get())),
      630720000 + 3600);

  const RootCa loaded = RootCa::from_pem(root.cert_pem(), root.key_pem());
  EXPECT_EQ(loaded.cert_der(), root.cert_der());
  EXPECT_EQ(loaded.cluster_id(), "cluster-a");
  EXPECT_EQ(loaded.cert_digest(), root.cert_digest());
  EXPECT_EQ(root.cert_digest().size(), 50U);
}

TEST(RootCa, NodeCertificatesCarryTheProfile) {
  const RootCa root = RootCa::generate("cluster-a");
  TempDir dir;
  const auto ca = dir.write("ca.pem", root.cert_pem());
  for (const NodeRole role : {NodeRole::Manager, NodeRole::Worker}) {
    const auto node = testing::issue_node(root, role, "cluster-a");
    expect_canonical_pem(node.cert_pem);
    const auto file = dir.write("node.pem", node.cert_pem);
    const auto text = run("openssl x509 -noout -text -in " + file.string());
    ASSERT_EQ(text.status, 0);
    const std::string word(role_word(role));
    EXPECT_NE(text.output.find("Subject: CN = " + node.node_id.str() + ", OU = " + word +
                               ", O = cluster-a"),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("Issuer: CN = vorn-ca, O = cluster-a"), std::string::npos);
    EXPECT_NE(text.output.find("CA:FALSE"), std::string::npos);
    EXPECT_NE(text.output.find("Digital Signature, Key Agreement"), std::string::npos);
    EXPECT_NE(text.output.find("TLS Web Server Authentication, TLS Web Client Authentication"),
              std::string::npos);
    EXPECT_NE(text.output.find("Authority Key Identifier"), std::string::npos);
    EXPECT_NE(text.output.find("Subject Key Identifier"), std::string::npos);
    const bool has_san = text.output.find("Subject Alternative Name") != std::string::npos;
    EXPECT_EQ(has_san, role == NodeRole::Manager);
    if (role == NodeRole::Manager) {
      EXPECT_NE(text.output.find("DNS:vorn-manager, DNS:vorn-ca\n"), std::string::npos);
    }
    const auto verify = run("openssl verify -CAfile " + ca.string() + " " + file.string());
    EXPECT_EQ(verify.status, 0) << verify.output;
  }
}

TEST(RootCa, SerialsArePositiveOddAndFresh) {
  const RootCa root = RootCa::generate("c");
  std::set<std::string> serials;
  for (int i = 0; i < 6; ++i) {
    const auto node = testing::issue_node(root, NodeRole::Worker, "c");
    const auto cert = parse(node.cert_pem);
    ossl::BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    std::array<unsigned char, 16> bytes{};
    ASSERT_EQ(BN_num_bytes(bn.get()), 16);
    BN_bn2bin(bn.get(), bytes.data());
    EXPECT_EQ(bytes[0] & 1, 1);
    EXPECT_LT(bytes[0], 0x80);
    serials.insert(std::string(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(serials.size(), 6U);
  for (int i = 0; i < 1000; ++i) {
    const auto serial = random_serial();
    ASSERT_EQ(serial[0] & 1, 1);
    ASSERT_LT(serial[0], 0x80);
  }
}

TEST(RootCa, BackDatingIsAnEighthOfTheValidityUpToAnHour) {
  const RootCa root = RootCa::generate("c");
  struct Case {
    Duration validity;
    std::int64_t backdate;  // seconds, +-1 for the floored fraction
  };
  const std::vector<Case> cases = {
      {Duration::from_seconds(60), 7},
      {Duration::from_seconds(28'000), 3'500},
      {Duration::from_seconds(28'800), 3'600},
      {Duration::from_seconds(7'776'000), 3'600},
  };
  for (const Case& c : cases) {
    const auto node = testing::issue_node(root, NodeRole::Worker, "c", c.validity);
    const auto cert = parse(node.cert_pem);
    const std::int64_t span =
        seconds_of(X509_get0_notAfter(cert.get())) - seconds_of(X509_get0_notBefore(cert.get()));
    const auto expected = static_cast<std::int64_t>(c.validity.seconds) + c.backdate;
    EXPECT_GE(span, expected) << c.validity.seconds;
    EXPECT_LE(span, expected + 1) << c.validity.seconds;
  }
}

TEST(RootCa, SigningRefusals) {
  logging::ScopedCapture capture;
  const RootCa root = RootCa::generate("c");
  const NodeKeyPair pair = NodeKeyPair::generate();
  const core::Id id = core::Id::generate();
  const std::string csr = pair.csr_der();

  auto refusal = [&](auto&& call) -> RootCaError {
    try {
      call();
    } catch (const RootCaError& e) {
      return e;
    }
    ADD_FAILURE() << "no refusal";
    return RootCaError::sign("", "", "", "");
  };
  RootCaError e = refusal([&] {
    root.sign_node_csr(csr, id, NodeRole::Worker, "c", Duration{59, 900'000'000});
  });
  EXPECT_EQ(e.kind(), RootCaError::Kind::ValidityTooShort);
  EXPECT_EQ(e.message(), "refusing to issue a certificate for node " + id.str() +
                             " valid for 59.9s: the minimum node certificate validity is 60s");

  e = refusal(
      [&] { root.sign_node_csr(csr, id, NodeRole::Worker, "d", Duration::from_seconds(60)); });
  EXPECT_EQ(e.message(), "refusing to issue a certificate for node " + id.str() +
                             " in cluster d: this root CA belongs to cluster c");

  // Dates a certificate cannot carry are refused, not wrapped.
  for (const std::uint64_t seconds : {std::uint64_t{300} * 366 * 86400 * 27, UINT64_MAX}) {
    e = refusal([&] {
      root.sign_node_csr(csr, id, NodeRole::Worker, "c", Duration::from_seconds(seconds));
    });
    EXPECT_EQ(e.kind(), RootCaError::Kind::Sign) << seconds;
    EXPECT_NE(e.message().find("after the year 9999"), std::string::npos) << e.what();
  }

  std::string tampered = csr;
  tampered[tampered.size() - 5] ^= 0x01;  // inside the signature
  e = refusal(
      [&] { root.sign_node_csr(tampered, id, NodeRole::Worker, "c", Duration::from_seconds(60)); });
  EXPECT_EQ(e.kind(), RootCaError::Kind::Csr) << e.what();

  e = refusal(
      [&] { root.sign_node_csr("junk", id, NodeRole::Worker, "c", Duration::from_seconds(60)); });
  EXPECT_EQ(e.kind(), RootCaError::Kind::Csr);

  // Other key algorithms, made with the command line tool.
  TempDir dir;
  for (const std::string algorithm : {"RSA -pkeyopt rsa_keygen_bits:2048", "ED25519",
                                      "EC -pkeyopt ec_paramgen_curve:secp256k1"}) {
    const auto key = dir.path() / "k.pem";
    const auto req = dir.path() / "r.der";
    ASSERT_EQ(run("openssl genpkey -algorithm " + algorithm + " -out " + key.string()).status, 0);
    ASSERT_EQ(run("openssl req -new -key " + key.string() + " -subj /CN=x -outform DER -out " +
                  req.string())
                  .status,
              0);
    const auto der = run("cat " + req.string()).output;
    e = refusal(
        [&] { root.sign_node_csr(der, id, NodeRole::Worker, "c", Duration::from_seconds(60)); });
    EXPECT_EQ(e.kind(), RootCaError::Kind::UnsupportedKeyAlgorithm) << algorithm << e.what();
  }
  // P-384 is accepted, still signed by the P-256 root.
  const auto key = dir.path() / "p384.pem";
  const auto req = dir.path() / "p384.der";
  ASSERT_EQ(
      run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + key.string())
          .status,
      0);
  ASSERT_EQ(run("openssl req -new -sha384 -key " + key.string() +
                " -subj /CN=x -outform DER -out " + req.string())
                .status,
            0);
  const std::string cert = root.sign_node_csr(run("cat " + req.string()).output, id,
                                              NodeRole::Manager, "c", Duration::from_seconds(3600));
  const auto text = run("openssl x509 -noout -text -in " + dir.write("n.pem", cert).string());
  EXPECT_NE(text.output.find("ASN1 OID: secp384r1"), std::string::npos);
  EXPECT_NE(text.output.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);

  // No signing failure is logged; the successful one is.
  EXPECT_EQ(capture.count({.message = "issued node certificate",
                           .fields = {{"role", "vorn-manager"}, {"validity_secs", "3600"}}}),
            1U);
}

TEST(RootCa, LoadingRefusesWhatIsNotThisClustersRoot) {
  const RootCa a = RootCa::generate("a");
  const RootCa b = RootCa::generate("b");
  auto load_error = [](std::string_view cert, std::string_view key) -> RootCaError {
    try {
      RootCa::from_pem(cert, key);
    } catch (const RootCaError& e) {
      return e;
    }
    ADD_FAILURE() << "loaded";
    return RootCaError::sign("", "", "", "");
  };
  RootCaError e = load_error(a.cert_pem(), b.key_pem());
  EXPECT_EQ(e.kind(), RootCaError::Kind::KeyCertMismatch);
  EXPECT_NE(e.message().find("(CN=vorn-ca)"), std::string::npos);

  e = load_error(a.cert_pem(), "garbage");
  EXPECT_EQ(e.kind(), RootCaError::Kind::ParseKey);
  EXPECT_TRUE(
      e.message().starts_with("failed to parse the stored root CA private key (7 bytes of "
                              "PEM): "));
  testing::TempDir keys;
  const auto plain = keys.write("plain.pem", a.key_pem());
  const auto encrypted = keys.path() / "encrypted.pem";
  ASSERT_EQ(run("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in " + plain.string() +
                " -out " + encrypted.string())
                .status,
            0);
  e = load_error(a.cert_pem(), run("cat " + encrypted.string()).output);
  EXPECT_EQ(e.kind(), RootCaError::Kind::ParseKey);
  e = load_error("", a.key_pem());
  EXPECT_EQ(e.message(),
            "failed to parse the stored root CA certificate (0 bytes of PEM): no certificate found "
            "in the PEM input");

  for (const auto& subject : std::vector<std::vector<testing::Attribute>>{
           {{NID_organizationName, "a"}},
           {{NID_commonName, "vorn-ca"}, {NID_commonName, "vorn-ca"}}}) {
    e = load_error(testing::self_signed_with_subject(subject), a.key_pem());
    EXPECT_EQ(e.kind(), RootCaError::Kind::NotARoot);
    EXPECT_EQ(
        e.message(),
        "the stored root CA certificate has CN=\"\", expected \"vorn-ca\"; this is not a Vorn "
        "cluster root");
  }
}

TEST(RootCa, ARootWithoutOrganizationSignsForAnyCluster) {
  // Build such a root by hand: CN vorn-ca only, with its key.
  ossl::KeyPtr key(EVP_EC_gen("P-256"));
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 3);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("vorn-ca"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  const RootCa root = RootCa::from_pem(ossl::to_pem(cert.get()), ossl::memory_contents(bio.get()));
  EXPECT_FALSE(root.cluster_id().has_value());
  const auto node = testing::issue_node(root, NodeRole::Worker, "anything");
  EXPECT_EQ(PeerIdentity::from_pem(node.cert_pem)->cluster_id, "anything");
}

TEST(RootCa, CrossSignedSuccessorChainsToEitherRoot) {
  const RootCa old_root = RootCa::generate("c");
  const RootCa new_root = RootCa::generate("c");
  const std::string cross = old_root.cross_sign(new_root);
  expect_canonical_pem(cross);
  const auto node = testing::issue_node(new_root, NodeRole::Manager, "c");

  TempDir dir;
  const auto leaf = dir.write("leaf.pem", node.cert_pem);
  const auto inter = dir.write("cross.pem", cross);
  const auto text = run("openssl x509 -noout -text -in " + inter.string());
  EXPECT_NE(text.output.find("Subject: CN = vorn-ca, O = c"), std::string::npos);
  EXPECT_NE(text.output.find("Authority Key Identifier"), std::string::npos);
  const auto cross_cert = parse(cross);
  const auto new_cert = parse(new_root.cert_pem());
  EXPECT_EQ(
      ASN1_TIME_compare(X509_get0_notAfter(cross_cert.get()), X509_get0_notAfter(new_cert.get())),
      0);

  for (const std::string& bundle :
       {old_root.cert_pem(), old_root.cert_pem() + new_root.cert_pem(), new_root.cert_pem()}) {
    const auto ca = dir.write("bundle.pem", bundle);
    const auto verify = run("openssl verify -CAfile " + ca.string() + " -untrusted " +
                            inter.string() + " " + leaf.string());
    EXPECT_EQ(verify.status, 0) << verify.output;
    auto anchors = root_store(bundle);
    ASSERT_TRUE(anchors);
    EXPECT_NO_THROW(
        verify_issued_cert(node.cert_pem + cross, node.node_id, NodeRole::Manager, *anchors));
  }
  // Without the intermediate the old root alone does not vouch for the new leaf.
  auto old_only = root_store(old_root.cert_pem());
  EXPECT_THROW(verify_issued_cert(node.cert_pem, node.node_id, NodeRole::Manager, *old_only),
               CsrError);
}

TEST(RootCa, DigestFollowsTheExactBytes) {
  const RootCa root = RootCa::generate("c");
  std::string crlf = root.cert_pem();
  crlf.insert(crlf.find('\n'), "\r");
  EXPECT_NE(bundle_digest(crlf), root.cert_digest());
  EXPECT_EQ(RootCa::from_pem(root.cert_pem(), root.key_pem()).cert_digest(), root.cert_digest());
}

}  // namespace
}  // namespace vorn::ca
