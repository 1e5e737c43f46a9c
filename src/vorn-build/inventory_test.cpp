/*
 * Checks the inventory functions against real trees in a temporary directory, so that walk, diff
 * and source_hash meet true modes, links, devices and sockets. Tests on files share a fixture that
 * makes the root before each test; they write below it and compare the outcome with literal
 * values. The JSON and whiteout tests need no files and run without it.
 */
#include "vorn-build/inventory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-build/testing/files.hpp"

namespace vorn::build {
namespace {

namespace fs = std::filesystem;

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp_.path();
    fs::create_directories(root);
  }
  // Makes the parent directories first, and sets the mode with chmod after the write because a
  // stream takes no mode and creates files with the umask applied.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
    ::chmod((root / rel).c_str(), mode);
  }
  std::vector<std::string> keys(const Inventory& inv) {
    std::vector<std::string> out;
    for (const auto& [k, v] : inv) out.push_back(k);
    return out;
  }
  vorn::testing::TempDir tmp_{"vorn-inventory"};
  fs::path root;
};

// Compared as whole strings, a-b and a.c would come before a/b, since '-' and '.' are smaller
// bytes than '/'. By component, a is a prefix of a-b and sorts first, together with all that lies
// below it.
TEST_F(InventoryTest, PathsSortComponentByComponent) {
  write("a/b", "1");
  write("a-b", "2");
  write("a.c", "3");
  EXPECT_EQ(keys(walk(root)), (std::vector<std::string>{"a", "a/b", "a-b", "a.c"}));
}

TEST_F(InventoryTest, AMissingRootIsAnIoError) {
  EXPECT_THROW(walk((root / "missing").string()), std::system_error);
}

TEST_F(InventoryTest, EntriesRecordKindsWithoutFollowingLinks) {
  write("f", "hello", 0640);
  fs::create_directory_symlink("/etc", root / "out");
  ::mkfifo((root / "p").c_str(), 0600);
  ASSERT_EQ(::mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (root / "s").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  // Closing the socket leaves the name that bind made, so walk still finds s.
  const Inventory inv = walk(root);
  EXPECT_EQ(keys(inv), (std::vector<std::string>{"f", "null", "out", "p", "s"}));
  EXPECT_EQ(inv.at("f").kind, EntryKind::File);
  EXPECT_EQ(inv.at("f").mode, 0640u);
  EXPECT_EQ(inv.at("f").size, 5u);
  EXPECT_EQ(inv.at("out").kind, EntryKind::Symlink);
  EXPECT_EQ(inv.at("out").link, "/etc");
  EXPECT_EQ(inv.at("out").size, 0u);
  EXPECT_EQ(inv.at("p").kind, EntryKind::Fifo);
  EXPECT_EQ(inv.at("null").kind, EntryKind::CharDevice);
  EXPECT_EQ(inv.at("null").rdev, makedev(1, 3));
  EXPECT_EQ(inv.at("s").kind, EntryKind::Socket);
  EXPECT_FALSE(inv.at("s").rdev);
  EXPECT_EQ(inv.at("s").size, 0u);
}

TEST_F(InventoryTest, DiffReportsChangesAndTopmostRemovals) {
  for (int i = 0; i < 1000; ++i) write(fmt::format("big/{}", i), "x");
  write("a/x", "x");
  write("keep", "k");
  write("touch", "t");
  const Inventory before = walk(root);
  fs::remove_all(root / "big");
  fs::remove_all(root / "a");
  write("a", "now a file");
  write("new", "n");
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ::utimensat(AT_FDCWD, (root / "touch").c_str(), times, 0);
  // a turned from a directory into a file: the path still exists, so it counts as changed and only
  // a/x as removed. The 1001 removed paths at and below big shrink to one, touch differs in its
  // time alone, and keep appears in neither list.
  const Diff d = diff(before, walk(root));
  EXPECT_EQ(d.changed, (std::vector<std::string>{"a", "new", "touch"}));
  EXPECT_EQ(d.removed, (std::vector<std::string>{"a/x", "big"}));
  EXPECT_EQ(diff({}, {}), Diff{});
}

TEST(InventoryEntryJson, RoundTripsAndRefusesFaults) {
  // Mode 0777 is written in decimal as 511, the negative time keeps its sign, and the empty rdev
  // is left out rather than written as null.
  Entry link{EntryKind::Symlink, 0777, 1, 2, 0, -5, "../x", std::nullopt};
  EXPECT_EQ(
      entry_to_json(link),
      R"({"kind":"symlink","mode":511,"uid":1,"gid":2,"size":0,"mtime_ns":-5,"link":"../x"})");
  EXPECT_EQ(entry_from_json(entry_to_json(link)), link);
  Entry dev{EntryKind::BlockDevice, 0600, 0, 0, 0, 1, std::nullopt, 7};
  EXPECT_EQ(entry_from_json(entry_to_json(dev)), dev);
  // An unknown field is skipped with its nested value, and absent link and rdev read as empty; 420
  // is 0644.
  const Entry file = entry_from_json(
      R"({"kind":"file","mode":420,"uid":0,"gid":0,"size":3,"mtime_ns":9,"extra":[1,{"a":2}]})");
  EXPECT_EQ(file, (Entry{EntryKind::File, 0644, 0, 0, 3, 9, std::nullopt, std::nullopt}));
  const std::vector<std::pair<std::string, std::string>> faults{
      {R"({"kind":"door","mode":1,"uid":0,"gid":0,"size":0,"mtime_ns":0})",
       "unknown variant `door`"},
      {R"({"kind":"file","kind":"dir","mode":1,"uid":0,"gid":0,"size":0,"mtime_ns":0})",
       "duplicate field `kind`"},
      {R"({"kind":"file","mode":1,"uid":0,"gid":0,"size":0})", "missing field `mtime_ns`"},
  };
  for (const auto& [text, message] : faults) {
    try {
      entry_from_json(text);
      ADD_FAILURE() << text;
    } catch (const json::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  Entry bad = link;
  bad.link = "\xff\xfe";
  try {
    entry_to_json(bad);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST_F(InventoryTest, SourceHashOfOneFileIsTheDigestOfItsRecord) {
  write("f", "hello\n");
  ::chown((root / "f").c_str(), 0, 0);
  const std::string content = sha256_hex("hello\n");
  EXPECT_EQ(content, testing::python_sha256("hello\n"));
  // The hashed text is a JSON array with one row: the mode as four octal digits, the owner ids as
  // strings, and the contents by their digest. The file is given to 0:0 beforehand to match the
  // row.
  const std::string record = fmt::format(R"([["","file","0644","0","0","{}"]])", content);
  EXPECT_EQ(source_hash((root / "f").string()), testing::python_sha256(record));
}

TEST_F(InventoryTest, SourceHashFollowsModesOwnersAndContentsButNotTimes) {
  // The same tree made in two orders: how a directory lists its entries does not matter.
  for (int i = 9; i >= 0; --i) write(fmt::format("d/{}", i), std::to_string(i));
  for (int i = 0; i <= 9; ++i) write(fmt::format("e/{}", i), std::to_string(i));
  fs::create_symlink("../elsewhere", root / "d/link");
  fs::create_symlink("../elsewhere", root / "e/link");
  const std::string dir = (root / "d").string();
  const std::string first = source_hash(dir);
  // d and e have different names and were written at different times; equal hashes show that
  // neither counts.
  EXPECT_EQ(source_hash((root / "e").string()), first);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  ::utimensat(AT_FDCWD, (root / "d/3").c_str(), times, 0);
  EXPECT_EQ(source_hash(dir), first);
  ::chown((root / "d/3").c_str(), 1234, 1234);
  const std::string owned = source_hash(dir);
  EXPECT_NE(owned, first);
  ::chmod((root / "d/3").c_str(), 0600);
  // Compared with owned, not first, so that the mode alone accounts for the difference.
  EXPECT_NE(source_hash(dir), owned);
  EXPECT_THROW(source_hash((root / "nothing").string()), std::system_error);
}

// The prefix goes on the last component only; a path without a slash has no parent part to keep.
TEST(InventoryWhiteout, NamesTheRemovalBesideThePath) {
  EXPECT_EQ(whiteout_name("a/b/c"), "a/b/.wh.c");
  EXPECT_EQ(whiteout_name("etc/hosts"), "etc/.wh.hosts");
  EXPECT_EQ(whiteout_name("hosts"), ".wh.hosts");
}

}  // namespace
}  // namespace vorn::build
