/*
 * Checks how a certificate directory stores and reloads the node key while a seal is set, cleared
 * or replaced. A toy seal takes the place of real encryption, so the tests can open the file's
 * contents themselves and compare them with the identity that was saved. The fixture supplies a
 * fresh directory, an issued manager identity and two seals that cannot open each other's output.
 */
#include "vorn-ca/key_seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "vorn-ca/root.hpp"
#include "vorn-ca/testing/support.hpp"

namespace vorn::ca {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A stand-in for the daemon's cipher: the key reversed under a label, so that a seal with
// another label does not open it.
class LabelSeal final : public KeySeal {
 public:
  // The label plays the part of the key: open() succeeds only if the text carries the same label.
  explicit LabelSeal(std::string label) : label_(std::move(label)) {}
  std::string seal(std::string_view key_pem) const override {
    return std::string(kSealedKeyBegin) + "\n" + label_ + ":" +
           std::string(key_pem.rbegin(), key_pem.rend()) + "\n" + std::string(kSealedKeyEnd) + "\n";
  }
  std::optional<std::string> open(std::string_view sealed) const override {
    const std::string head = std::string(kSealedKeyBegin) + "\n" + label_ + ":";
    const std::string tail = "\n" + std::string(kSealedKeyEnd) + "\n";
    // Both frame and label must match, and a mismatch gives nullopt instead of garbage. That lets
    // callers tell a foreign seal from an opened key.
    if (!sealed.starts_with(head) || !sealed.ends_with(tail)) return std::nullopt;
    const std::string_view body =
        sealed.substr(head.size(), sealed.size() - head.size() - tail.size());
    return std::string(body.rbegin(), body.rend());
  }
  // A text is in this seal's form exactly when this seal opens it.
  bool matches(std::string_view sealed) const override { return open(sealed).has_value(); }

 private:
  std::string label_;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Members are built in declaration order, and that order matters: `dir` needs `tmp`, and `store`
// opens `dir`.
class SealedKey : public ::testing::Test {
 protected:
  void SetUp() override {
    const RootCa root = RootCa::generate("c");
    const auto node = testing::issue_node(root, core::NodeRole::Manager, "c");
    identity = NodeIdentity{node.key_pem, node.cert_pem, root.cert_pem()};
  }
  // Seals are registered process-wide, outside the fixture, so one left behind would outlive the
  // test.
  void TearDown() override { set_key_seal(dir, nullptr); }

  TempDir tmp;
  fs::path dir = tmp.path() / "certs";
  CertStore store = CertStore::open(dir);
  NodeIdentity identity;
  std::shared_ptr<const KeySeal> first = std::make_shared<LabelSeal>("first");
  std::shared_ptr<const KeySeal> second = std::make_shared<LabelSeal>("second");
};

TEST_F(SealedKey, ASealedDirectorySavesTheKeySealedAndLoadsItOnlyWithTheSeal) {
  set_key_seal(dir, first);
  store.save(identity);
  const std::string on_disk = slurp(dir / kKeyFile);
  EXPECT_TRUE(is_sealed_key(on_disk));
  // The seal's own markers end in "NODE KEY-----", so this text could only come from a key written
  // in the clear.
  EXPECT_EQ(on_disk.find("PRIVATE KEY-----\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / kPendingFile));
  struct stat st {};
  ASSERT_EQ(::stat((dir / kKeyFile).c_str(), &st), 0);
  // The sealed file must still be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(store.load(), identity);

  // The file is still sealed under `first`; changing the registered seal does not rewrite what is
  // on disk.
  set_key_seal(dir, second);
  EXPECT_THROW((void)store.load(), StoreError) << "a seal that does not open it";
  set_key_seal(dir, nullptr);
  try {
    (void)store.load();
    // Without this, a load that wrongly succeeds would skip the catch block and its checks, and
    // the test would pass.
    ADD_FAILURE() << "loaded a sealed key without its seal";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Read);
    EXPECT_NE(std::string(e.what()).find("sealed (manager autolock)"), std::string::npos);
  }
}

TEST_F(SealedKey, RewritingFollowsTheSealAndOpensWithThePreviousOne) {
  store.save(identity);
  const std::string clear = slurp(dir / kKeyFile);
  // False means nothing was rewritten: no seal is set and the file is already clear.
  EXPECT_FALSE(rewrite_key_form(store, nullptr)) << "clear already";

  set_key_seal(dir, first);
  // No previous seal is needed here, because the key on disk is still clear.
  EXPECT_TRUE(rewrite_key_form(store, nullptr));
  EXPECT_EQ(first->open(slurp(dir / kKeyFile)), identity.key_pem);
  EXPECT_FALSE(rewrite_key_form(store, nullptr)) << "sealed under the seal already";

  // A new seal opens nothing it did not write: the previous one opens the key.
  set_key_seal(dir, second);
  // The key is sealed under `first`, while only `second` is on offer, so nothing can open it. The
  // next check makes sure that the failed attempt did not damage the file.
  EXPECT_THROW((void)rewrite_key_form(store, nullptr), StoreError);
  EXPECT_EQ(first->open(slurp(dir / kKeyFile)), identity.key_pem) << "left as it was";
  EXPECT_TRUE(rewrite_key_form(store, first.get()));
  EXPECT_EQ(second->open(slurp(dir / kKeyFile)), identity.key_pem);
  EXPECT_EQ(store.load(), identity);

  set_key_seal(dir, nullptr);
  EXPECT_TRUE(rewrite_key_form(store, second.get()));
  // Compares with the text saved at the start: a trip through both seals must give back the same
  // bytes.
  EXPECT_EQ(slurp(dir / kKeyFile), clear);
  EXPECT_FALSE(fs::exists(dir / "node.tmp"));
}

TEST_F(SealedKey, ADirectoryWithoutAKeyHasNothingToRewrite) {
  set_key_seal(dir, first);
  // A seal without a key is no error, and no file may be created for it.
  EXPECT_FALSE(rewrite_key_form(store, nullptr));
  EXPECT_FALSE(fs::exists(dir / kKeyFile));
}

}  // namespace
}  // namespace vorn::ca
