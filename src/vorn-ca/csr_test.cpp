#include "vorn-ca/csr.hpp"

#include <gtest/gtest.h>

#include "vorn-ca/root.hpp"
#include "vorn-ca/testing/support.hpp"

namespace vorn::ca {
namespace {

using core::NodeRole;

CsrError verify_error(std::string_view pem, const core::Id& id, NodeRole role,
                      const RootStore& anchors) {
  try {
    verify_issued_cert(pem, id, role, anchors);
  } catch (const CsrError& e) {
    return e;
  }
  ADD_FAILURE() << "verified";
  return CsrError::key_mismatch();
}

TEST(NodeKeyPair, RequestIsAP256SelfSignedCsrForVornNode) {
  const NodeKeyPair pair = NodeKeyPair::generate();
  testing::TempDir dir;
  const auto req = dir.write("req.pem", pair.csr_pem());
  const auto text = testing::run("openssl req -noout -text -verify -in " + req.string());
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("Subject: CN = vorn-node"), std::string::npos);
  EXPECT_NE(text.output.find("prime256v1"), std::string::npos);
  EXPECT_NE(text.output.find("Attributes:\n            (none)"), std::string::npos) << text.output;
  EXPECT_NE(pair.csr_der(), pair.csr_der());  // every call signs anew (ECDSA nonces)
  EXPECT_TRUE(pair.key_pem().starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

TEST(VerifyIssuedCert, AcceptsTheRightNodeAndRefusesTheRest) {
  const RootCa root = RootCa::generate("c");
  const RootCa other = RootCa::generate("c");
  const auto anchors = *root_store(root.cert_pem());
  const NodeKeyPair pair = NodeKeyPair::generate();
  const core::Id id = core::Id::generate();
  const std::string cert =
      root.sign_node_csr(pair.csr_der(), id, NodeRole::Worker, "c", Duration::from_seconds(600));

  const PeerIdentity identity = verify_issued_cert(cert, id, NodeRole::Worker, anchors);
  EXPECT_EQ(identity.cluster_id, "c");
  EXPECT_NO_THROW(certificate_matches_key(cert, pair));

  CsrError e = verify_error(cert, id, NodeRole::Manager, anchors);
  EXPECT_EQ(e.kind(), CsrError::Kind::WrongRole);
  EXPECT_EQ(e.message(), "the certificate issued to node " + id.str() +
                             " carries OU=vorn-worker (role Worker), but this node joined for the "
                             "role Manager: the manager has not converged on the requested role "
                             "yet, or the join token used was the other one");
  const core::Id someone = core::Id::generate();
  e = verify_error(cert, someone, NodeRole::Worker, anchors);
  EXPECT_EQ(e.kind(), CsrError::Kind::WrongNodeId);
  e = verify_error(cert, id, NodeRole::Worker, RootStore{});
  EXPECT_EQ(e.kind(), CsrError::Kind::RootStore);
  e = verify_error(cert, id, NodeRole::Worker, *root_store(other.cert_pem()));
  EXPECT_EQ(e.kind(), CsrError::Kind::UntrustedChain);
  EXPECT_NE(e.message().find("(1 trust anchor(s))"), std::string::npos) << e.what();
  e = verify_error("no pem here", id, NodeRole::Worker, anchors);
  EXPECT_EQ(e.kind(), CsrError::Kind::Identity);
  EXPECT_EQ(e.message(),
            "the certificate issued to this node could not be parsed: no certificate found in the "
            "PEM input");

  // The right node, role and cluster, but another key: the request was replaced in flight.
  const NodeKeyPair mine = NodeKeyPair::generate();
  try {
    certificate_matches_key(cert, mine);
    ADD_FAILURE() << "matched";
  } catch (const CsrError& err) {
    EXPECT_EQ(err.kind(), CsrError::Kind::KeyMismatch);
  }
  EXPECT_THROW(certificate_matches_key("", mine), CsrError);
}

}  // namespace
}  // namespace vorn::ca
