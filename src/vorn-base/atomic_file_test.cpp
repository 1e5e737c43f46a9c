/*
 * Exercises write_file_atomic on a real directory that the fixture creates for each test and
 * removes afterwards. The tests look at the target's contents and mode, and often at the full
 * directory listing, so a leftover temporary file shows up as an extra name. Failures are provoked
 * at different points of the write: through the after_step hook, through an obstacle at the
 * temporary path, and through a directory that refuses new files. Two tests run the write in a
 * forked child, which reports back by a pipe or by its exit status.
 */
#include "vorn-base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory, so listings hold nothing but what that test wrote.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-atomic-XXXXXX").native();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name once it returns; dir_ is
    // set after that.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // One test takes the write permission off the directory, and its entries could not be removed
    // without getting it back. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // A file that cannot be opened reads as an empty string, so comparing with "old" also fails when
  // the target has vanished.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST(AtomicTempPath, ReplacesTheExtension) {
  EXPECT_EQ(atomic_temp_path("/s/certs/node.key"), "/s/certs/node.tmp");
  // With no extension to replace, "tmp" is appended instead.
  EXPECT_EQ(atomic_temp_path("/s/raft/dek"), "/s/raft/dek.tmp");
  EXPECT_EQ(atomic_temp_path("managers.json"), "managers.tmp");
}

TEST_F(AtomicFileTest, WritesContentsAndModeAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "node.key";
  write_file_atomic(target, "first", {.mode = 0600, .after_step = nullptr});
  // The second write replaces an existing file with a different mode, which shows that the mode
  // comes from the options and is not carried over from the old file.
  write_file_atomic(target, "second contents", {.mode = 0640, .after_step = nullptr});
  EXPECT_EQ(read(target), "second contents");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_EQ(entries(), std::vector<std::string>{"node.key"});
}

TEST_F(AtomicFileTest, ReportsTheStepsInOrder) {
  std::vector<AtomicWriteStep> steps;
  const fs::path target = dir_ / "managers.json";
  write_file_atomic(target, "[]", {.mode = 0644, .after_step = [&](AtomicWriteStep s) {
                                     if (s == AtomicWriteStep::written) {
                                       // The new contents are complete in the temporary file
                                       // and the target does not exist yet.
                                       EXPECT_EQ(read(dir_ / "managers.tmp"), "[]");
                                       EXPECT_FALSE(fs::exists(target));
                                     }
                                     steps.push_back(s);
                                   }});
  EXPECT_EQ(steps, (std::vector{AtomicWriteStep::written, AtomicWriteStep::renamed}));
}

TEST_F(AtomicFileTest, KillBetweenWriteAndRenameKeepsTheOldContents) {
  const fs::path target = dir_ / "state.json";
  write_file_atomic(target, "old");

  // The pipe tells the parent that the child has reached the hook, so the kill lands between the
  // flush and the rename without relying on timing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      write_file_atomic(target, "new contents that never land",
                        {.mode = 0644, .after_step = [&](AtomicWriteStep s) {
                           // Only the step before the rename should block the child.
                           if (s != AtomicWriteStep::written) return;
                           const char c = 'x';
                           (void)!::write(ready[1], &c, 1);
                           for (;;) ::pause();  // wait for the parent's SIGKILL
                         }});
    } catch (...) {
    }
    ::_exit(3);  // reaching here means the hook did not stop the write
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child writes its byte. The parent has closed its own write end, so a child
  // that exits early gives end of file, and the assertion fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal shows that the child was still in the hook and did not reach _exit(3).
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(read(target), "old");
  // The killed writer's temporary file is harmless: the next write replaces it and cleans up.
  write_file_atomic(target, "newer");
  EXPECT_EQ(read(target), "newer");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, FailureBeforeRenameKeepsTheOldFileAndRemovesTheTemporary) {
  const fs::path target = dir_ / "node.crt";
  write_file_atomic(target, "old");
  EXPECT_THROW(write_file_atomic(target, "new",
                                 {.mode = 0644,
                                  .after_step =
                                      [](AtomicWriteStep s) {
                                        // Thrown inside the try block of write_file_atomic, so its
                                        // handler unlinks node.tmp and rethrows the same error.
                                        if (s == AtomicWriteStep::written) throw Error("disk gone");
                                      }}),
               Error);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"node.crt"});
}

TEST_F(AtomicFileTest, UnusableTemporaryPathFailsWithAClearError) {
  const fs::path target = dir_ / "node.key";
  write_file_atomic(target, "old");
  // Opening a directory for writing fails, and the cleanup unlinks regular files only, so the
  // directory stays.
  fs::create_directory(dir_ / "node.tmp");  // something that is not ours stands in the way
  try {
    write_file_atomic(target, "new");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("node.key"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("node.tmp"), std::string::npos) << e.message();
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(fs::is_directory(dir_ / "node.tmp"));  // left alone
}

TEST_F(AtomicFileTest, UnwritableDirectoryKeepsTheOldFile) {
  const fs::path target = dir_ / "config.json";
  write_file_atomic(target, "old", {.mode = 0644, .after_step = nullptr});
  // Read and search permission stay for everyone, so the child can still reach the directory after
  // changing user, but it cannot create config.tmp there.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // Root ignores directory permissions, so the attempt runs in a child that drops to an
  // unprivileged user first.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, because setgid would no longer be permitted once the user id has
    // changed.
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
  // Parent directories are not created: opening the temporary file fails, and there is nothing to
  // remove.
  EXPECT_THROW(write_file_atomic(dir_ / "absent" / "file.json", "x"), Error);
}

}  // namespace
}  // namespace vorn
