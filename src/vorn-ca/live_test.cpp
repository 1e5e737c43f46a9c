/*
 * Exercises the live identity and the client and server configurations built on it, without
 * opening a connection. Each test generates its own root and issues node identities from it, so
 * none depends on another's state. Swaps are judged by what the getters return afterwards,
 * configurations by captured log records and by the settings readable from the OpenSSL context.
 */
#include "vorn-ca/live.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-ca/live_client.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/testing/support.hpp"

namespace vorn::ca {
namespace {

using core::NodeRole;
using testing::identity_for;

// Runs a swap that is expected to throw and returns the error for inspection.
TlsError swap_error(LiveIdentity& live, NodeIdentity identity) {
  try {
    live.swap(std::move(identity));
  } catch (const TlsError& e) {
    return e;
  }
  // Reached only if the swap succeeded. The failure is recorded first; the error returned after it
  // merely satisfies the return type.
  ADD_FAILURE() << "swapped";
  return TlsError::no_private_key(0);
}

TEST(LiveIdentity, SwapInstallsAnyValidIdentityAndSummarisesIt) {
  const RootCa root = RootCa::generate("c");
  const NodeIdentity first = identity_for(root, NodeRole::Worker, "c");
  const auto live = LiveIdentity::create(first);
  EXPECT_EQ(live->identity(), first);
  EXPECT_EQ(live->generation(), 0U);

  // The role changes from worker to manager, showing that a swap is not tied to the role it
  // started with.
  const NodeIdentity second = identity_for(root, NodeRole::Manager, "c");
  const SwapSummary summary = live->swap(second);
  EXPECT_EQ(summary.role, NodeRole::Manager);
  // Test certificates are valid for 90000 seconds in total, which is 25 hours.
  EXPECT_EQ(summary.not_after.seconds - summary.not_before.seconds, 86400 + 3600);
  EXPECT_EQ(summary.not_after_text, format_swap_time(summary.not_after));
  EXPECT_EQ(live->identity(), second);
  EXPECT_EQ(live->generation(), 1U);
  // Building `second` again yields a separate X509 object, so the certificates are compared by
  // content and not by pointer.
  EXPECT_EQ(X509_cmp(live->certified_key()->leaf(), Material::build(second).certified_key->leaf()),
            0);
}

TEST(LiveIdentity, AFailedSwapChangesNothing) {
  const RootCa root = RootCa::generate("c");
  const NodeIdentity first = identity_for(root, NodeRole::Worker, "c");
  const auto live = LiveIdentity::create(first);
  // Kept so that the end of the test can check for the very same object, not just an equal key.
  const auto key_before = live->certified_key();

  // Every case starts from a fresh valid identity and spoils one field, so the error can be traced
  // to that field. Here the key is well formed but does not belong to the certificate.
  NodeIdentity mismatched = identity_for(root, NodeRole::Worker, "c");
  mismatched.key_pem = testing::new_key_pem();
  TlsError e = swap_error(*live, mismatched);
  EXPECT_EQ(e.kind(), TlsError::Kind::Config);
  EXPECT_EQ(e.side(), "identity");

  NodeIdentity no_bundle = identity_for(root, NodeRole::Worker, "c");
  no_bundle.ca_pem = "";
  e = swap_error(*live, no_bundle);
  EXPECT_EQ(e.kind(), TlsError::Kind::Material);
  EXPECT_EQ(e.message(),
            "failed to read the node's TLS material: no certificate found in the PEM input");

  // A bundle of a leaf certificate only: no certificate authority to anchor anything.
  NodeIdentity leaf_bundle = identity_for(root, NodeRole::Worker, "c");
  leaf_bundle.ca_pem = leaf_bundle.cert_pem;
  e = swap_error(*live, leaf_bundle);
  EXPECT_EQ(e.kind(), TlsError::Kind::NoTrustAnchors);
  // Only the start of the message is compared, and the byte count is computed because it depends
  // on the generated certificate.
  EXPECT_TRUE(
      e.message().starts_with(fmt::format("the cluster CA bundle ({} bytes of PEM) yielded "
                                          "no usable trust anchor: ",
                                          leaf_bundle.ca_pem.size())));

  NodeIdentity no_key = identity_for(root, NodeRole::Worker, "c");
  // Valid PEM, but it holds a certificate where a key is expected.
  no_key.key_pem = no_key.cert_pem;
  EXPECT_EQ(swap_error(*live, no_key).kind(), TlsError::Kind::NoPrivateKey);

  // Checked after all the refused swaps, so a partial change left by any of them would show here.
  EXPECT_EQ(live->identity(), first);
  EXPECT_EQ(live->certified_key(), key_before);
  EXPECT_EQ(live->generation(), 0U);
}

TEST(LiveIdentity, SwapTimeText) {
  struct Case {
    Timestamp time;
    std::string text;
  };
  // The first case shows the hour without a leading zero and a zero fraction kept as one digit.
  // Half a second, 500000000 ns, shortens to ".5", while 1 ns needs all nine digits.
  const std::vector<Case> cases = {
      {{1805187907, 0}, "2027-03-16 9:05:07.0 +00:00:00"},
      {{0, 500'000'000}, "1970-01-01 0:00:00.5 +00:00:00"},
      {{253402300799, 1}, "9999-12-31 23:59:59.000000001 +00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_swap_time(c.time), c.text);
}

TEST(LiveClientConfig, ServerNameMustBeADnsNameOrAnAddress) {
  const RootCa root = RootCa::generate("c");
  const auto live = LiveIdentity::create(identity_for(root, NodeRole::Worker, "c"));
  logging::ScopedCapture capture;
  EXPECT_NO_THROW(live_client_config(live, "vorn-manager"));
  EXPECT_NO_THROW(live_client_config(live, "10.0.0.1"));
  EXPECT_NO_THROW(live_client_config(live, "::1"));
  // Three configurations were built under the capture, but the field filter matches only the one
  // named "vorn-manager".
  EXPECT_EQ(capture.count({.message = "built live mTLS client configuration",
                           .fields = {{"server_name", "vorn-manager"}}}),
            1U);
  try {
    // The space is outside the allowed label characters, and the text is no address either.
    live_client_config(live, "vorn manager");
    ADD_FAILURE() << "accepted";
  } catch (const TlsError& e) {
    EXPECT_EQ(e.kind(), TlsError::Kind::ServerName);
    EXPECT_EQ(e.message(), "\"vorn manager\" is not a valid TLS server name: invalid dns name");
  }
}

TEST(ServerConfig, BuildsForBothKinds) {
  const RootCa root = RootCa::generate("c");
  const auto live = LiveIdentity::create(identity_for(root, NodeRole::Manager, "c"));
  logging::ScopedCapture capture;
  const auto mutual = live_server_config(live);
  const auto anonymous = live_anonymous_server_config(live);
  EXPECT_TRUE(mutual->mutual());
  EXPECT_FALSE(anonymous->mutual());
  EXPECT_EQ(SSL_CTX_get_verify_mode(mutual->native()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(SSL_CTX_get_verify_mode(anonymous->native()), SSL_VERIFY_NONE);
  // The identity's bundle holds a single root, so one name is announced to clients.
  EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(mutual->native())), 1);
  // Both configurations were built under the capture, so a count of one also shows that the
  // anonymous one does not log this message.
  EXPECT_EQ(capture.count({.message = "built live mTLS server configuration"}), 1U);
}

}  // namespace
}  // namespace vorn::ca
