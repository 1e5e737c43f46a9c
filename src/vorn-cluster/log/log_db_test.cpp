/*
 * Runs the log database against real files: each test opens it on a temporary directory, and most
 * then append sealed rows, change or damage the file, and read back what is left. Rows are sealed
 * by the handle before they are appended and opened again on reading, so key, record and LMDB
 * errors surface in the reads. Tests that need the stored bytes go beneath the handle with LmdbEnv
 * on the same file. Tests of persistence first let the earlier handle go out of scope, or kill the
 * process that held it, and then open the directory again with the same key.
 */
#include "vorn-cluster/log/log_db.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/node/node_error.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The plaintext of entry `i` in these tests.
Bytes entry(std::uint64_t i, std::size_t pad = 0) {
  // The padding byte is the low byte of `i`, so large rows differ in content as well as in their
  // text: entry(2, 3) is "entry-2" followed by three bytes of 0x02, and entry(300, 1) ends in 300
  // mod 256 = 44.
  Bytes b = text_bytes(fmt::format("entry-{}", i));
  b.resize(b.size() + pad, static_cast<std::uint8_t>(i));
  return b;
}

std::vector<std::uint64_t> indexes(const std::vector<LogRow>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rows) out.push_back(r.index);
  return out;
}

// GoogleTest builds a new fixture for each test, so no test sees the rows or the key of another.
class LogDbTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  fs::path db_path() const { return dir() / kLogDbFile; }

  // Both ends are included, and `from` greater than `to` gives no rows. Sealing happens here,
  // before any append, so `db` must be the handle whose key the rows are to be read with.
  std::vector<std::pair<std::uint64_t, Bytes>> sealed(const LogDb& db, std::uint64_t from,
                                                      std::uint64_t to, std::size_t pad = 0) {
    std::vector<std::pair<std::uint64_t, Bytes>> rows;
    for (std::uint64_t i = from; i <= to; ++i) rows.emplace_back(i, db.seal(entry(i, pad)));
    return rows;
  }

  // Expects exactly one flush signal for the whole batch, given by the time append_blocking
  // returns. A failed ASSERT leaves this helper only; the calling test runs on.
  void append(const LogDb& db, std::uint64_t from, std::uint64_t to) {
    int flushed = 0;
    db.append_blocking(sealed(db, from, to), [&] { ++flushed; });
    ASSERT_EQ(flushed, 1);
  }

  // The stored (sealed) bytes of a row, read straight from LMDB.
  Bytes raw_row(std::uint64_t index) {
    // While a test holds a LogDb on this path, this yields the environment that handle already
    // uses, not a second mapping. A missing row comes back as empty bytes.
    auto env = LmdbEnv::open(db_path());
    auto txn = env->begin_read();
    auto v = txn->get(env->table("logs"), index);
    return v ? Bytes(v->begin(), v->end()) : Bytes{};
  }

  testutil::TempDir tmp_;
  // A test that reopens its directory must pass this same key, or the reads fail to open the rows.
  Dek dek_ = Dek::generate();
};

TEST_F(LogDbTest, OpenCreatesTablesAndReopenFindsCommittedRows) {
  {
    const LogDb db = LogDb::open(dir(), dek_);
    EXPECT_TRUE(db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded()).empty());
    EXPECT_FALSE(db.read_meta_blocking("vote").has_value());
    append(db, 1, 3);
    db.write_meta_blocking("vote", db.seal(text_bytes("vote-1")));
    // Purging includes the given index, so row 1 goes and rows 2 and 3 stay. The second argument
    // is stored as the meta record "last_purged", which is read back below.
    db.purge_blocking(1, db.seal(text_bytes("watermark-1")));
  }
  // Every handle is gone, so this really reopens the file.
  const LogDb db = LogDb::open(dir(), dek_);
  const auto rows = db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded());
  ASSERT_THAT(indexes(rows), ElementsAre(2, 3));
  EXPECT_EQ(rows[0].plain, entry(2));
  EXPECT_EQ(db.read_meta_blocking("vote"), text_bytes("vote-1"));
  EXPECT_EQ(db.read_meta_blocking("last_purged"), text_bytes("watermark-1"));
}

TEST_F(LogDbTest, OpensAnEmptyFileAsANewDatabase) {
  { std::ofstream touch(db_path()); }
  // A file of zero length counts as not yet created, unlike one that holds foreign bytes, which is
  // refused as damaged.
  const LogDb db = LogDb::open(dir(), dek_);
  append(db, 1, 1);
  EXPECT_EQ(db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded()).size(), 1u);
}

TEST_F(LogDbTest, OpenFailuresAreLogStoreNodeErrors) {
  // Opening does not create the directory, so the system's own error text ends the message.
  const fs::path missing = dir() / "no-such-dir";
  try {
    LogDb::open(missing, dek_);
    FAIL() << "expected NodeError";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.kind(), NodeError::Kind::LogStore);
    EXPECT_EQ(e.log_store_kind(), NodeError::LogStoreKind::Open);
    EXPECT_EQ(e.message(), fmt::format("open raft log database {}: No such file or directory",
                                       (missing / kLogDbFile).string()));
  }
  {
    // "logs" made with text keys: the table set-up refuses it.
    auto env = LmdbEnv::open(db_path());
    // The block ends before LogDb::open runs, so the environment handle is released and the
    // table's key type is met as something already stored in the file.
    const std::pair<std::string_view, KeyType> wrong[] = {{"logs", KeyType::Text}};
    env->ensure_tables(wrong);
  }
  try {
    LogDb::open(dir(), dek_);
    FAIL() << "expected NodeError";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.log_store_kind(), NodeError::LogStoreKind::TableSetup);
    EXPECT_THAT(e.message(), HasSubstr("initialize raft log tables in " + db_path().string() +
                                       ": MDB_INCOMPATIBLE"));
  }
}

// A file cut short would be read past its end through the map (SIGBUS), and a file that is no
// database cannot be opened at all: both are refused at open, naming the file and what to do.
TEST_F(LogDbTest, ADamagedFileIsRefusedAtOpenNamingTheFileAndWhatToDo) {
  // 200 rows of a little over 4 KiB make more than 819,200 bytes, hence the check for 600,000.
  // Cutting that in half keeps the start of the file with its header, so the refusal is about the
  // missing length and not about an unreadable header. The inner block closes the database before
  // the file is resized.
  const auto cut_short = [&] {
    {
      const LogDb db = LogDb::open(dir(), dek_);
      int flushed = 0;
      db.append_blocking(sealed(db, 1, 200, 4096), [&] { ++flushed; });
      ASSERT_EQ(flushed, 1);
    }
    const auto length = fs::file_size(db_path());
    ASSERT_GT(length, 600'000u);
    fs::resize_file(db_path(), length / 2);
  };
  const auto not_a_database = [&] {
    std::ofstream out(db_path(), std::ios::binary);
    out << std::string(64 * 1024, 'x');
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    // The part of the message that is particular to this kind of damage; the text around it is the
    // same for both cases.
    std::string says;
  };
  const std::vector<Case> cases = {
      {"cut short", cut_short, "header says its pages take"},
      {"not a database", not_a_database, "MDB_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the data file and without LMDB's lock file beside it. Removing a
    // file that does not exist is no error, so the first round passes here too.
    fs::remove(db_path());
    fs::remove(dir() / "raft.mdb-lock");
    c.damage();
    try {
      LogDb::open(dir(), dek_);
      ADD_FAILURE() << "expected NodeError";
    } catch (const NodeError& e) {
      EXPECT_EQ(e.log_store_kind(), NodeError::LogStoreKind::Damaged);
      EXPECT_THAT(e.message(),
                  HasSubstr("raft log database " + db_path().string() + " is damaged ("));
      EXPECT_THAT(e.message(), HasSubstr(c.says));
      EXPECT_THAT(e.message(),
                  HasSubstr("; restore the raft directory " + dir().string() +
                            " from a backup of this node, its 'dek' key file included, or "
                            "remove it to re-initialize the node"));
    }
  }
}

// On a file system with room for it, the database keeps a reserve beside it. An append that
// meets the full disk gives the reserve up and commits at once, with no stall; once there is
// room again, the next write makes the reserve again.
TEST_F(LogDbTest, AnAppendThatMeetsAFullDiskGivesUpTheReserveAndCommits) {
  fs::create_directories(dir() / "small");
  const fs::path small = dir() / "small";
  // The test needs a file system it can really fill, so it mounts one of 16 MiB and is skipped
  // where the mount is refused.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  // Declared before the database, so it is destroyed after it, and before the fixture removes the
  // temporary directory. MNT_DETACH lets the unmount succeed even if something still holds a file
  // open there.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  logging::ScopedCapture capture;
  const LogDb db = LogDb::open(small, dek_);
  const fs::path reserve = small / std::string(SpaceReserve::kFileName);
  ASSERT_EQ(fs::file_size(reserve), SpaceReserve::kBytes);
  EXPECT_FALSE(db.reserve()->shortage());
  {
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(1 << 16, '\0');
    // Writes blocks of 64 KiB until one fails, which is the sign that the disk is full. The
    // reserve was made at open, so its space is not available to the filler.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // The earlier call answered that there was no shortage; the wait lets a new look at the disk
  // replace that answer.
  std::this_thread::sleep_for(SpaceReserve::kFreshness * 2);
  ASSERT_TRUE(db.reserve()->shortage());
  EXPECT_THAT(*db.reserve()->shortage(), HasSubstr("No space left on device: the file system of " +
                                                   small.string() + " is full"));
  int flushed = 0;
  // The row of 512 KiB cannot fit on the full disk as it stands. That it commits, that the reserve
  // file is gone and that no stall failure is recorded show together where the room came from.
  db.append_blocking(sealed(db, 1, 1, 512 * 1024), [&] { ++flushed; });
  EXPECT_EQ(flushed, 1);
  EXPECT_FALSE(fs::exists(reserve));
  EXPECT_FALSE(db.stall()->failure());
  EXPECT_TRUE(capture.contains(
      {.level = logging::Level::warn,
       .message = "the raft log's file system is full: its reserve is given up so that the "
                  "writes that free space commit; other writes are refused until there is room "
                  "again"}));
  // The commit succeeded, yet the shortage is still reported, because giving up the reserve did
  // not make the disk any less full.
  EXPECT_TRUE(db.reserve()->shortage());

  fs::remove(small / "filler");
  // With the filler gone the shortage clears after this wait without any write; the append that
  // follows is what brings the reserve file back.
  std::this_thread::sleep_for(SpaceReserve::kRecheck + SpaceReserve::kFreshness);
  EXPECT_FALSE(db.reserve()->shortage());
  append(db, 2, 2);
  EXPECT_EQ(fs::file_size(reserve), SpaceReserve::kBytes);
  EXPECT_TRUE(capture.contains(
      {.level = logging::Level::info,
       .message = "the raft log's file system has room again; its reserve is kept again"}));
}

TEST_F(LogDbTest, OneFileFullyDurable) {
  const LogDb db = LogDb::open(dir(), dek_);
  const unsigned flags = db.env().flags();
  // With MDB_NOSUBDIR the path names the data file itself, and LMDB puts its lock file beside it
  // with "-lock" added. With MDB_NOTLS a reader slot belongs to its transaction and not to the
  // thread.
  EXPECT_EQ(flags & (MDB_NOSUBDIR | MDB_NOTLS), unsigned{MDB_NOSUBDIR | MDB_NOTLS});
  // No relaxed durability of any kind.
  EXPECT_EQ(flags & (MDB_NOSYNC | MDB_NOMETASYNC | MDB_MAPASYNC | MDB_WRITEMAP), 0u);
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  // The mode allows reading and writing by the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogDbTest, EnvironmentIsOpenedOncePerFile) {
  const LogDb db = LogDb::open(dir(), dek_);
  auto a = LmdbEnv::open(db_path());
  // Three spellings of one file: the plain path, one with a "." component and one through a
  // symbolic link. LMDB must not have the same file open twice in one process, since closing one
  // of the two drops the file locks of the other, so a comparison of path strings alone would not
  // do.
  auto b = LmdbEnv::open(dir() / "." / kLogDbFile);
  fs::create_directory_symlink(dir(), dir() / "link");
  auto c = LmdbEnv::open(dir() / "link" / kLogDbFile);
  EXPECT_EQ(a.get(), &db.env());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
}

TEST_F(LogDbTest, EmptyAppendStillSignalsTheFlush) {
  const LogDb db = LogDb::open(dir(), dek_);
  int flushed = 0;
  // A caller that waits for the callback would wait without end if an empty batch returned without
  // calling it.
  db.append_blocking({}, [&] { ++flushed; });
  EXPECT_EQ(flushed, 1);
}

TEST_F(LogDbTest, FailedSecondEntryStoresNothingAndNeverSignals) {
  // A map that cannot grow: the second, large entry does not fit.
  LmdbOptions tiny;
  // With the limit equal to the initial size the map stays at 256 KiB. Row 1 fits, row 2 needs
  // over 1 MiB, so the failure comes after row 1 was already put in the transaction.
  tiny.initial_map_size = 256 * 1024;
  tiny.max_map_size = 256 * 1024;
  const LogDb db = LogDb::open(dir(), dek_, tiny);
  std::vector<std::pair<std::uint64_t, Bytes>> rows;
  rows.emplace_back(1, db.seal(entry(1)));
  rows.emplace_back(2, db.seal(entry(2, 1024 * 1024)));
  int flushed = 0;
  try {
    db.append_blocking(rows, [&] { ++flushed; });
    FAIL() << "expected LogStoreError";
  } catch (const LogStoreError& e) {
    // The error names the row that failed, not the first of the batch; the empty read below shows
    // that row 1 was rolled back with it.
    EXPECT_EQ(e.subject(), storage_subject::log_index(2));
    EXPECT_EQ(e.verb(), raft::ErrorVerb::Write);
    EXPECT_THAT(e.message(),
                HasSubstr("append log entry (database " + db_path().string() + "): MDB_MAP_FULL"));
  }
  EXPECT_EQ(flushed, 0);
  EXPECT_TRUE(db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded()).empty());
  // The store still works afterwards.
  append(db, 1, 2);
}

TEST_F(LogDbTest, PurgeRemovesHeadAndKeepsWatermark) {
  const LogDb db = LogDb::open(dir(), dek_);
  append(db, 1, 10);
  // The purge index is the last of ten rows, so the table ends up empty and the watermark alone
  // tells how far the log had come.
  db.purge_blocking(10, db.seal(text_bytes("logid-10")));
  EXPECT_TRUE(db.read_range_blocking(IndexBound::included(1), IndexBound::included(10)).empty());
  const RawLogState state = db.log_state_blocking();
  EXPECT_EQ(state.last_purged, text_bytes("logid-10"));
  EXPECT_FALSE(state.last.has_value());  // the last log id is then the watermark
}

TEST_F(LogDbTest, PurgeTwiceIsLikeOnce) {
  const LogDb db = LogDb::open(dir(), dek_);
  append(db, 1, 6);
  db.purge_blocking(3, db.seal(text_bytes("logid-3")));
  // The second purge finds no rows to delete and seals its watermark anew; it still opens to the
  // same text, and rows 4 to 6 are untouched.
  db.purge_blocking(3, db.seal(text_bytes("logid-3")));
  EXPECT_THAT(indexes(db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded())),
              ElementsAre(4, 5, 6));
  const RawLogState state = db.log_state_blocking();
  EXPECT_EQ(state.last_purged, text_bytes("logid-3"));
  ASSERT_TRUE(state.last.has_value());
  EXPECT_EQ(state.last->index, 6u);
  EXPECT_EQ(state.last->plain, entry(6));
}

TEST_F(LogDbTest, TruncateRemovesTail) {
  const LogDb db = LogDb::open(dir(), dek_);
  append(db, 1, 10);
  // Truncation includes the given index and runs to the end: rows 6 to 10 go and 1 to 5 stay.
  // Unlike a purge it writes no watermark.
  db.truncate_blocking(6);
  EXPECT_THAT(indexes(db.read_range_blocking(IndexBound::included(1), IndexBound::included(10))),
              ElementsAre(1, 2, 3, 4, 5));
  const RawLogState state = db.log_state_blocking();
  EXPECT_FALSE(state.last_purged.has_value());
  ASSERT_TRUE(state.last.has_value());
  EXPECT_EQ(state.last->index, 5u);
  // Past the end: nothing to delete, still fine.
  db.truncate_blocking(100);
  EXPECT_EQ(db.log_state_blocking().last->index, 5u);
}

TEST_F(LogDbTest, NeverWrittenStateReadsAsNone) {
  const LogDb db = LogDb::open(dir(), dek_);
  // A new database answers with absent values and does not throw, so callers can tell "never
  // written" from a failed read.
  const RawLogState state = db.log_state_blocking();
  EXPECT_FALSE(state.last_purged.has_value());
  EXPECT_FALSE(state.last.has_value());
  EXPECT_FALSE(db.read_meta_blocking("committed").has_value());
}

TEST_F(LogDbTest, RangeBounds) {
  const LogDb db = LogDb::open(dir(), dek_);
  append(db, 5, 9);
  using B = IndexBound;
  // The cases at the edges guard the arithmetic on bounds. An excluded start of UINT64_MAX has no
  // index after it, and adding one would wrap to 0 and return the whole log; an excluded end of 0
  // has no index before it. A start beyond the end, such as 8 to 7, is an empty range and not an
  // error.
  struct Case {
    B start, end;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {B::unbounded(), B::unbounded(), {5, 6, 7, 8, 9}},
      {B::included(6), B::excluded(8), {6, 7}},
      {B::excluded(6), B::included(8), {7, 8}},
      {B::included(1), B::included(4), {}},  // wholly before the first row
      {B::included(10), B::unbounded(), {}},
      {B::included(8), B::included(7), {}},
      {B::unbounded(), B::excluded(0), {}},
      {B::excluded(UINT64_MAX), B::unbounded(), {}},
      {B::included(0), B::included(UINT64_MAX), {5, 6, 7, 8, 9}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(indexes(db.read_range_blocking(cases[i].start, cases[i].end)), cases[i].want)
        << "case " << i;
  }
}

TEST_F(LogDbTest, AppendReplacesRowsWithTheSameIndexUnderFreshNonces) {
  const LogDb db = LogDb::open(dir(), dek_);
  append(db, 1, 1);
  const Bytes first = raw_row(1);
  append(db, 1, 1);
  const Bytes second = raw_row(1);
  // Sealing adds 41 bytes, so the 7 bytes of "entry-1" are stored as 48.
  EXPECT_EQ(first.size(), entry(1).size() + 41);
  // The plaintext is the same both times, so the difference in the stored bytes comes from the
  // sealing, and the second append shows that it really rewrote the row.
  EXPECT_NE(first, second);
  EXPECT_EQ(dek_.open(first).value(), dek_.open(second).value());
  EXPECT_THAT(indexes(db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded())),
              ElementsAre(1));
}

TEST_F(LogDbTest, WrongKeyFailsWithTheAuthenticatedDecryptionText) {
  {
    const LogDb db = LogDb::open(dir(), dek_);
    append(db, 1, 2);
    db.write_meta_blocking("vote", db.seal(text_bytes("v")));
    db.write_meta_blocking("committed", db.seal(text_bytes("c")));
  }
  // Opening with a different key succeeds, because the rows are not unsealed at that point; the
  // mismatch shows at the first read.
  const LogDb other = LogDb::open(dir(), Dek::generate());
  const std::string aead =
      "sealed record failed authenticated decryption: wrong DEK or corrupted/tampered data";
  try {
    other.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded());
    FAIL() << "expected LogStoreError";
  } catch (const LogStoreError& e) {
    // Rows are opened in index order, so the read stops at row 1 and names it.
    EXPECT_EQ(e.subject(), storage_subject::log_index(1));
    EXPECT_EQ(e.verb(), raft::ErrorVerb::Read);
    EXPECT_EQ(e.message(), fmt::format("unseal log entry 1 in {}: {}", db_path().string(), aead));
  }
  try {
    other.read_meta_blocking("vote");
    FAIL() << "expected LogStoreError";
  } catch (const LogStoreError& e) {
    EXPECT_EQ(e.subject(), storage_subject::vote());
    EXPECT_EQ(e.message(),
              fmt::format("unseal meta vote: {} (database {})", aead, db_path().string()));
  }
  try {
    other.read_meta_blocking("committed");
    FAIL() << "expected LogStoreError";
  } catch (const LogStoreError& e) {
    // Only "vote" has a subject of its own; a failure in "committed" is reported against the store
    // as a whole.
    EXPECT_EQ(e.subject(), storage_subject::store());
  }
  // The last row is opened by the log state as well.
  EXPECT_THROW(other.log_state_blocking(), LogStoreError);
}

TEST_F(LogDbTest, DamagedRowFailsTheReadWithItsIndex) {
  const LogDb db = LogDb::open(dir(), dek_);
  append(db, 1, 3);
  {
    auto env = LmdbEnv::open(db_path());
    env->write([&](LmdbTxn& txn) {
      // A record of 40 bytes is one short of the smallest that can be opened. It is put straight
      // into the table, past the sealing, and replaces row 2.
      Bytes short_record(40, 0);
      short_record[0] = 0x01;
      txn.put(env->table("logs"), 2, short_record);
      txn.commit();
      return 0;
    });
  }
  try {
    // Row 1 is intact, yet the whole read fails at row 2 and does not hand back a shortened list.
    db.read_range_blocking(IndexBound::included(1), IndexBound::included(3));
    FAIL() << "expected LogStoreError";
  } catch (const LogStoreError& e) {
    EXPECT_EQ(e.subject(), storage_subject::log_index(2));
    EXPECT_EQ(e.message(),
              fmt::format("unseal log entry 2 in {}: sealed record is truncated: 40 bytes, need "
                          "at least 41",
                          db_path().string()));
  }
  // The damage stays confined to its row: a range that leaves out row 2 still reads.
  EXPECT_EQ(db.read_range_blocking(IndexBound::included(3), IndexBound::included(3)).size(), 1u);
}

TEST_F(LogDbTest, ErrorBuilders) {
  const LogDb db = LogDb::open(dir(), dek_);
  const std::string p = db_path().string();
  // The database path stands before the cause here, while the errors for meta records put it at
  // the end.
  const LogStoreError db_error =
      db.db_err(storage_subject::logs(), raft::ErrorVerb::Delete, "commit purge", Error("boom"));
  EXPECT_EQ(db_error.message(), "commit purge (database " + p + "): boom");
  EXPECT_EQ(db_error.verb(), raft::ErrorVerb::Delete);

  struct Case {
    std::string key;
    raft::ErrorSubject subject;
  };
  for (const Case& c :
       {Case{"vote", storage_subject::vote()}, Case{"committed", storage_subject::store()},
        Case{"last_purged", storage_subject::store()}}) {
    const LogStoreError enc = db.encode_meta_err(c.key, Error("writer says no"));
    EXPECT_EQ(enc.subject(), c.subject) << c.key;
    EXPECT_EQ(enc.verb(), raft::ErrorVerb::Write);
    EXPECT_EQ(enc.message(), fmt::format("encode meta {}: writer says no (database {})", c.key, p));
    const LogStoreError dec = db.decode_meta_err(c.key, Error("missing field `index`"));
    EXPECT_EQ(dec.subject(), c.subject) << c.key;
    EXPECT_EQ(dec.message(),
              fmt::format("decode meta {}: missing field `index` (database {})", c.key, p));
  }
  const LogStoreError entry_error = db.decode_entry_err(7, Error("missing field `payload`"));
  EXPECT_EQ(entry_error.subject(), storage_subject::log_index(7));
  EXPECT_EQ(entry_error.message(), "decode log entry 7 in " + p + ": missing field `payload`");
}

TEST_F(LogDbTest, MapGrowsWhenFull) {
  // The smallest honest setting: a 1 MiB map must grow many times to take 30 MiB of entries.
  LmdbOptions small;
  // The rows hold 300 times 100 KiB, about 29.3 MiB, so a map of 16 MiB would be too small. One
  // batch of 50 is already near 4.9 MiB, so the first append has to outgrow the 1 MiB map within a
  // single call and still signal once.
  small.initial_map_size = 1 << 20;
  const LogDb db = LogDb::open(dir(), dek_, small);
  const std::size_t before = db.env().map_size();
  constexpr std::uint64_t kEntries = 300;
  constexpr std::uint64_t kBatch = 50;
  for (std::uint64_t i = 1; i <= kEntries; i += kBatch) {
    int flushed = 0;
    db.append_blocking(sealed(db, i, i + kBatch - 1, 100 * 1024), [&] { ++flushed; });
    ASSERT_EQ(flushed, 1);
  }
  EXPECT_GE(db.env().map_size(), before * 32);
  std::uint64_t expected = 1;
  // This overload hands over one row at a time. `expected` moves on with each row, so a gap, a
  // repeat or a wrong order shows at once, and the final value of 301 shows that no row is missing
  // at the end.
  db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded(), [&](LogRow row) {
    EXPECT_EQ(row.index, expected);
    EXPECT_EQ(row.plain, entry(expected, 100 * 1024));
    ++expected;
  });
  EXPECT_EQ(expected, kEntries + 1);
}

TEST_F(LogDbTest, MapGrowsWhileReadersRun) {
  // Growing the map needs every transaction of the process closed; readers on other threads
  // must neither block growth for good nor see a broken map.
  LmdbOptions small;
  small.initial_map_size = 1 << 20;
  const LogDb db = LogDb::open(dir(), dek_, small);
  // 120 rows of 32 KiB come to 3.75 MiB, which forces the map to grow while the readers are busy.
  constexpr std::size_t pad = 32 * 1024;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto rows = db.read_range_blocking(IndexBound::unbounded(), IndexBound::included(2));
        // Early reads may find no rows yet. The first batch commits rows 1 to 10 together, so
        // position `i` holds entry `i + 1` whenever a row is there.
        for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].plain, entry(i + 1, pad));
        const RawLogState state = db.log_state_blocking();
        if (state.last) {
          ASSERT_EQ(state.last->plain, entry(state.last->index, pad));
        }
        ++reads;
      }
    });
  }
  for (std::uint64_t i = 1; i <= 120; i += 10) {
    db.append_blocking(sealed(db, i, i + 9, pad), [] {});
  }
  // The readers loop until this is set, so it has to come before the joins; the checks below then
  // run with no other thread active.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(db.env().map_size(), std::size_t{1} << 20);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded()).size(), 120u);
}

TEST_F(LogDbTest, ReadsRunBesideAWriter) {
  const LogDb db = LogDb::open(dir(), dek_);
  append(db, 1, 1);
  std::thread writer([&] {
    // Each of the 39 appends is a transaction of its own, so the reads can fall between commits of
    // single rows.
    for (std::uint64_t i = 2; i <= 40; ++i) db.append_blocking(sealed(db, i, i), [] {});
  });
  std::size_t last_seen = 0;
  for (int round = 0; round < 40; ++round) {
    const auto rows = db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded());
    // A read sees a committed prefix: 1..n without gaps, never shrinking.
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].index, i + 1);
    ASSERT_GE(rows.size(), last_seen);
    last_seen = rows.size();
  }
  writer.join();
  EXPECT_EQ(db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded()).size(), 40u);
}

// A child process appends entries one transaction at a time and reports each flush on a pipe; it
// is killed with SIGKILL at a seeded random point. Every entry whose flush was reported must be
// there, intact, when the database is reopened.
TEST_F(LogDbTest, FlushedEntriesSurviveSigkill) {
  // The fixed seed gives the same kill points and row sizes on each run, though where exactly the
  // signal hits the child still varies.
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 6; ++round) {
    const fs::path round_dir = dir() / fmt::format("round-{}", round);
    fs::create_directory(round_dir);
    // The parent kills after 1 to 60 reported flushes; the padding is 0, 16, 32 or 48 KiB, so
    // commits of different sizes are interrupted.
    const std::uint64_t kill_after = 1 + rng() % 60;
    const std::size_t pad = (rng() % 4) * 16 * 1024;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child opens the database itself after the fork, because an LMDB environment must not be
    // carried across one.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      try {
        const LogDb db = LogDb::open(round_dir, dek_);
        // The upper limit lies far beyond any kill point, so that the child is still writing when
        // the signal comes.
        for (std::uint64_t i = 1; i <= 100000; ++i) {
          std::vector<std::pair<std::uint64_t, Bytes>> rows;
          rows.emplace_back(i, db.seal(entry(i, pad)));
          db.append_blocking(rows, [&] {
            // The index is sent from inside the flush callback, so the parent learns of an entry
            // only once it counts as durable. Eight bytes are below the size up to which pipe
            // writes are atomic, so the reports do not arrive in pieces.
            if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(3);
          });
        }
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::uint64_t signalled = 0;
    std::uint64_t got = 0;
    bool killed = false;
    // The loop goes on after the kill to collect reports still in the pipe, since those entries
    // were promised too. It ends at end of file, which needs the parent's own copy of the write
    // end to be closed first.
    while (::read(fds[0], &got, sizeof got) == sizeof got) {
      ASSERT_EQ(got, signalled + 1);
      signalled = got;
      if (!killed && signalled >= kill_after) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    ::close(fds[0]);
    int status = 0;
    // Waiting here ensures that the child is gone before the database is opened again. An exit by
    // itself, such as code 2 after an exception, fails the next check.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << status;
    ASSERT_GE(signalled, kill_after);

    const LogDb db = LogDb::open(round_dir, dek_);
    std::uint64_t expected = 1;
    db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded(), [&](LogRow row) {
      ASSERT_EQ(row.index, expected);
      ASSERT_EQ(row.plain, entry(expected, pad));
      ++expected;
    });
    // Entries past the last reported flush may or may not be there; none reported is missing.
    EXPECT_GE(expected - 1, signalled) << "round " << round;
    // The killed writer's lock is recovered: the next write goes through.
    int flushed = 0;
    // After the read `expected` is the first free index, so this appends directly behind the last
    // surviving row.
    db.append_blocking({{expected, db.seal(entry(expected))}}, [&] { ++flushed; });
    EXPECT_EQ(flushed, 1);
  }
}

// 20,000 entries of 100 KiB (about 2 GB on disk) from a 1 MiB map. Run by `make soak`.
TEST(LogDbSoak, TwentyThousandLargeEntriesWithoutMapFull) {
  if (std::getenv("VORN_SOAK") == nullptr) GTEST_SKIP() << "set VORN_SOAK=1 to run";
  testutil::TempDir tmp;
  const Dek dek = Dek::generate();
  LmdbOptions small;
  small.initial_map_size = 1 << 20;
  const LogDb db = LogDb::open(tmp.path(), dek, small);
  constexpr std::uint64_t kEntries = 20000;
  constexpr std::uint64_t kBatch = 100;
  for (std::uint64_t i = 1; i <= kEntries; i += kBatch) {
    std::vector<std::pair<std::uint64_t, Bytes>> rows;
    // One batch is 100 times 100 KiB, about 9.8 MiB, so even the first append is larger than the
    // initial map.
    for (std::uint64_t j = i; j < i + kBatch; ++j) rows.emplace_back(j, db.seal(entry(j, 102400)));
    bool flushed = false;
    db.append_blocking(rows, [&] { flushed = true; });
    ASSERT_TRUE(flushed);
  }
  std::uint64_t expected = 1;
  db.read_range_blocking(IndexBound::unbounded(), IndexBound::unbounded(), [&](LogRow row) {
    ASSERT_EQ(row.index, expected);
    // Only the order and the length of each row are compared here, not its bytes.
    ASSERT_EQ(row.plain.size(), entry(expected, 102400).size());
    ++expected;
  });
  EXPECT_EQ(expected, kEntries + 1);
}

}  // namespace
}  // namespace vorn::cluster
