/*
 * Drives the file reads and writes of vorn against a real temporary folder and checks what is left
 * on disk. A fixture owns the folder and has helpers that read a file back and list the folder
 * through the standard library, so a result is not judged by the code under test. The first group
 * of tests covers write_file_atomic, the second write_file, read_file and FileReader. Hooks passed
 * as after_step let a test look at the staging file, throw, or stop the process between the write
 * and the rename.
 */
#include "vorn-base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorn-base/testing/killed_child.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own. tmp_ must stay declared before dir_: members are
// initialised in that order and dir_ takes its path from tmp_.
class AtomicFileTest : public ::testing::Test {
 protected:
  // A file that cannot be opened comes back as an empty string, not as a failure, so callers
  // compare with contents that are not empty.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Sorted, since directory_iterator promises no order. Comparing the whole list with one expected
  // name also shows that no staging file was left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  vorn::testing::TempDir tmp_{"vorn-atomic"};
  const fs::path dir_ = tmp_.path();
};

TEST(AtomicTempPath, ReplacesTheExtension) {
  EXPECT_EQ(atomic_temp_path("/s/certs/node.key"), "/s/certs/node.tmp");
  EXPECT_EQ(atomic_temp_path("/s/raft/dek"), "/s/raft/dek.tmp");
  EXPECT_EQ(atomic_temp_path("managers.json"), "managers.tmp");
}

// The second write has to replace both the bytes and the 0600 of the first; a write that kept the
// old file's mode would fail here.
TEST_F(AtomicFileTest, WritesContentsAndModeAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "node.key";
  write_file_atomic(target, "first", {.mode = 0600, .after_step = nullptr});
  write_file_atomic(target, "second contents", {.mode = 0640, .after_step = nullptr});
  EXPECT_EQ(read(target), "second contents");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_EQ(entries(), std::vector<std::string>{"node.key"});
}

// The hook runs inside write_file_atomic, so its checks see the folder between the two steps. The
// vector kept outside shows that both steps were reported, once and in order.
TEST_F(AtomicFileTest, ReportsTheStepsInOrder) {
  std::vector<WriteStep> steps;
  const fs::path target = dir_ / "managers.json";
  write_file_atomic(target, "[]", {.mode = 0644, .after_step = [&](WriteStep s) {
                                     if (s == WriteStep::written) {
                                       // The new contents are complete in the temporary file
                                       // and the target does not exist yet.
                                       EXPECT_EQ(read(dir_ / "managers.tmp"), "[]");
                                       EXPECT_FALSE(fs::exists(target));
                                     }
                                     steps.push_back(s);
                                   }});
  EXPECT_EQ(steps, (std::vector{WriteStep::written, WriteStep::renamed}));
}

TEST_F(AtomicFileTest, KillBetweenWriteAndRenameKeepsTheOldContents) {
  const fs::path target = dir_ / "state.json";
  write_file_atomic(target, "old");

  // The writer runs in a child that is killed once it has written a byte to `ready`. The hook
  // sends that byte at the written step and then sleeps, so the kill lands after the staging file
  // is complete and before the rename.
  ASSERT_TRUE(vorn::testing::killed_once_ready([&](int ready) {
    try {
      write_file_atomic(target, "new contents that never land",
                        {.mode = 0644, .after_step = [&](WriteStep s) {
                           if (s != WriteStep::written) return;
                           const char c = 'x';
                           (void)!::write(ready, &c, 1);
                           for (;;) ::pause();  // wait for the parent's SIGKILL
                         }});
    } catch (...) {
    }
    // Returning means the hook did not stop the write.
  }));

  EXPECT_EQ(read(target), "old");
  // The killed writer's temporary file is harmless: the next write replaces it and cleans up.
  write_file_atomic(target, "newer");
  EXPECT_EQ(read(target), "newer");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

// An exception from the hook stands in for a step that fails between write and rename. It has to
// reach the caller, and the staging file has to be removed on the way out.
TEST_F(AtomicFileTest, FailureBeforeRenameKeepsTheOldFileAndRemovesTheTemporary) {
  const fs::path target = dir_ / "node.crt";
  write_file_atomic(target, "old");
  EXPECT_THROW(write_file_atomic(target, "new",
                                 {.mode = 0644,
                                  .after_step =
                                      [](WriteStep s) {
                                        if (s == WriteStep::written) throw Error("disk gone");
                                      }}),
               Error);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"node.crt"});
}

TEST_F(AtomicFileTest, UnusableTemporaryPathFailsWithAClearError) {
  const fs::path target = dir_ / "node.key";
  write_file_atomic(target, "old");
  fs::create_directory(dir_ / "node.tmp");  // something that is not ours stands in the way
  try {
    write_file_atomic(target, "new");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // Both names are looked for: the target tells which write failed, the staging path what stands
    // in its way.
    EXPECT_NE(e.message().find("node.key"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("node.tmp"), std::string::npos) << e.message();
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(fs::is_directory(dir_ / "node.tmp"));  // left alone
}

TEST_F(AtomicFileTest, UnwritableDirectoryKeepsTheOldFile) {
  const fs::path target = dir_ / "config.json";
  write_file_atomic(target, "old", {.mode = 0644, .after_step = nullptr});
  // Read and search stay allowed while write is taken away, so the old file can still be read but
  // no staging file can be made beside it.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // Root ignores directory permissions, so the attempt runs in a child that drops to an
  // unprivileged user first.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the destructors and exit handlers it inherited
  // from the test process; its status carries the outcome back.
  if (child == 0) {
    // The group is dropped first: after setuid the process no longer has the right to change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    try {
      write_file_atomic(target, "new");
    } catch (const Error&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: could not drop privileges";
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, MissingDirectoryFails) {
  EXPECT_THROW(write_file_atomic(dir_ / "absent" / "file.json", "x"), Error);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

namespace fs = std::filesystem;

class FileTest : public AtomicFileTest {};

// The bound is inclusive: 100000 bytes pass with a bound of 100000 and are refused at 99999. The
// single 'y' at 77777 would show up pieces put in the wrong place.
TEST_F(FileTest, ReadsAWholeFileUpToItsBound) {
  const fs::path path = dir_ / "record";
  std::string big(100000, 'x');
  big[77777] = 'y';
  ASSERT_TRUE(write_file(path, big, Durability::none));
  EXPECT_EQ(read_file(path, big.size()), big);
  EXPECT_EQ(read_file_bytes(path, SIZE_MAX)->size(), big.size());
  EXPECT_EQ(read_file(path, big.size() - 1).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(dir_ / "absent", 10).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir_, 10).error(), std::errc::is_a_directory);
  ASSERT_TRUE(write_file(path, "", Durability::none));
  EXPECT_EQ(read_file(path, 0), "");
}

TEST_F(FileTest, ReadsAFileWhoseSizeTheFileSystemDoesNotSay) {
  // procfs answers a size of 0 for a file with text in it.
  const auto status = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // With no size to go by, the bound has to be enforced on the bytes as they arrive.
  EXPECT_EQ(read_file("/proc/self/status", 8).error(), std::errc::file_too_large);
}

TEST_F(FileTest, AReaderHandsTheFileOutInPieces) {
  const fs::path path = dir_ / "blob";
  ASSERT_TRUE(write_file(path, "abcdefg", Durability::file));
  auto reader = FileReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), 7U);
  std::string seen;
  char piece[3];
  // Seven bytes through a buffer of three take at least three reads. A read may give fewer bytes
  // than asked for, so the loop ends on 0, not on a short piece.
  for (;;) {
    auto n = reader->read(std::span(piece));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    seen.append(piece, *n);
  }
  EXPECT_EQ(seen, "abcdefg");
  EXPECT_EQ(FileReader::open(dir_ / "absent").error(), std::errc::no_such_file_or_directory);
}

// A file opened by its name in a folder's descriptor: read whole; a final link is refused, not
// followed (though its target could be read), and so is a missing name.
TEST_F(FileTest, AReaderOpensANameInAFolderAndRefusesALinkThere) {
  fs::create_directories(dir_ / "tree");
  ASSERT_TRUE(write_file(dir_ / "tree" / "blob", "abcdefg", Durability::none));
  ASSERT_TRUE(write_file(dir_ / "outside", "secret", Durability::none));
  fs::create_symlink(dir_ / "outside", dir_ / "tree" / "link");
  const UniqueFd tree(::open((dir_ / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(tree);
  auto reader = FileReader::open_at(tree.get(), "blob");
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->size(), 7U);
  EXPECT_EQ(reader->read_rest(7), "abcdefg");
  EXPECT_EQ(FileReader::open_at(tree.get(), "link").error(),
            std::error_code(ELOOP, std::generic_category()));
  EXPECT_EQ(FileReader::open_at(tree.get(), "absent").error(),
            std::errc::no_such_file_or_directory);
}

TEST_F(FileTest, AnAdoptedDescriptorIsReadFromWhereItStands) {
  const fs::path path = dir_ / "blob";
  ASSERT_TRUE(write_file(path, "abcdefg", Durability::none));
  struct Case {
    off_t offset;
    std::size_t bound;
    std::size_t size;
    std::optional<std::string> rest;  // none: refused as too large
  };
  // With seven bytes in the file, offset 3 leaves four: a bound of 4 gives "defg", a bound of 3 is
  // refused. Offsets 7 and 9, at and past the end, both leave nothing, and the size must be 0
  // rather than wrap below zero.
  for (const Case& c : {Case{0, 7, 7, "abcdefg"}, Case{3, 4, 4, "defg"}, Case{3, 3, 4, {}},
                        Case{7, 0, 0, ""}, Case{9, 0, 0, ""}}) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), c.offset, SEEK_SET), c.offset);
    auto reader = FileReader::adopt(std::move(fd));
    EXPECT_EQ(reader.size(), c.size) << c.offset;
    const auto rest = reader.read_rest(c.bound);
    if (c.rest) {
      EXPECT_EQ(rest, *c.rest) << c.offset;
    } else {
      EXPECT_EQ(rest.error(), std::errc::file_too_large) << c.offset;
    }
  }
  // A pipe says no size: its bytes are counted as they come.
  for (const std::size_t bound : {std::size_t{4}, std::size_t{3}}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    {
      // Closes the write end when the block ends. Were it still open, the reader would wait for
      // more bytes instead of seeing the end.
      UniqueFd write_end(ends[1]);
      ASSERT_FALSE(write_all(write_end.get(), "wxyz"));
    }
    auto reader = FileReader::adopt(std::move(read_end));
    EXPECT_EQ(reader.size(), 0U);
    const auto rest = reader.read_rest(bound);
    if (bound == 4) {
      EXPECT_EQ(rest, "wxyz");
    } else {
      EXPECT_EQ(rest.error(), std::errc::file_too_large);
    }
  }
}

TEST_F(FileTest, WritesInPlaceOrThroughAStagingFileAtEveryDurability) {
  // In place, the hook sees the written step alone; with a staging file it sees the rename too.
  // The durability must change neither the steps nor the bytes.
  for (const Durability durability :
       {Durability::none, Durability::file, Durability::file_and_folder}) {
    const fs::path target = dir_ / "task";
    std::vector<WriteStep> steps;
    auto record = [&](WriteStep step) { steps.push_back(step); };
    ASSERT_TRUE(write_file(target, "in place", durability, {.after_step = record}));
    EXPECT_EQ(read(target), "in place");
    EXPECT_EQ(steps, std::vector{WriteStep::written});
    steps.clear();
    ASSERT_TRUE(write_file(target, "staged", durability,
                           {.staging = dir_ / ".tmp-task-1", .after_step = record}));
    EXPECT_EQ(read(target), "staged");
    EXPECT_EQ(steps, (std::vector{WriteStep::written, WriteStep::renamed}));
    EXPECT_EQ(entries(), std::vector<std::string>{"task"});
    fs::remove(target);
  }
}

TEST_F(FileTest, AModeIsExactAndNoModeIsWhatOpenGivesANewFile) {
  // With a mask of 027 a new file gets 0666 less 027, that is 0640. An explicit 0644 passed
  // through the same mask would also come out as 0640, so finding 0644 shows that the mask did not
  // narrow it.
  const mode_t old_mask = ::umask(027);
  const fs::path plain = dir_ / "plain";
  const fs::path key = dir_ / "key";
  ASSERT_TRUE(write_file(plain, "x", Durability::file));
  ASSERT_TRUE(write_file(key, "x", Durability::file, {.mode = 0644, .staging = dir_ / "key.tmp"}));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
}

TEST_F(FileTest, ALeftoverStagingFileIsNarrowedBeforeTheSecretGoesIn) {
  const fs::path staging = dir_ / "dek.tmp";
  ASSERT_TRUE(write_file(staging, "old", Durability::none));
  // Opens the leftover to everybody (0777), so the 0600 seen later has to come from the write
  // itself.
  fs::permissions(staging, fs::perms::all);
  mode_t seen = 0;
  ASSERT_TRUE(write_file(dir_ / "dek", "secret", Durability::file_and_folder,
                         {.mode = 0600, .staging = staging, .after_step = [&](WriteStep step) {
                            struct stat st {};
                            // The mode is taken while the bytes are still in the staging file.
                            // `seen` stays 0 if the hook does not run, which fails the check.
                            if (step == WriteStep::written && ::stat(staging.c_str(), &st) == 0) {
                              seen = st.st_mode & 07777;
                            }
                          }}));
  EXPECT_EQ(seen, 0600U);
}

TEST_F(FileTest, AFailedStepNamesItselfAndItsFileAndLeavesTheTargetAsItWas) {
  const fs::path target = dir_ / "record";
  ASSERT_TRUE(write_file(target, "old", Durability::file));
  // The rename fails: a folder with something in it stands at the target.
  const fs::path folder = dir_ / "folder";
  // A file cannot be renamed over a folder, so the bytes reach the staging file and the last step
  // fails. The error then names the target, not the staging file.
  fs::create_directories(folder / "inside");
  const auto renamed =
      write_file(folder, "new", Durability::file, {.staging = dir_ / "folder.tmp"});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().at, WriteFailedAt::rename);
  EXPECT_EQ(renamed.error().path, folder);
  EXPECT_NE(renamed.error().message().find("renaming into " + folder.native() + " failed: "),
            std::string::npos)
      << renamed.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "folder.tmp"));
  // The staging file cannot be made: its folder is missing.
  const auto created =
      write_file(target, "new", Durability::file, {.staging = dir_ / "absent" / "record.tmp"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().at, WriteFailedAt::create);
  EXPECT_EQ(created.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read(target), "old");
}

TEST_F(FileTest, AStagingFileThatIsALinkIsRefusedNotFollowed) {
  const fs::path elsewhere = dir_ / "elsewhere";
  ASSERT_TRUE(write_file(elsewhere, "keep", Durability::none));
  fs::create_symlink(elsewhere, dir_ / "record.tmp");
  const auto written =
      write_file(dir_ / "record", "new", Durability::file, {.staging = dir_ / "record.tmp"});
  ASSERT_FALSE(written);
  // Refusal comes at the create step, before a byte could go through the link into `elsewhere`.
  EXPECT_EQ(written.error().at, WriteFailedAt::create);
  EXPECT_EQ(read(elsewhere), "keep");
}

}  // namespace
}  // namespace vorn
