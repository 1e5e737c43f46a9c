// The identity files: the private certificate directory, the self-issued identity and the trust
// bundle sync.
#include "vornd-identity/identity_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::daemon::identity_store_test {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using cluster::testutil::TempDir;

TEST(IdentityFiles, LoadCreatesThePrivateDirectoryAndTrustBundleSyncTouchesOnlyChanges) {
  TempDir dir;
  logging::ScopedCapture capture;
  // Loading opens the store, and opening creates the directory, so an empty state directory yields
  // no identity yet gains certs/ with owner-only access.
  EXPECT_FALSE(identity::load(dir.path()));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_EQ(capture.count({.target = "vorn_ca::store", .message = "created certificate directory"}),
            1U);
  EXPECT_NO_THROW(identity::wipe(dir.path()));
  EXPECT_NO_THROW(identity::wipe(dir.path()));  // a missing directory is fine

  const auto root = ca::RootCa::generate("c0000000000000000000000000");
  // Same cluster id but a key of its own, so the check against this bundle has to fail on the
  // signature and not on the id.
  const auto other = ca::RootCa::generate("c0000000000000000000000000");
  const core::Id node_id = core::Id::generate();
  const ClusterSigner signer{root, std::nullopt};
  // A bundle without the signer's root fails the check after signing.
  try {
    (void)self_issue(signer, node_id, core::NodeRole::Worker, "c0000000000000000000000000",
                     Duration::from_seconds(3600), other.cert_pem());
    FAIL() << "issued against a bundle that does not hold its root";
  } catch (const IdentityError& e) {
    // The signing itself succeeds; verify_issued_cert raises the CsrError that self_issue turns
    // into this kind.
    EXPECT_EQ(e.kind(), IdentityError::Kind::Csr) << e.message();
  }
  const auto issued =
      self_issue(signer, node_id, core::NodeRole::Worker, "c0000000000000000000000000",
                 Duration::from_seconds(3600), root.cert_pem());
  EXPECT_EQ(identity::subject(issued.cert_pem).role, core::NodeRole::Worker);
  identity::save(dir.path(), issued);
  // Files and live material start out equal, since the sync compares the bundle with the live copy
  // and not with the files.
  auto live = ca::LiveIdentity::create(issued);
  const auto crt_time = fs::last_write_time(dir.path() / "certs" / "ca.crt");
  EXPECT_FALSE(sync_trust_bundle(dir.path(), *live, root.cert_pem()).changed);
  // An unchanged write time shows that the file was not rewritten, which comparing contents could
  // not.
  EXPECT_EQ(fs::last_write_time(dir.path() / "certs" / "ca.crt"), crt_time);
  // Two PEM certificates in a row form one bundle; the issued certificate still chains to the
  // first.
  const std::string both = root.cert_pem() + other.cert_pem();
  const TrustSync changed = sync_trust_bundle(dir.path(), *live, both);
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.bundle_len, both.size());
  EXPECT_EQ(slurp(dir.path() / "certs" / "ca.crt"), both);
  EXPECT_EQ(live->identity().ca_pem, both);
  // The sync replaces ca_pem alone, so the key saved earlier must survive the rewrite of the
  // files.
  EXPECT_EQ(identity::load(dir.path())->key_pem, issued.key_pem);
}

}  // namespace
}  // namespace vorn::daemon::identity_store_test
