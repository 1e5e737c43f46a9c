/*
 * Checks that paths are opened and created as if a temporary directory were the file-system root,
 * even where links inside it point outwards. A canary file lies beside that directory on the host.
 * The tests plant links, write through them with the functions under test, and read back through
 * plain host paths to see where the bytes landed.
 */
#include "vorn-platform/in_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::platform {
namespace {

namespace fs = std::filesystem;

// The paths are built from one another, so the members must keep this order.
struct InRootTree : ::testing::Test {
  vorn::testing::TempDir tmp{"vorn-in-root"};
  fs::path base = tmp.path();
  fs::path root = base / "rootfs";
  fs::path canary = base / "canary";

  void SetUp() override {
    fs::create_directories(root);
    std::ofstream(canary) << "host";
  }

  void write_in_root(const fs::path& relative, const std::string& text) {
    const int fd = open_in_root(root, relative, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(InRootTree, LinksAreFollowedAsIfTheTreeWereTheRoot) {
  fs::create_symlink("/", root / "run");
  // At the tree's root each ".." is dropped, so "etc" resolves to the root itself and
  // etc/resolv.conf lands at /resolv.conf inside the tree.
  fs::create_symlink("../../..", root / "etc");
  // An absolute host path, which the walk starts again from the tree's root.
  fs::create_symlink(canary, root / "host-canary");
  fs::create_symlink("/canary", root / "abs-canary");
  fs::create_symlink("../canary", root / "rel-canary");

  create_directories_in_root(root, "run/secrets");
  write_in_root("run/secrets/s", "secret");
  EXPECT_EQ(read(root / "secrets/s"), "secret");  // "/run" is "/" inside the tree
  write_in_root("etc/resolv.conf", "nameserver 10.0.0.2\n");
  EXPECT_EQ(read(root / "resolv.conf"), "nameserver 10.0.0.2\n");
  // The host path does not exist inside the tree.
  EXPECT_THROW(write_in_root("host-canary/x", "a"), std::system_error);
  // The link's target does not exist in the tree yet; O_CREAT makes it there once the link has
  // been replaced by its target.
  write_in_root("abs-canary", "a");
  write_in_root("rel-canary", "b");
  EXPECT_EQ(read(canary), "host");
  EXPECT_EQ(read(root / "canary"), "b");  // both links name /canary inside the tree
  EXPECT_FALSE(fs::exists(base / "secrets"));
  EXPECT_FALSE(fs::exists(base / "resolv.conf"));
}

TEST_F(InRootTree, LoopsAndMissingParentsFail) {
  fs::create_symlink("b", root / "a");
  fs::create_symlink("a", root / "b");
  try {
    // The two links lead to each other without end, so the 41st one followed exceeds kMaxSymlinks
    // and gives ELOOP.
    write_in_root("a", "x");
    FAIL() << "a link loop must fail";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  try {
    // Opening a file creates no parent directories, whatever its flags.
    write_in_root("missing/dir/file", "x");
    FAIL() << "a missing parent must fail";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  // "x" is created and entered before ".." steps back out, so it remains beside "y".
  create_directories_in_root(root, "x/../y/z");
  EXPECT_TRUE(fs::is_directory(root / "y/z"));
  create_directories_in_root(root, "y/z");  // existing is fine
}

}  // namespace
}  // namespace vorn::platform
