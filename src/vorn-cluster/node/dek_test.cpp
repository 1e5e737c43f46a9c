/*
 * Exercises the data encryption key from sealing in memory up to the key files on disk. The first
 * tests seal and open byte strings and pin the record layout: one version byte, a 24-byte nonce,
 * then the encrypted body. The DekFileTest cases give each test its own temporary directory and
 * follow a key through creation, loading, sealing under a second key (the KEK) and refusal of bad
 * files. The unlock key tests cover the text form from which a KEK is decoded. Error kinds and
 * full message texts are compared, so rewording a message means changing it here too.
 */
#include "vorn-cluster/node/dek.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Plants a file with exact content and permission bits. The mode is set by chmod because a file
// created through a stream gets its bits from the process umask. The function returns void because
// ASSERT_EQ needs that, and a failed assertion leaves only this helper, not the calling test.
void write_file(const fs::path& p, const Bytes& content, mode_t mode) {
  {
    // The inner scope closes the stream, so the content is flushed before the mode changes and
    // before the caller reads the file.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A file that cannot be opened reads as empty here, so size checks on the result also catch a
// missing file.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the permission, set-id and sticky bits and drops the file type, so a regular 0600 file
// compares equal to 0600. Uses EXPECT_EQ because the ASSERT macros cannot return from a function
// with a result. stat follows links, so for a link this is the target's mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<unsigned>(st.st_mode) & 07777u;
}

TEST(DekSeal, EmptyPlaintextGivesShortestRecordThatOpens) {
  const Dek dek = Dek::generate();
  const Bytes record = dek.seal(Bytes{});
  // The fixed cost of a record: 1 version byte + 24 nonce bytes + 16 further bytes = 41, which is
  // also the least that open accepts.
  ASSERT_EQ(record.size(), 41u);
  EXPECT_EQ(record[0], 0x01);
  auto opened = dek.open(record);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(opened->empty());
}

TEST(DekSeal, RoundTripAndFreshNonces) {
  const Dek dek = Dek::generate();
  const Bytes plain = bytes_of("a consensus log entry");
  const Bytes a = dek.seal(plain);
  const Bytes b = dek.seal(plain);
  // 21 bytes of text give a 62-byte record: offset 0 is the version, 1 to 24 the nonce, 25 to 61
  // the body with its 16 extra bytes.
  EXPECT_EQ(a.size(), plain.size() + 41);
  // The same key and text are sealed twice, so a repeated nonce would make both records identical.
  // The nonce and the body are compared apart to show that each of them changes.
  EXPECT_NE(Bytes(a.begin() + 1, a.begin() + 25), Bytes(b.begin() + 1, b.begin() + 25));
  EXPECT_NE(Bytes(a.begin() + 25, a.end()), Bytes(b.begin() + 25, b.end()));
  EXPECT_EQ(dek.open(a).value(), plain);
  EXPECT_EQ(dek.open(b).value(), plain);
}

// Sealing many records at once draws their nonces together: each record still has its own
// nonce and opens alone to its own plaintext.
TEST(DekSeal, SealEachGivesEveryRecordItsOwnNonce) {
  const Dek dek = Dek::generate();
  // Covers an empty text, a long one and the same text twice. The pair at index 0 and 2 would
  // betray a shared nonce.
  const std::vector<Bytes> plains{bytes_of("first"), Bytes{}, bytes_of("first"), Bytes(1000, 0x5a)};
  const std::vector<Bytes> sealed = dek.seal_each(plains);
  ASSERT_EQ(sealed.size(), plains.size());
  std::set<Bytes> nonces;
  for (std::size_t i = 0; i < plains.size(); ++i) {
    ASSERT_EQ(sealed[i].size(), plains[i].size() + 41) << i;
    EXPECT_EQ(sealed[i][0], 0x01);
    nonces.insert(Bytes(sealed[i].begin() + 1, sealed[i].begin() + 25));
    auto opened = dek.open(sealed[i]);
    ASSERT_TRUE(opened.has_value()) << i << ": " << opened.error().message();
    EXPECT_EQ(*opened, plains[i]) << i;
  }
  // A set drops duplicates, so four entries for four records prove that no nonce was used twice
  // within the batch.
  EXPECT_EQ(nonces.size(), plains.size());
  EXPECT_NE(sealed[0], sealed[2]);  // equal plaintexts, different records
  EXPECT_TRUE(dek.seal_each({}).empty());
}

// One refused record with the error kind and the exact message that open must give for it.
struct ShortCase {
  Bytes record;
  UnsealError::Kind kind;
  std::string text;
};

// Fixes the order of the checks in open: version first, then length, then decryption. A 40-byte
// record marked 0x02 is both too short and of a foreign version, and must be reported as the
// latter, since the 41-byte minimum belongs to version 0x01. An empty record has no version byte
// to judge and counts as truncated.
TEST(DekOpen, ShortAndForeignRecords) {
  const Dek dek = Dek::generate();
  Bytes v1_40(40, 0);
  v1_40[0] = 0x01;
  Bytes v2_40(40, 0);
  v2_40[0] = 0x02;
  // A complete record with a valid body; only its version byte is foreign, so the refusal cannot
  // come from its length.
  Bytes v2_sealed = dek.seal(bytes_of("x"));
  v2_sealed[0] = 0x02;
  const std::vector<ShortCase> cases = {
      {{}, UnsealError::Kind::Truncated, "sealed record is truncated: 0 bytes, need at least 41"},
      {v1_40, UnsealError::Kind::Truncated,
       "sealed record is truncated: 40 bytes, need at least 41"},
      {Bytes{0x01}, UnsealError::Kind::Truncated,
       "sealed record is truncated: 1 bytes, need at least 41"},
      {v2_40, UnsealError::Kind::UnsupportedVersion,
       "sealed record has unsupported format version 0x02 (this build writes 0x01)"},
      {Bytes{0xab}, UnsealError::Kind::UnsupportedVersion,
       "sealed record has unsupported format version 0xab (this build writes 0x01)"},
      {v2_sealed, UnsealError::Kind::UnsupportedVersion,
       "sealed record has unsupported format version 0x02 (this build writes 0x01)"},
  };
  for (const auto& c : cases) {
    auto r = dek.open(c.record);
    ASSERT_FALSE(r.has_value()) << c.record.size();
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// Flips one bit at each offset after the version byte, which covers nonce and body alike. Every
// such change must end in the same Aead error and text, so the message does not tell which part
// was damaged.
TEST(DekOpen, AnyChangedByteFromOffsetOneFailsAuthentication) {
  const Dek dek = Dek::generate();
  const Bytes record = dek.seal(bytes_of("tamper me"));
  for (std::size_t i = 1; i < record.size(); ++i) {
    Bytes bad = record;
    // XOR with a non-zero value changes the byte whatever it held, so no round of the loop tests
    // an undamaged record.
    bad[i] ^= 0x40;
    auto r = dek.open(bad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().kind(), UnsealError::Kind::Aead) << "byte " << i;
    EXPECT_EQ(
        r.error().message(),
        "sealed record failed authenticated decryption: wrong DEK or corrupted/tampered data");
  }
  // Offset 0 is left out of the loop because a changed version byte is refused earlier, with a
  // different kind.
  Bytes bad = record;
  bad[0] = 0x00;
  EXPECT_EQ(dek.open(bad).error().kind(), UnsealError::Kind::UnsupportedVersion);
  // A cut-off record fails as well.
  Bytes cut(record.begin(), record.end() - 1);
  // The 9-byte text makes a 50-byte record. Cut to 49 it is still above the 41-byte minimum, so it
  // passes the length check and fails in decryption instead of counting as truncated.
  EXPECT_EQ(dek.open(cut).error().kind(), UnsealError::Kind::Aead);
}

TEST(DekOpen, WrongKeyFailsAuthentication) {
  const Bytes record = Dek::generate().seal(bytes_of("secret"));
  auto r = Dek::generate().open(record);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), UnsealError::Kind::Aead);
}

// Formatting through fmt and through a stream are separate paths, and both must hide the key. A
// known key is used so that two Dek objects can be built from the same bytes and compared with
// same_key.
TEST(Dek, PrintsRedacted) {
  Dek::KeyBytes raw;
  raw.fill(0x41);  // 'A'
  const Dek dek(raw);
  EXPECT_EQ(fmt::format("{}", dek), "<redacted>");
  std::ostringstream os;
  os << dek;
  EXPECT_EQ(os.str(), "<redacted>");
  EXPECT_TRUE(dek.same_key(Dek(raw)));
  EXPECT_FALSE(dek.same_key(Dek::generate()));
}

// Googletest builds a new fixture object for each test, so every test starts with its own
// directory and no key files from another one.
class DekFileTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  fs::path dir() const { return tmp_.path(); }
};

TEST_F(DekFileTest, LoadOrCreateMakesKeyOnceAndLoadsItAgain) {
  const fs::path path = dir() / "dek";
  // Must exist before the first load_or_create, or the creation event would be missed.
  logging::ScopedCapture capture;
  const logging::EventMatch created_event{.level = logging::Level::info,
                                          .target = "vorn_cluster::crypto",
                                          .message = "created new DEK",
                                          .fields = {{"path", path.string()}}};
  bool created = false;
  const Dek first = Dek::load_or_create(path, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(capture.count(created_event), 1u);
  EXPECT_EQ(read_file(path).size(), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  // The key is written under the temporary name first; a leftover would mean that the last step
  // did not complete.
  EXPECT_FALSE(fs::exists(dir() / "dek.tmp"));

  // `created` is still true from the first call, so this also shows that loading sets the flag to
  // false and does not just leave it alone.
  const Dek second = Dek::load_or_create(path, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(capture.events().size(), 1u);  // loading logs nothing
  EXPECT_TRUE(second.same_key(first));
  // Sealing with the first object and opening with the second shows that the loaded key works,
  // beyond comparing equal.
  const Bytes record = first.seal(bytes_of("x"));
  EXPECT_EQ(second.open(record).value(), bytes_of("x"));
}

TEST_F(DekFileTest, CrashLeftoverOfFirstCreationDoesNotBlockStartUp) {
  // A crash while the first key was being written leaves at most the temporary file: the key
  // file itself appears only complete, so the next start creates a key instead of refusing.
  write_file(dir() / "dek.tmp", Bytes(7, 0x11), 0644);
  bool created = false;
  const Dek dek = Dek::load_or_create(dir() / "dek", &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(read_file(dir() / "dek").size(), 32u);
  // The leftover was 0644 and 7 bytes long, so neither its mode nor its content may carry over
  // into the new key file.
  EXPECT_EQ(mode_of(dir() / "dek"), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "dek.tmp"));
}

TEST_F(DekFileTest, NewKeyNeverReplacesAnExistingEntry) {
  // A dangling link reads as "no key", but the name is taken: creation must not write through it
  // or replace it.
  const fs::path elsewhere = dir() / "elsewhere";
  // The link's target does not exist, so a stat that follows the link reports the key as absent
  // and the code goes on to creation. There the taken name has to be noticed.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir() / "dek").c_str()), 0);
  try {
    Dek::load_or_create(dir() / "dek");
    // FAIL returns from the test body, so the checks after the try block run only when the
    // expected error was caught.
    FAIL() << "expected DekError";
  } catch (const DekError& e) {
    EXPECT_EQ(e.kind(), DekError::Kind::Io);
    EXPECT_EQ(e.op(), "create");
    EXPECT_THAT(e.message(), HasSubstr("DEK file " + (dir() / "dek").string() + ": create: "));
    EXPECT_TRUE(e.cause());
  }
  // Three things must hold after the refusal: nothing was written through the link, the link is
  // still there, and the temporary file has been removed.
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(dir() / "dek"));
  EXPECT_FALSE(fs::exists(dir() / "dek.tmp"));
}

TEST_F(DekFileTest, GroupOrWorldAccessibleKeyIsRefusedUnread) {
  const fs::path path = dir() / "dek";
  // 5 bytes: were it read, the length would be refused instead.
  write_file(path, Bytes(5, 0x01), 0640);
  try {
    Dek::load_or_create(path);
    FAIL() << "expected DekError";
  } catch (const DekError& e) {
    EXPECT_EQ(e.kind(), DekError::Kind::Permissions);
    EXPECT_EQ(e.mode(), 0640u);
    EXPECT_EQ(e.message(), fmt::format("DEK file {} has mode 0640; it must not be group- or "
                                       "world-accessible. Run: chmod 600 {}",
                                       path.string(), path.string()));
    // The refusal is a judgement on the mode, not a failed system call, so there is no underlying
    // error to attach.
    EXPECT_FALSE(e.cause());
  }
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  EXPECT_THROW(Dek::load_or_create(path), DekError);
}

// One byte short, one byte long and empty. An empty file still counts as an existing key file: it
// is refused and not replaced by a new key. Mode 0600 lets each file pass the permission check, so
// the length is what decides.
TEST_F(DekFileTest, WrongLengthKeyFilesAreRefused) {
  const fs::path path = dir() / "dek";
  for (std::size_t len : {31u, 33u, 0u}) {
    write_file(path, Bytes(len, 0x07), 0600);
    try {
      Dek::load_or_create(path);
      FAIL() << "expected DekError for " << len;
    } catch (const DekError& e) {
      EXPECT_EQ(e.kind(), DekError::Kind::WrongLength);
      EXPECT_EQ(e.len(), len);
      EXPECT_EQ(e.message(),
                fmt::format("DEK file {} is {} bytes, expected exactly 32; the file is corrupt or "
                            "not a Vorn DEK. Restore it from backup (data sealed under the old key "
                            "is unreadable without it)",
                            path.string(), len));
    }
  }
}

// Puts the key path below a regular file, so stat fails with "Not a directory". Only an absent
// file may lead to a new key; any other stat failure has to surface as an Io error.
TEST_F(DekFileTest, StatFailureOtherThanAbsent) {
  write_file(dir() / "plain", Bytes{1}, 0600);
  const fs::path path = dir() / "plain" / "dek";
  try {
    Dek::load_or_create(path);
    FAIL() << "expected DekError";
  } catch (const DekError& e) {
    EXPECT_EQ(e.kind(), DekError::Kind::Io);
    EXPECT_EQ(e.op(), "stat");
    EXPECT_EQ(e.message(), "DEK file " + path.string() + ": stat: Not a directory");
    // Two entries: the DekError itself and the system error that caused it.
    EXPECT_EQ(error_chain(e).size(), 2u);
  }
}

TEST_F(DekFileTest, SealToWritesSealedRecordAndOpensWithTheKek) {
  const Dek dek = Dek::generate();
  const Dek kek = kek_from_unlock_key(generate_unlock_key()).value();
  const fs::path path = dir() / "dek.sealed";
  // A stale temporary file with wide bits must not widen the result.
  write_file(dir() / "dek.tmp", Bytes(3, 0), 0644);
  dek.seal_to(kek, path);
  // The 32 key bytes plus the 41 bytes that sealing adds.
  EXPECT_EQ(read_file(path).size(), 73u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "dek.tmp"));

  auto opened = Dek::open_sealed(kek, path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(opened->same_key(dek));

  // A wrong key and a missing file must stay distinguishable: the first is kind Unseal and carries
  // the inner UnsealError, the second is kind Read.
  auto wrong = Dek::open_sealed(Dek::generate(), path);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), SealedDekError::Kind::Unseal);
  EXPECT_EQ(wrong.error().unseal_error()->kind(), UnsealError::Kind::Aead);

  auto missing = Dek::open_sealed(kek, dir() / "absent.sealed");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SealedDekError::Kind::Read);
}

TEST_F(DekFileTest, OpenSealedRefusesAPlaintextThatIsNotAKey) {
  const Dek kek = Dek::generate();
  const fs::path path = dir() / "dek.sealed";
  // The 16-byte text is sealed under the right key, so decryption succeeds and only the length
  // check on the result can refuse it.
  write_key_file(path, kek.seal(Bytes(16, 0x33)));
  auto r = Dek::open_sealed(kek, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SealedDekError::Kind::WrongLength);
}

TEST_F(DekFileTest, StoreToWritesRawKeyThatLoadsBack) {
  const Dek dek = Dek::generate();
  const fs::path path = dir() / "dek";
  dek.store_to(path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "dek.tmp"));
  // Loading also proves the raw format: load_or_create accepts exactly 32 bytes with no group or
  // world access.
  EXPECT_TRUE(Dek::load_or_create(path).same_key(dek));
}

// Writing starts with a temporary file beside the target, yet the error must name the target,
// which is the path the operator knows.
TEST_F(DekFileTest, WriteKeyFileFailureNamesTheTarget) {
  const fs::path target = dir() / "missing" / "dek.sealed";
  try {
    write_key_file(target, Bytes(4, 0));
    FAIL() << "expected DekError";
  } catch (const DekError& e) {
    EXPECT_EQ(e.op(), "create");
    EXPECT_EQ(e.path(), target);
    EXPECT_EQ(e.message(), "DEK file " + target.string() + ": create: No such file or directory");
  }
}

// "dek" gains the extension and "dek.sealed" has its own replaced, so within one directory both
// share a single temporary name.
TEST(KeyFileTmpPath, ReplacesTheExtension) {
  EXPECT_EQ(key_file_tmp_path("/r/dek"), fs::path("/r/dek.tmp"));
  EXPECT_EQ(key_file_tmp_path("/r/dek.sealed"), fs::path("/r/dek.tmp"));
}

TEST(UnlockKey, GeneratedKeysAreAcceptedAndDistinct) {
  const std::string a = generate_unlock_key();
  const std::string b = generate_unlock_key();
  // 32 bytes are ten groups of three plus two left over: 40 characters, then three more and one
  // "=", 44 in all.
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(a.back(), '=');
  EXPECT_NE(a, b);
  const Dek kek = kek_from_unlock_key(a).value();
  const Bytes record = kek.seal(bytes_of("dek bytes"));
  // Decoding the same text a second time must give the same key, since the KEK is derived afresh
  // from the unlock key whenever it is needed.
  EXPECT_EQ(kek_from_unlock_key(a).value().open(record).value(), bytes_of("dek bytes"));
  EXPECT_FALSE(kek_from_unlock_key(b).value().open(record).has_value());
}

TEST(UnlockKey, TrimmingAndStrictDecoding) {
  // 32 bytes 0x00..0x1f.
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const Dek reference = kek_from_unlock_key(key).value();
  // White space is trimmed at both ends only. The last entry uses Unicode spaces in UTF-8, U+00A0
  // before the key and U+2003 after it, so trimming has to go beyond ASCII.
  for (const std::string& accepted :
       {key + "\n", "  " + key + " \t", "\r\n" + key + "\r\n", "\xC2\xA0" + key + "\xE2\x80\x83"}) {
    auto r = kek_from_unlock_key(accepted);
    ASSERT_TRUE(r.has_value()) << accepted;
    EXPECT_TRUE(r->same_key(reference));
  }
  const std::string no_pad = key.substr(0, 43);
  const std::string inner_space = key.substr(0, 20) + " " + key.substr(20);
  // 43 base64 digits carry 258 bits for a 256-bit key, so the last digit has two spare bits that
  // must be zero. "8" has the value 60 (111100) and passes; "f" has the value 31 (011111) and sets
  // both. Accepting it would let several texts stand for one key.
  std::string trailing_bits = key;
  trailing_bits[42] = 'f';  // 0x1f's low bits spill into the unused ones
  const std::string url_alphabet = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_";
  for (const std::string& refused :
       {no_pad, inner_space, trailing_bits, url_alphabet, std::string("not a key!"), key + "=="}) {
    auto r = kek_from_unlock_key(refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error().kind(), UnlockKeyError::Kind::NotBase64) << refused;
    EXPECT_EQ(r.error().message(), "invalid unlock key: not base64");
  }
  // 24 bytes.
  auto short_key = kek_from_unlock_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYX");
  // 32 characters decode to 24 bytes without padding, so the text is valid base64 and is refused
  // for its length alone.
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().kind(), UnlockKeyError::Kind::WrongLength);
  EXPECT_EQ(short_key.error().message(),
            "invalid unlock key: decodes to 24 bytes, expected exactly 32");
}

TEST(UnlockKey, ErrorsNeverEchoTheKey) {
  const std::string key = generate_unlock_key();
  // Replaces the character at index 30 with one outside the base64 alphabet. The length stays 44
  // and the first 20 characters, which are searched for below, are still those of the real key.
  const std::string damaged = key.substr(0, 30) + "!" + key.substr(31);
  auto r = kek_from_unlock_key(damaged);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), Not(HasSubstr(key.substr(0, 20))));
}

TEST_F(DekFileTest, WrongUnlockKeyDoesNotOpenTheSealedDek) {
  const Dek dek = Dek::generate();
  const std::string unlock = generate_unlock_key();
  dek.seal_to(kek_from_unlock_key(unlock).value(), dir() / "dek.sealed");
  auto other =
      Dek::open_sealed(kek_from_unlock_key(generate_unlock_key()).value(), dir() / "dek.sealed");
  ASSERT_FALSE(other.has_value());
  // The pointer is checked first with ASSERT because the next line dereferences it.
  ASSERT_NE(other.error().unseal_error(), nullptr);
  EXPECT_EQ(other.error().unseal_error()->message(),
            "sealed record failed authenticated decryption: wrong DEK or corrupted/tampered data");
  EXPECT_TRUE(
      Dek::open_sealed(kek_from_unlock_key(unlock).value(), dir() / "dek.sealed")->same_key(dek));
}

// A directory is locked only when the sealed key is there without the plain one; with both files
// present the plain key can be used directly. The files hold filler bytes, so the answer has to
// come from their presence and not from opening them.
TEST_F(DekFileTest, IsLockedFollowsTheKeyFiles) {
  struct Case {
    bool plain, sealed, locked;
  };
  for (const Case c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, true},
                       Case{true, true, false}}) {
    // All cases share one directory, so both names are cleared first. Removing a name that does
    // not exist is not an error for fs::remove.
    fs::remove(dir() / "dek");
    fs::remove(dir() / "dek.sealed");
    if (c.plain) write_file(dir() / "dek", Bytes(32, 1), 0600);
    if (c.sealed) write_file(dir() / "dek.sealed", Bytes(73, 1), 0600);
    EXPECT_EQ(is_locked(dir()), c.locked) << c.plain << c.sealed;
  }
}

}  // namespace
}  // namespace vorn::cluster
