#include "vorn-ca/cert_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-ca/renewal.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/testing/support.hpp"

namespace vorn::ca {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

NodeIdentity make_identity(const RootCa& root) {
  const auto node = testing::issue_node(root, core::NodeRole::Worker, "c");
  return NodeIdentity{node.key_pem, node.cert_pem, root.cert_pem()};
}

StoreError load_error(const CertStore& store) {
  try {
    store.load();
  } catch (const StoreError& e) {
    return e;
  }
  ADD_FAILURE() << "loaded";
  return StoreError::read("", "");
}

TEST(CertStore, OpenCreatesA0700DirectoryAndLeavesAnExistingOneAlone) {
  TempDir tmp;
  logging::ScopedCapture capture;
  const fs::path dir = tmp.path() / "state" / "certs";
  const CertStore store = CertStore::open(dir);
  EXPECT_EQ(mode_of(dir), 0700U);
  EXPECT_EQ(
      capture.count({.message = "created certificate directory", .fields = {{"mode", "0700"}}}),
      1U);
  EXPECT_FALSE(store.load().has_value());
  EXPECT_EQ(capture.count({.message = "no stored node identity"}), 1U);

  const fs::path open_dir = tmp.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  capture.clear();
  CertStore::open(open_dir);
  EXPECT_EQ(mode_of(open_dir), 0755U);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(certs_path_hint(tmp.path() / "state"), (tmp.path() / "state" / "certs").string());
}

TEST(CertStore, SaveWritesTheModesAndLoadsBack) {
  TempDir tmp;
  const CertStore store = CertStore::open(tmp.path() / "certs");
  const RootCa root = RootCa::generate("c");
  const NodeIdentity identity = make_identity(root);
  logging::ScopedCapture capture;
  store.save(identity);
  const auto [key, cert, ca] = store.paths();
  EXPECT_EQ(key.filename(), "node.key");
  EXPECT_EQ(mode_of(key), 0600U);
  EXPECT_EQ(mode_of(cert), 0644U);
  EXPECT_EQ(mode_of(ca), 0644U);
  EXPECT_FALSE(fs::exists(store.dir() / "node.pending"));
  EXPECT_EQ(store.load(), identity);
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .message = "stored node identity",
                           .fields = {{"key_mode", "0600"}}}),
            1U);
  EXPECT_EQ(capture.count({.message = "loaded node identity",
                           .fields = {{"cert_bytes", std::to_string(identity.cert_pem.size())}}}),
            1U);
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      EXPECT_EQ(field.value.plain().find("PRIVATE KEY"), std::string::npos);
    }
  }
}

TEST(CertStore, IncompleteDirectoriesNameWhatIsMissing) {
  struct Case {
    std::vector<std::string_view> files;
    std::string present;
    std::string missing;
  };
  const std::vector<Case> cases = {
      {{"ca.crt"}, "ca.crt", "node.key"},
      {{"node.crt"}, "node.crt", "node.key"},
      {{"node.key", "ca.crt"}, "node.key", "node.crt"},
      {{"node.key", "node.crt"}, "node.key", "ca.crt"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    for (const auto file : c.files) tmp.write(file, "x");
    const StoreError e = load_error(CertStore::open(tmp.path()));
    EXPECT_EQ(e.kind(), StoreError::Kind::Incomplete);
    EXPECT_EQ(e.message(), "the certificate directory " + tmp.path().string() +
                               " is incomplete: " + c.present + " is present but " + c.missing +
                               " is missing. Remove the directory to re-join the cluster, or "
                               "restore the missing file");
  }
}

TEST(CertStore, KeyReadableByOthersIsRefusedBeforeItIsRead) {
  TempDir tmp;
  const CertStore store = CertStore::open(tmp.path());
  store.save(make_identity(RootCa::generate("c")));
  const fs::path key = store.paths()[0];
  ::chmod(key.c_str(), 0640);
  const StoreError e = load_error(store);
  EXPECT_EQ(e.kind(), StoreError::Kind::KeyPermissions);
  EXPECT_EQ(e.message(), "refusing to load the node private key " + key.string() +
                             ": mode is 0640, which lets the group or other users read this "
                             "node's identity. Run `chmod 0600 " +
                             key.string() + "` (vorn writes it 0600)");
  ::chmod(key.c_str(), 0400);
  EXPECT_TRUE(store.load().has_value());
}

TEST(CertStore, CertificateThatIsNotUtf8IsAReadError) {
  TempDir tmp;
  const CertStore store = CertStore::open(tmp.path());
  store.save(make_identity(RootCa::generate("c")));
  tmp.write("node.crt", "\xff\xfe");
  const StoreError e = load_error(store);
  EXPECT_EQ(e.kind(), StoreError::Kind::Read);
  EXPECT_TRUE(e.message().starts_with("failed to read " + store.paths()[1].string() + ": "));
}

TEST(CertStore, AFailedBundleWriteLeavesCertificateAndKeyUntouched) {
  TempDir tmp;
  const CertStore store = CertStore::open(tmp.path());
  const RootCa root = RootCa::generate("c");
  const NodeIdentity first = make_identity(root);
  store.save(first);
  fs::create_directory(tmp.path() / "ca.tmp");  // the temporary file cannot be opened
  try {
    store.save(make_identity(root));
    ADD_FAILURE() << "saved";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Write);
    EXPECT_TRUE(e.message().starts_with("failed to write " + store.paths()[2].string() +
                                        " (via the temporary file " +
                                        (tmp.path() / "ca.tmp").string() + "): "));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "node.pending"));
  EXPECT_EQ(store.load(), first);
}

TEST(CertStore, LoadFinishesASaveACrashInterrupted) {
  TempDir tmp;
  const CertStore store = CertStore::open(tmp.path());
  const RootCa root = RootCa::generate("c");
  store.save(make_identity(root));
  // What a crash between the certificate and the key renames leaves: the redo record of the
  // new identity, the new certificate and the old key.
  const NodeIdentity next = make_identity(root);
  const std::string record =
      "vorn node identity pending save v1\n" +
      fmt::format("{} {} {}\n", next.key_pem.size(), next.cert_pem.size(), next.ca_pem.size()) +
      next.key_pem + next.cert_pem + next.ca_pem;
  write_atomic(tmp.path() / "node.pending", record, 0600);
  write_atomic(store.paths()[1], next.cert_pem, 0644);
  EXPECT_EQ(store.load(), next);
  EXPECT_FALSE(fs::exists(tmp.path() / "node.pending"));

  write_atomic(tmp.path() / "node.pending", "truncated", 0600);
  EXPECT_EQ(load_error(store).kind(), StoreError::Kind::Read);
}

// A child saves two identities in turn until it is killed; every restart must load a matching
// certificate and key.
TEST(CertStore, SigkilledSavesAlwaysLeaveAMatchingPair) {
  TempDir tmp;
  const CertStore store = CertStore::open(tmp.path());
  const RootCa root = RootCa::generate("c");
  const NodeIdentity identities[2] = {make_identity(root), make_identity(root)};
  store.save(identities[0]);
  std::mt19937 random(20261217);
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = 0;; ++i) store.save(identities[i % 2]);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 40000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(*loaded == identities[0] || *loaded == identities[1]) << "round " << round;
  }
}

TEST(RetryBackoff, DoublesFromFiveSecondsUpToAnHour) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {0, 5}, {1, 10}, {9, 2560}, {10, 3600}, {32, 3600}, {UINT32_MAX, 3600}};
  for (const auto& [failures, secs] : cases) {
    EXPECT_EQ(retry_backoff(failures), Duration::from_seconds(secs)) << failures;
  }
}

}  // namespace
}  // namespace vorn::ca
