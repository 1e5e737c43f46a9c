/*
 * Exercises the task database on a real temporary directory, both through its public methods and
 * by planting files behind its back. Its coroutines run on a small runtime while the test thread
 * blocks for the result, so a DbError thrown inside one surfaces in the test body. Files reach the
 * records' folder by the database's own writes, by a hand-made staging file renamed into place, or
 * as bytes written straight to a record's path to stand for damage. The checks then compare what
 * the database answers with what lies in the records' folder and the set-aside folder.
 */
#include "vorn-agent/worker/task_db.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

using vorn::testing::TempDir;

template <class T>
T run(Runtime& rt, asio::awaitable<T> work) {
  // The future's get() blocks the calling thread and rethrows what the coroutine threw, which is
  // what the tests catching DbError rely on. Call it from the test thread: the runtime has a
  // single worker, which would wait for itself.
  return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}

TaskRecord record(std::string id, core::TaskState state = core::TaskState::Running,
                  std::string message = "") {
  TaskRecord r;
  r.task.id = core::Id::checked(std::move(id));
  // The task's own status is Assigned while the recorded one defaults to Running, so a test can
  // tell which of the two an operation used.
  r.task.status.state = core::TaskState::Assigned;
  r.status.state = state;
  r.status.message = std::move(message);
  return r;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Opens the target itself and truncates it, with no staging file and no rename: that is how
  // tests plant damaged records. An empty vector leaves an empty file.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Writes the record the way the agent does: a staging file renamed over the record.
bool replace(const TaskDb& db, const TaskRecord& r, std::uint64_t counter) {
  // The staging file sits in the record's own directory, so the rename stays within one file
  // system and swaps the record in one step. Our pid in the name marks it as this process's, which
  // keeps a concurrent list() from deleting it.
  const fs::path staging =
      db.dir() / fmt::format(".tmp-{}-{}-{}", r.task.id.str(), ::getpid(), counter);
  write_bytes(staging, cbor::encode(r));
  // The outcome is returned rather than asserted, so that the writer thread further down can count
  // failures and go on.
  return ::rename(staging.c_str(), db.path_for(r.task.id).c_str()) == 0;
}

// The first letter decides the order, so sorting by id gives kA, kB, kC.
const std::string kA = std::string(24, 'a') + "1";
const std::string kB = std::string(24, 'b') + "1";
const std::string kC = std::string(24, 'c') + "1";

class TaskDbTest : public ::testing::Test {
 protected:
  // Declared first, so destroyed last: the directory is there before the database opens under it
  // and outlives both the database and the runtime.
  TempDir tmp;
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 2}};
  TaskDb db = TaskDb::open(tmp.path() / "state");
};

TEST_F(TaskDbTest, OpenCreatesTheDirectoryUnderWorkerTasks) {
  EXPECT_EQ(db.dir(), tmp.path() / "state" / "worker" / "tasks");
  EXPECT_TRUE(fs::is_directory(db.dir()));
  EXPECT_EQ(db.path_for(core::Id::checked(kA)), db.dir() / kA);
  EXPECT_TRUE(run(rt, db.list()).empty());
}

TEST_F(TaskDbTest, ListsByIdAndClearsOnlyOtherProcessesStagingFiles) {
  // Written out of id order, so that a sorted answer cannot come from the order of creation.
  for (const auto& id : {kB, kA, kC}) ASSERT_TRUE(replace(db, record(id), 0));
  const fs::path foreign = db.dir() / (".tmp-" + kA + "-999999-0");
  // A staging name with no pid to read counts as not ours and is cleared too.
  const fs::path odd = db.dir() / ".tmp-junk";
  const fs::path own = db.dir() / fmt::format(".tmp-{}-{}-7", kA, ::getpid());
  // These hold a well-formed record, so a listing that read staging files as records would return
  // more than the three expected.
  for (const auto& path : {foreign, odd, own}) write_bytes(path, cbor::encode(record(kA)));
  const auto records = run(rt, db.list());
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].task.id.str(), kA);
  EXPECT_EQ(records[1].task.id.str(), kB);
  EXPECT_EQ(records[2].task.id.str(), kC);
  EXPECT_FALSE(fs::exists(foreign));  // a crashed process's: never renamed now
  EXPECT_FALSE(fs::exists(odd));
  // A write of ours may be about to rename it: the listing must not take it away.
  EXPECT_TRUE(fs::exists(own));
}

TEST_F(TaskDbTest, PutWritesAMapOfTaskThenStatusThroughDistinctStagingNames) {
  EXPECT_NE(next_staging_name(core::Id::checked(kA)), next_staging_name(core::Id::checked(kA)));
  EXPECT_TRUE(next_staging_name(core::Id::checked(kA))
                  .starts_with(fmt::format(".tmp-{}-{}-", kA, ::getpid())));
  run(rt, db.put(record(kA, core::TaskState::Preparing, "first")));
  run(rt, db.put(record(kA, core::TaskState::Ready, "second")));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(db.dir())) files.push_back(entry.path());
  // One file after two puts: the second replaced the first and neither left its staging file
  // behind.
  ASSERT_EQ(files.size(), 1U);
  const auto got = run(rt, db.get(core::Id::checked(kA)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status.message, "second");
  // The record's first bytes: a map of two entries whose first key is "task".
  std::ifstream in(files[0], std::ios::binary);
  // In CBOR 0xA0 plus the count opens a small map, so two entries give 0xA2. 0x60 plus the length
  // opens a short text, so the four letters of "task" follow 0x64, which is the letter d: hence
  // "dtask".
  char head[6] = {};
  in.read(head, sizeof head);
  // Plain char may be signed, and 0xA2 would then compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(head[0]), 0xA2);
  EXPECT_EQ(std::string(head + 1, 5), "dtask");
}

// An independent CBOR reader sees the record as written: a map of "task" then "status", the
// status's eight keys in their order.
TEST_F(TaskDbTest, AnIndependentReaderDecodesAWrittenRecord) {
  run(rt, db.put(record(kA, core::TaskState::Running, "up")));
  const std::string script =
      "import cbor2,sys\n"
      "r=cbor2.load(open(sys.argv[1],'rb'))\n"
      "print(','.join(r.keys()))\n"
      "print(','.join(r['status'].keys()))\n"
      "print(r['status']['message'])\n";
  // Needs the cbor2 module for this interpreter: without it the import fails, the exit code is not
  // 0 and the assertion prints the script's error output.
  const auto out = SystemRunner().run_sync(
      CommandSpec("/usr/bin/python3", {"-c", script, db.path_for(core::Id::checked(kA)).string()}));
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "task,status\n"
            "timestamp,state,message,err,container,port_status,applied_by,applied_at\n"
            "up\n");
}

TEST_F(TaskDbTest, PutStatusNeedsARecordAndKeepStatusKeepsIt) {
  core::TaskStatus status;
  status.state = core::TaskState::Running;
  // With no record there is nothing to update, and the next check makes sure that no file was
  // created for a status alone.
  EXPECT_FALSE(run(rt, db.put_status(core::Id::checked(kA), status)));
  EXPECT_FALSE(fs::exists(db.path_for(core::Id::checked(kA))));
  run(rt, db.put(record(kA, core::TaskState::Starting)));
  EXPECT_TRUE(run(rt, db.put_status(core::Id::checked(kA), status)));
  TaskRecord resent = record(kA, core::TaskState::Assigned);
  resent.task.status.state = core::TaskState::Assigned;
  const auto kept = run(rt, db.put_keeping_status(resent.task));
  // Running comes from the put_status above; the task handed in carried Assigned, which must not
  // win over the recorded status.
  EXPECT_EQ(kept.state, core::TaskState::Running);
  EXPECT_EQ(run(rt, db.get(core::Id::checked(kA)))->status.state, core::TaskState::Running);
  // kB has no record, so the answer is the task's own Assigned. The Running in record(kB).status
  // is never passed in.
  EXPECT_EQ(run(rt, db.put_keeping_status(record(kB).task)).state, core::TaskState::Assigned);
  run(rt, db.remove(core::Id::checked(kA)));
  run(rt, db.remove(core::Id::checked(kA)));  // already gone is fine
  EXPECT_FALSE(fs::exists(db.path_for(core::Id::checked(kA))));
}

TEST_F(TaskDbTest, AFailedRenameNamesTheRecordPath) {
  const fs::path target = db.path_for(core::Id::checked(kA));
  // A non-empty directory at the record's path lets the staging write succeed and makes the rename
  // the step that fails. The error must name the record, not the staging file.
  fs::create_directories(target / "occupied");
  try {
    run(rt, db.put(record(kA)));
    FAIL() << "the rename over a non-empty directory must fail";
  } catch (const DbError& e) {
    EXPECT_EQ(e.message(), "task db: renaming the staging record into place failed at " +
                               target.string() + ": " +
                               std::make_error_code(std::errc::is_a_directory).message());
  }
}

// Assignments re-writing the task and managers writing statuses race on one record: the record
// never goes back to an older status than one already written.
TEST_F(TaskDbTest, ConcurrentStatusAndAssignmentWritesNeverRegress) {
  const core::Id id = core::Id::checked(kA);
  run(rt, db.put(record(kA, core::TaskState::New)));
  std::vector<std::future<bool>> statuses;
  std::vector<std::future<core::TaskStatus>> assignments;
  for (int i = 1; i <= 200; ++i) {
    core::TaskStatus status;
    status.state = core::TaskState::Running;
    status.message = std::to_string(i);
    // All 400 writes are started before one is waited for, so reads and writes of the two kinds
    // can interleave on the same record.
    statuses.push_back(asio::co_spawn(rt.executor(), db.put_status(id, status), asio::use_future));
    assignments.push_back(
        asio::co_spawn(rt.executor(), db.put_keeping_status(record(kA).task), asio::use_future));
  }
  // True for each of them, since the record exists from the start and nothing removes it.
  for (auto& f : statuses) EXPECT_TRUE(f.get());
  for (auto& f : assignments) f.get();
  const auto last = run(rt, db.get(id));
  // Holds whatever order the writes ran in: an assignment that read New and wrote it back after a
  // status write could leave New here.
  EXPECT_EQ(last->status.state, core::TaskState::Running);
}

// The files of the set-aside folder.
std::vector<fs::path> set_aside(const TaskDb& db) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(db.set_aside_dir()))
    files.push_back(entry.path());
  return files;
}

// A corrupt record is moved out of the records' folder once, with one ERROR naming both places,
// its bytes kept for inspection; the next listing meets it no more.
TEST_F(TaskDbTest, ACorruptRecordIsSetAsideOnceWithOneErrorAndItsBytesKept) {
  ASSERT_TRUE(replace(db, record(kA), 0));
  // The first byte is a complete CBOR item, the integer 1, but not a map, so decoding refuses it.
  const std::vector<std::uint8_t> garbage = {0x01, 0x02, 0x03};
  write_bytes(db.dir() / kB, garbage);
  logging::ScopedCapture capture;
  const auto records = run(rt, db.list());
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].task.id.str(), kA);
  EXPECT_FALSE(fs::exists(db.dir() / kB));
  const auto aside = set_aside(db);
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_TRUE(aside[0].filename().string().starts_with(kB + "."));
  EXPECT_EQ(fs::file_size(aside[0]), garbage.size());
  const auto lines = capture.matching({.level = logging::Level::error,
                                       .target = std::string(kTaskDbTarget),
                                       .message = std::string(kSetAsideMessage)});
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].field_text("path"), (db.dir() / kB).string());
  EXPECT_EQ(lines[0].field_text("set_aside_as"), aside[0].string());
  EXPECT_EQ(run(rt, db.list()).size(), 1U);
  // Still one after the second listing: the capture spans both, and the file was gone from the
  // folder by then.
  EXPECT_EQ(capture.count({.level = logging::Level::error}), 1U);
}

// Every way in meets the corrupt record as absent and sets it aside: the assignment's write then
// starts from the task's own status, and the status write finds no record.
TEST_F(TaskDbTest, AnAssignmentOverACorruptRecordSetsItAsideAndWritesTheTaskAfresh) {
  const core::Id a = core::Id::checked(kA);
  // A header announcing seven map entries, with the content ending before the first is complete.
  write_bytes(db.path_for(a), {0xa7, 0xa7});
  TaskRecord assigned = record(kA);
  assigned.task.status.state = core::TaskState::Assigned;
  EXPECT_EQ(run(rt, db.put_keeping_status(assigned.task)).state, core::TaskState::Assigned);
  EXPECT_EQ(run(rt, db.get(a))->status.state, core::TaskState::Assigned);
  EXPECT_EQ(set_aside(db).size(), 1U);

  write_bytes(db.path_for(a), {0xa7});
  EXPECT_FALSE(run(rt, db.put_status(a, record(kA).status)));
  EXPECT_FALSE(fs::exists(db.path_for(a)));
  // The same task's second corrupt record did not overwrite the first in the set-aside folder, so
  // the names there must differ for one id.
  EXPECT_EQ(set_aside(db).size(), 2U);
}

TEST_F(TaskDbTest, DecodeAcceptsEitherKeyOrderAndRefusesMissingOrRepeatedKeys) {
  const TaskRecord r = record(kA, core::TaskState::Complete);
  const auto task = cbor::encode(r.task);
  const auto status = cbor::encode(r.status);
  // Builds a map of the given entries by hand.
  auto map = [](std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries) {
    // The writer appends to this same vector, so the already encoded values can be inserted
    // between the keys it writes. The map header must match the number of entries that follow.
    std::vector<std::uint8_t> out;
    cbor::Writer w(out);
    w.write_map(entries.size());
    for (auto& [key, value] : entries) {
      w.write_text(key);
      out.insert(out.end(), value.begin(), value.end());
    }
    return out;
  };
  const auto extra = cbor::encode(std::string("ignored"));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // Order is free and an unknown key is skipped, but a missing key or a repeated one is an error:
  // a second "task" does not quietly replace the first.
  const Case cases[] = {
      {"status first", map({{"status", status}, {"task", task}}), true},
      {"third key", map({{"task", task}, {"note", extra}, {"status", status}}), true},
      {"no status", map({{"task", task}}), false},
      {"task twice", map({{"task", task}, {"task", task}, {"status", status}}), false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(decode(db.path_for(r.task.id), c.bytes), r) << c.name;
    } else {
      try {
        decode(db.path_for(r.task.id), c.bytes);
        // Does not leave the test, so the remaining cases still run.
        ADD_FAILURE() << c.name;
      } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), DbError::Kind::Decode) << c.name;
        EXPECT_TRUE(e.message().starts_with("task db: record " + db.path_for(r.task.id).string() +
                                            " is corrupt and was ignored: "))
            << e.message();
      }
    }
  }
}

TEST_F(TaskDbTest, GetAnswersNoneForAMissingOrCorruptRecordAndOnlyGetSetsItAside) {
  ASSERT_TRUE(replace(db, record(kA, core::TaskState::Failed, "exit 3"), 0));
  write_bytes(db.dir() / kB, {0xff});
  EXPECT_EQ(run(rt, db.get(core::Id::checked(kA))), record(kA, core::TaskState::Failed, "exit 3"));
  EXPECT_FALSE(run(rt, db.get(core::Id::checked(kC))).has_value());
  // Must come before the get() of kB: get_blocking leaves the corrupt file where it is, while
  // get() moves it away, after which this check would prove nothing.
  EXPECT_FALSE(db.get_blocking(core::Id::checked(kB)).has_value());
  EXPECT_TRUE(fs::exists(db.dir() / kB));
  EXPECT_FALSE(run(rt, db.get(core::Id::checked(kB))).has_value());
  EXPECT_FALSE(fs::exists(db.dir() / kB));
  EXPECT_EQ(set_aside(db).size(), 1U);
  EXPECT_FALSE(db.get_blocking(core::Id::checked(kC)).has_value());
  EXPECT_TRUE(db.get_blocking(core::Id::checked(kA)).has_value());
}

// A record's name that a power loss left without its bytes (the rename reached the disk, the
// data did not) holds no task: neither listed nor got, no error, and the next put replaces it.
TEST_F(TaskDbTest, ARecordFileLeftEmptyReadsAsAbsent) {
  ASSERT_TRUE(replace(db, record(kA), 0));
  write_bytes(db.dir() / kB, {});
  logging::ScopedCapture capture;
  const auto records = run(rt, db.list());
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].task.id.str(), kA);
  EXPECT_EQ(capture.count({.level = logging::Level::error}), 0U);
  EXPECT_FALSE(run(rt, db.get(core::Id::checked(kB))).has_value());
  EXPECT_FALSE(db.get_blocking(core::Id::checked(kB)).has_value());
  // An empty file counts as no record for a status write too; it takes a whole put to fill it.
  EXPECT_FALSE(run(rt, db.put_status(core::Id::checked(kB), record(kB).status)));
  run(rt, db.put(record(kB, core::TaskState::Complete)));
  EXPECT_EQ(run(rt, db.get(core::Id::checked(kB))), record(kB, core::TaskState::Complete));
}

TEST_F(TaskDbTest, ASubdirectoryMakesTheListingFail) {
  // A directory under a task's name is not skipped or set aside as corrupt: reading it fails, and
  // that ends the whole listing with an Io error.
  fs::create_directories(db.dir() / kA);
  try {
    run(rt, db.list());
    ADD_FAILURE() << "expected a DbError";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::Io);
    EXPECT_TRUE(e.message().starts_with("task db: reading a task record failed at "))
        << e.message();
  }
}

// The agent writes a staging file and renames it into place; listings running at the same time
// must neither break those renames nor miss a record.
TEST_F(TaskDbTest, AWriterRenamingAThousandStagingFilesDuringListsLosesNone) {
  const std::vector<std::string> ids = {kA, kB, kC};
  for (const auto& id : ids) ASSERT_TRUE(replace(db, record(id), 0));
  std::atomic<bool> done{false};
  std::atomic<int> failed_renames{0};
  // Renames directly, outside the database's per-task serialising, so the listings depend on the
  // rename being atomic and on sparing this process's staging files. The counter starts at 1
  // because 0 was used for the first records.
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= 1000; ++i) {
      const auto& id = ids[i % ids.size()];
      if (!replace(db, record(id, core::TaskState::Running, std::to_string(i)), i)) {
        failed_renames.fetch_add(1);
      }
    }
    done = true;
  });
  int lists = 0;
  int short_lists = 0;
  // The second condition guarantees one listing even if the writer finishes before the loop
  // starts.
  while (!done || lists == 0) {
    const auto records = run(rt, db.list());
    // The three records exist throughout, so another count means that a listing missed one in the
    // middle of a replacement.
    if (records.size() != ids.size()) ++short_lists;
    ++lists;
  }
  writer.join();
  EXPECT_EQ(failed_renames.load(), 0);
  EXPECT_EQ(short_lists, 0) << "of " << lists << " listings";
  // The last write of each record is the one on disk.
  const auto records = run(rt, db.list());
  ASSERT_EQ(records.size(), 3U);
  for (const auto& r : records) {
    const auto idx = std::find(ids.begin(), ids.end(), r.task.id.str()) - ids.begin();
    // Walks back to the last counter that wrote this id, where i % 3 picks the index: 1000 % 3 is
    // 1, so kB ends with "1000", kA with "999" and kC with "998".
    std::uint64_t last = 1000;
    while (last % ids.size() != static_cast<std::uint64_t>(idx)) --last;
    EXPECT_EQ(r.status.message, std::to_string(last));
  }
}

}  // namespace
}  // namespace vorn::agent
