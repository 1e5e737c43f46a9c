#include "vorn-runtime/exec_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vorn-runtime/testing/temp_dir.hpp"

namespace vorn::runtime {
namespace {

namespace fs = std::filesystem;

const char* lookup_name(Lookup lookup) {
  switch (lookup) {
    case Lookup::Found:
      return "Found";
    case Lookup::Absent:
      return "Absent";
    case Lookup::Unknown:
      return "Unknown";
  }
  return "?";
}

// A root file system laid out as a busybox image's: one program and links to it, absolute and
// relative, a link loop, a link out of the root and a link to a file only the host has.
void lay_out_root(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "etc");
  fs::create_directories(root / "app");
  fs::create_directories(root / "opt");
  std::ofstream(root / "bin/busybox") << "#!";
  fs::permissions(root / "bin/busybox", fs::perms::owner_all);
  std::ofstream(root / "etc/file") << "x";
  std::ofstream(root / "app/run.sh") << "#!";
  fs::create_symlink("/bin/busybox", root / "bin/sh");
  fs::create_symlink("../../bin/busybox", root / "usr/bin/env");
  fs::create_symlink("/bin/loop", root / "bin/loop");
  fs::create_symlink("../../../../../bin/sh", root / "bin/escape");
  fs::create_symlink("/etc/passwd", root / "bin/hostonly");
  fs::create_symlink("/opt/tool", root / "bin/tool");
}

TEST(ExecLookup, AProgramIsLookedUpAsTheContainerSeesItsRoot) {
  vorn::runtime::testing::TempDir dir;
  const fs::path root = dir.path() / "rootfs";
  lay_out_root(root);
  struct Case {
    std::string program;
    std::vector<std::string> env;
    std::string cwd;
    std::vector<std::string> mounts;
    Lookup want;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"sh", none, "/", none, Lookup::Found},  // the usual search path without PATH
      {"nosuchcmd", none, "/", none, Lookup::Absent},
      {"/bin/sh", none, "/", none, Lookup::Found},
      {"/bin/nope", none, "/", none, Lookup::Absent},
      {"/etc/file/x", none, "/", none, Lookup::Absent},
      {"/bin/loop", none, "/", none, Lookup::Unknown},
      // Links resolve inside the root: ".." stops at it, an absolute target starts at it.
      {"/bin/escape", none, "/", none, Lookup::Found},
      {"/bin/hostonly", none, "/", none, Lookup::Absent},
      {"env", {"A=1", "PATH=/usr/bin", "PATH=/nowhere"}, "/", none, Lookup::Found},
      {"busybox", {"PATH=/nowhere:/usr/bin"}, "/", none, Lookup::Absent},
      {"busybox", {"PATH=/nowhere::bin"}, "/", none, Lookup::Found},  // relative to the cwd
      {"./run.sh", none, "/app", none, Lookup::Found},
      {"run.sh", {"PATH=/bin"}, "/app", none, Lookup::Absent},
      // What a mount brings is not known before the jail is made.
      {"/data/run.sh", none, "/", {"/data"}, Lookup::Unknown},
      {"tool", none, "/", {"/dev", "/opt/"}, Lookup::Unknown},
      {"tool", none, "/", {"/dev"}, Lookup::Absent},
      {"", none, "/", none, Lookup::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(lookup_name(lookup_program(root, c.program, c.env, c.cwd, c.mounts)),
                 lookup_name(c.want))
        << c.program << " cwd " << c.cwd;
  }
  // A root that cannot be read decides nothing.
  EXPECT_STREQ(lookup_name(lookup_program(dir.path() / "missing", "nosuchcmd", none, "/", none)),
               "Unknown");
}

}  // namespace
}  // namespace vorn::runtime
