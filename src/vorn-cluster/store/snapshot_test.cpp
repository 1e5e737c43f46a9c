/*
 * Tests snapshots at three levels: the record and its CBOR blob in memory, the id text, and the
 * sealed file on disk. Most data starts in sample_store, which applies log entries to a real
 * StoreInner, passes through from_store and the codec, and is compared after decoding or loading.
 * The file tests share a fixture with a temporary directory and a fresh key, and they plant broken
 * files or blobs to pin the exact error texts.
 */
#include "vorn-cluster/store/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster {
namespace {

using core::ObjectKind;
using namespace testutil;

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes in place without sealing, so a test can plant any content, including files the real
// writer would not produce.
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool contains_text(const std::vector<std::uint8_t>& haystack, std::string_view needle) {
  // The needle's chars are cast before comparing because char may be signed: 0xf6 would then be
  // -10 and never equal the byte value 246.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) !=
         haystack.end();
}

// A store with objects of several kinds, a membership with a removed member, and a position.
StoreInner sample_store() {
  StoreInner s;
  std::vector<core::StoreEvent> ev;
  apply_one(s, membership_entry(1, {1, 2, 3}), ev);
  // Leaving member 3 out of the second membership is what puts 3 into removed_raft_ids, the set
  // the round trip expects.
  apply_one(s, membership_entry(2, {1, 2}, {4}), ev);
  core::Cluster cluster;
  cluster.id = id_n(100);
  cluster.spec.annotations.name = "default";
  // All five objects are created by the one entry at index 3, so each has version 3 and the
  // store's position is index 3 as well.
  apply_one(s,
            normal_entry(3, {create(cluster), create(make_node(1, "alpha-node")),
                             create(make_service(2, "web-frontend")), create(make_task(3)),
                             create(make_config(4, "app-config", 8))}),
            ev);
  return s;
}

TEST(SnapshotPayload, RoundTripThroughTheBlob) {
  const StoreInner store = sample_store();
  SnapshotPayload record = SnapshotPayload::from_store(store, "T1-N1-3-99");
  auto blob = encode_snapshot_blob(record);
  ASSERT_TRUE(blob) << blob.error();
  // The path is made up and no file is needed; it would show only in an error text.
  auto back = decode_snapshot_blob("/x/snapshot", *blob);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->meta(), record.meta());
  EXPECT_EQ(back->meta().last_log_id, log_id(3));
  EXPECT_EQ(back->meta().snapshot_id, "T1-N1-3-99");

  StoreInner restored;
  // Task 77 is not in the record, so it must be gone afterwards: an install replaces the contents
  // and does not merge them.
  restored.insert_object(core::StoreObject{make_task(77)});  // replaced by the install
  std::move(*back).install_into(restored);
  EXPECT_EQ(restored.last_applied, store.last_applied);
  EXPECT_EQ(restored.last_membership, store.last_membership);
  EXPECT_EQ(restored.removed_raft_ids, (std::set<std::uint64_t>{3}));
  EXPECT_EQ(restored.object_count(), store.object_count());
  EXPECT_FALSE(restored.contains(ObjectKind::Task, id_n(77)));
  for (auto [kind, n] :
       std::vector<std::pair<ObjectKind, std::uint64_t>>{{ObjectKind::Cluster, 100},
                                                         {ObjectKind::Node, 1},
                                                         {ObjectKind::Service, 2},
                                                         {ObjectKind::Task, 3},
                                                         {ObjectKind::Config, 4}}) {
    EXPECT_EQ(restored.get_object(kind, id_n(n)), store.get_object(kind, id_n(n)));
    // Still 3, the version from the creating entry: installing must not stamp objects anew.
    EXPECT_EQ(restored.get_object(kind, id_n(n))->meta().version.value, 3u);
  }
  // The record has no list of names, so these lookups work only if the install rebuilt them from
  // the objects.
  EXPECT_EQ(restored.by_name(ObjectKind::Service, "web-frontend"), id_n(2));
  EXPECT_EQ(restored.by_name(ObjectKind::Cluster, "default"), id_n(100));
}

TEST(SnapshotPayload, BlobReaderDefaultsAndErrors) {
  // Writes a snapshot map by hand, without the keys in drop and, if asked, with an unknown key in
  // front. This gives shapes that the encoder itself does not write.
  auto blob_without = [](std::vector<std::string> drop, bool extra = false) {
    std::vector<std::uint8_t> out;
    cbor::Writer w(out);
    const char* keys[] = {"snapshot_id", "last_applied", "last_membership", "removed_raft_ids",
                          "clusters",    "nodes",        "services",        "tasks",
                          "networks",    "secrets",      "configs"};
    std::vector<std::string> kept;
    for (const char* k : keys) {
      if (std::find(drop.begin(), drop.end(), k) == drop.end()) kept.push_back(k);
    }
    // The map head states the number of pairs before they follow, so the extra key must be
    // counted: dropping two of the 11 keys and adding one gives 10.
    w.write_map(kept.size() + (extra ? 1 : 0));
    if (extra) {
      w.write_text("future_key");
      w.write_array(1);
      w.write_text("x");
    }
    for (const auto& k : kept) {
      w.write_text(k);
      if (k == "snapshot_id") {
        w.write_text("none-1");
      } else if (k == "last_applied") {
        w.write_null();
      } else if (k == "last_membership") {
        cbor::write(w, raft::StoredMembership{});
      } else {
        // The remaining keys are removed_raft_ids and the object lists, for which an empty array
        // is a valid value.
        w.write_array(0);
      }
    }
    return out;
  };
  // Three tolerances in one blob: an absent optional reads as null, removed_raft_ids falls back to
  // an empty set, and the unknown key is skipped.
  auto ok = decode_snapshot_blob("/s", blob_without({"last_applied", "removed_raft_ids"}, true));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->last_applied, std::nullopt);
  EXPECT_TRUE(ok->removed_raft_ids.empty());

  // An object list has no default, so a blob without it is refused; reading it as empty would
  // silently lose every task.
  auto missing = decode_snapshot_blob("/s", blob_without({"tasks"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StateMachineError::Kind::Decode);
  EXPECT_EQ(missing.error().message(), "snapshot file /s: decode: missing field `tasks`");

  // The byte 0x01 is the CBOR integer 1: well-formed, but not the map a record needs.
  auto garbage = decode_snapshot_blob("/s", std::vector<std::uint8_t>{0x01});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().rfind("snapshot file /s: decode: invalid type", 0), 0u)
      << garbage.error().message();
}

TEST(SnapshotPayload, BuildFromAnEmptyStoreWritesNullPosition) {
  SnapshotPayload record = SnapshotPayload::from_store(StoreInner{}, new_snapshot_id(std::nullopt));
  EXPECT_EQ(record.snapshot_id.rfind("none-", 0), 0u);
  auto blob = encode_snapshot_blob(record);
  ASSERT_TRUE(blob);
  // "last_applied" followed by null (f6).
  const std::string key =
      "\x6c"
      "last_applied\xf6";
  // The leading 0x6c is the CBOR head of a 12-byte text (0x60 + 12), the length of "last_applied",
  // so this matches the whole key. The field must be written as null, not left out.
  EXPECT_TRUE(contains_text(*blob, key));
}

TEST(SnapshotId, Forms) {
  // The helper takes index, term and node in that order, while the id prints term, node and index:
  // 57, 3, 2 becomes T3-N2-57.
  EXPECT_EQ(new_snapshot_id(log_id(57, 3, 2), 1234), "T3-N2-57-1234");
  EXPECT_EQ(new_snapshot_id(std::nullopt, 99), "none-99");
  const std::string live = new_snapshot_id(log_id(1));
  // The time comes from the live clock, so only the prefix can be compared; the size check then
  // shows that something follows it.
  EXPECT_EQ(live.rfind("T1-N1-1-", 0), 0u);
  EXPECT_GT(live.size(), std::string("T1-N1-1-").size());
}

class SnapshotFileTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  // Members are initialised in declaration order, so dir must stay above path, which is built from
  // it.
  std::filesystem::path path = dir.path() / "snapshot";
  Dek dek = Dek::generate();
};

TEST_F(SnapshotFileTest, BuiltSnapshotIsSealedAndReadsBack) {
  SnapshotPayload record = SnapshotPayload::from_store(sample_store(), "T1-N1-3-5");
  auto blob = persist_built_snapshot(path, dek, record);
  ASSERT_TRUE(blob) << blob.error();

  const auto file = read_bytes(path);
  // Sealing adds 41 bytes to the plaintext, and the first byte of the file is the format version,
  // 1.
  EXPECT_EQ(file.size(), blob->size() + 41);
  EXPECT_EQ(file[0], 1);
  for (const char* name : {"alpha-node", "web-frontend", "app-config", "default", "snapshot_id"}) {
    EXPECT_FALSE(contains_text(file, name)) << name;
    // Finding the same names in the plaintext shows that the search above misses them in the file
    // because of the sealing, not because they were never there.
    EXPECT_TRUE(contains_text(*blob, name)) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The staging file must have been renamed over the target, not left beside it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "snapshot.tmp"));

  auto loaded = load_snapshot_file(path, dek);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->meta, record.meta());
  EXPECT_EQ((*loaded)->blob, *blob);

  auto read = read_snapshot_file(path, dek);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->meta(), record.meta());
}

TEST_F(SnapshotFileTest, MissingFileIsNoSnapshot) {
  auto read = read_snapshot_file(path, dek);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  auto loaded = load_snapshot_file(path, dek);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(SnapshotFileTest, UnreadableFilesGiveTheirTexts) {
  const std::string p = path.string();
  // Exactly the minimum length of 41, so the length check passes and the version byte is what gets
  // refused.
  std::vector<std::uint8_t> version2(41, 0);
  version2[0] = 2;
  struct Case {
    std::vector<std::uint8_t> content;
    std::string error;       // read_snapshot_file (start-up)
    std::string load_error;  // load_snapshot_file (serving the current snapshot)
  };
  SnapshotPayload record = SnapshotPayload::from_store(StoreInner{}, "none-1");
  // A valid record under a different key, so the key is the only thing wrong with it.
  const auto sealed_by_other = Dek::generate().seal(*encode_snapshot_blob(record));
  // Each case gets one stage further than the one before: length, version, decryption, then
  // decoding. In the last one both texts are equal, because load_snapshot_file hands the decode
  // text on unchanged.
  const Case cases[] = {
      {{},
       "snapshot file " + p + ": sealed record is truncated: 0 bytes, need at least 41",
       "unseal snapshot " + p + ": sealed record is truncated: 0 bytes, need at least 41"},
      {version2,
       "snapshot file " + p +
           ": sealed record has unsupported format version 0x02 (this build "
           "writes 0x01)",
       "unseal snapshot " + p +
           ": sealed record has unsupported format version 0x02 (this build "
           "writes 0x01)"},
      {sealed_by_other,
       "snapshot file " + p +
           ": sealed record failed authenticated decryption: wrong DEK or corrupted/tampered data",
       "unseal snapshot " + p +
           ": sealed record failed authenticated decryption: wrong DEK or corrupted/tampered data"},
      {dek.seal(std::vector<std::uint8_t>{0x01}),
       "snapshot file " + p + ": decode: invalid type: integer `1`, expected map",
       "snapshot file " + p + ": decode: invalid type: integer `1`, expected map"},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.content);
    auto read = read_snapshot_file(path, dek);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
    auto loaded = load_snapshot_file(path, dek);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.load_error);
  }
}

TEST_F(SnapshotFileTest, ReceivedSnapshotIsCheckedBeforeItReplacesTheFile) {
  SnapshotPayload first = SnapshotPayload::from_store(sample_store(), "T1-N1-3-1");
  ASSERT_TRUE(persist_built_snapshot(path, dek, first));
  const auto before = read_bytes(path);

  // The byte 0xa0 is an empty CBOR map: the type is right, so the refusal comes from the first
  // required field that is missing.
  auto refused = persist_received_snapshot(path, dek, {0xa0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "snapshot file " + path.string() + ": decode: missing field `snapshot_id`");
  EXPECT_EQ(read_bytes(path), before);

  // A blob from the leader is sealed with this node's own key.
  SnapshotPayload theirs = SnapshotPayload::from_store(StoreInner{}, "none-7");
  const auto blob = *encode_snapshot_blob(theirs);
  auto accepted = persist_received_snapshot(path, dek, blob);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->snapshot_id, "none-7");
  // Opening with this node's key must give the received bytes one for one, which shows they were
  // sealed as they came.
  auto plain = dek.open(read_bytes(path));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, blob);
}

TEST_F(SnapshotFileTest, PersistFailureNamesTheFileAndKeepsNothingHalfWritten) {
  // The folder "gone" does not exist, and persisting does not create it, so the write fails.
  const auto missing_dir = dir.path() / "gone" / "snapshot";
  auto r = persist_built_snapshot(missing_dir, dek, SnapshotPayload::from_store(StoreInner{}, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("persist snapshot to " + missing_dir.string() + ": ", 0), 0u)
      << r.error();
  EXPECT_FALSE(std::filesystem::exists(missing_dir));
}

TEST_F(SnapshotFileTest, BuiltAndReceivedWritesDoNotInterfere) {
  // The two records differ greatly in size, and both threads write the same target, so mixed
  // writes would leave a file that fails to unseal.
  const SnapshotPayload built = SnapshotPayload::from_store(sample_store(), "built");
  const auto received_blob = *encode_snapshot_blob(SnapshotPayload::from_store(StoreInner{}, "rx"));
  std::atomic<int> failures{0};
  std::thread a([&] {
    for (int i = 0; i < 25; ++i) failures += persist_built_snapshot(path, dek, built) ? 0 : 1;
  });
  std::thread b([&] {
    for (int i = 0; i < 25; ++i) {
      failures += persist_received_snapshot(path, dek, received_blob) ? 0 : 1;
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto read = read_snapshot_file(path, dek);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->has_value());
  // Either thread may finish last, so both ids are right; what matters is that the file is one
  // whole snapshot.
  EXPECT_TRUE((*read)->snapshot_id == "built" || (*read)->snapshot_id == "rx");
}

}  // namespace
}  // namespace vorn::cluster
