/*
 * Exercises payload writing on a real temporary tree, checking content, mode, log output and where
 * planted links lead. The fixture builds a root directory inside a larger base, so a write that
 * escapes the root can be noticed in the base. Failure cases check the reported step and what is
 * left on disk.
 */
#include "vorn-agent/bundle/materialize.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct PayloadTree : ::testing::Test {
  vorn::testing::TempDir temp{"vorn-payload"};
  // Member order matters: `base` is read from `temp`, and `rootfs` is built from `base`.
  const fs::path base = temp.path();
  fs::path rootfs = base / "rootfs";
  void SetUp() override { fs::create_directories(rootfs); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Drops the file type but keeps the setuid, setgid and sticky bits along with the permissions.
    return st.st_mode & 07777;
  }
};

// Three files meet two contents, so the third must not appear. The second file exists beforehand
// with longer text, which shows that an empty payload still truncates.
TEST_F(PayloadTree, WritesPairsWithOwnerAndMode) {
  const std::vector<PayloadFile> files = {
      {"i1", "a", rootfs / "run/secrets/db/a", 0, 0, 0400},
      {"i2", "b", rootfs / "run/secrets/b", 0, 0, 0444},
      {"i3", "c", rootfs / "run/secrets/c", 0, 0, 0444},
  };
  fs::create_directories(rootfs / "run/secrets");
  std::ofstream(rootfs / "run/secrets/b") << "a much longer earlier content";
  logging::ScopedCapture capture;
  write_payloads(rootfs, files, {bytes("alpha"), bytes("")});
  EXPECT_EQ(read(files[0].path), "alpha");
  EXPECT_EQ(mode_of(files[0].path), 0400U);
  EXPECT_EQ(read(files[1].path), "");  // truncated and rewritten
  EXPECT_EQ(mode_of(files[1].path), 0444U);
  EXPECT_FALSE(fs::exists(files[2].path));
  EXPECT_TRUE(capture.contains({.message = "materialized dependency payload",
                                .fields = {{"id", "i1"}, {"mode", "0400"}, {"uid", "0"}}}));
  // The payload text must not leak into any log field, whatever the event.
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields)
      EXPECT_EQ(field.value.plain().find("alpha"), std::string::npos);
  }
}

// Inside the root, run -> / puts run/secrets/s at secrets/s, the climbing etc link stops at the
// root so etc/x becomes x, and c creates canary beside them. The host-side canary must keep its
// text.
TEST_F(PayloadTree, PlantedLinksStayInsideTheRoot) {
  fs::create_symlink("/", rootfs / "run");
  fs::create_symlink("../../..", rootfs / "etc");
  const fs::path canary = base / "canary";
  std::ofstream(canary) << "host";
  fs::create_symlink("/../../canary", rootfs / "c");
  write_payloads(rootfs,
                 {{"i1", "s", rootfs / "run/secrets/s", 0, 0, 0400},
                  {"i2", "r", rootfs / "etc/x", 0, 0, 0444},
                  {"i3", "c", rootfs / "c", 0, 0, 0444}},
                 {bytes("s"), bytes("r"), bytes("c")});
  EXPECT_EQ(read(rootfs / "secrets/s"), "s");
  EXPECT_EQ(read(rootfs / "x"), "r");
  EXPECT_EQ(read(rootfs / "canary"), "c");
  EXPECT_EQ(read(canary), "host");
  EXPECT_FALSE(fs::exists(base / "secrets"));
}

// An unprivileged writer cannot give a file away: the owner step fails, the file keeps 0600,
// and the files after it are not written. Run in a child that drops to nobody.
TEST_F(PayloadTree, AFailingChownStopsTheList) {
  // The child writes as another user, so it needs access to directories the parent created.
  fs::permissions(base, fs::perms::all);
  fs::permissions(rootfs, fs::perms::all);
  const std::vector<PayloadFile> files = {
      {"i1", "first", rootfs / "first", 4242, 4242, 0444},
      {"i2", "second", rootfs / "second", 0, 0, 0444},
  };
  // Dropping privileges cannot be undone here, so it happens in a child. The child reports by exit
  // code: 10 for a failed drop, 11 for no exception, 12 for the wrong error, 0 for the expected
  // one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    try {
      write_payloads(rootfs, files, {bytes("1"), bytes("2")});
      ::_exit(11);
    } catch (const PayloadWriteError& e) {
      const std::string want = "cannot materialize the payload of first at " +
                               files[0].path.string() +
                               ": setting the owner: Operation not permitted";
      ::_exit(std::string(e.what()) == want && e.what_step() == kSettingOwner ? 0 : 12);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mode_of(files[0].path), 0600U);
  EXPECT_FALSE(fs::exists(files[1].path));
}

// The relative path is just "f", so no parent step runs and the open is the first call to meet the
// missing root.
TEST_F(PayloadTree, AMissingRootIsAnOpenFailure) {
  fs::remove_all(rootfs);
  try {
    write_payload(rootfs, {"i", "n", rootfs / "f", 0, 0, 0400}, bytes("x"));
    FAIL() << "expected a PayloadWriteError";
  } catch (const PayloadWriteError& e) {
    EXPECT_EQ(e.what_step(), kOpeningFile);
  }
}

}  // namespace
}  // namespace vorn::agent
