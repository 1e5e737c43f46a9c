// zfs destroy on the stand-in: what it refuses and why, what it leaves of the state file and the
// directories, a busy dataset, and a state file written by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tools/hostsim/testing/sim_root.hpp"

namespace hostsim::zfs_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ZfsDestroy : testing::SimRootFixture {
  fs::path data;

  void SetUp() override {
    testing::SimRootFixture::SetUp();
    data = sim / "data";
    // zroot/v at data; a with the child b, snapshots of both, c cloned from b's, e elsewhere.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"create", "-o", "mountpoint=" + data.string(), "zroot/v"},
             {"create", "zroot/v/a"},
             {"create", "zroot/v/a/b"},
             {"snapshot", "zroot/v/a@s"},
             {"snapshot", "zroot/v/a/b@t"},
             {"clone", "zroot/v/a/b@t", "zroot/v/c"},
             {"create", "-o", "mountpoint=" + (sim / "elsewhere").string(), "zroot/v/e"}}) {
      ASSERT_EQ(zfs(args).exit_code, 0) << args[0] << " " << args.back();
    }
  }

  static vorn::CommandOutput zfs(const std::vector<std::string>& args) {
    return tool("/sbin/zfs", args);
  }
  Json state() const { return Json::parse(file_text(sim / "zfs.json")); }
  std::vector<std::string> names(const std::string& kind) const {
    std::vector<std::string> out;
    const Json now = state();
    for (const auto& [name, _] : now[kind].items()) out.push_back(name);
    return out;
  }
};

TEST_F(ZfsDestroy, RefusesWhatZfsRefusesAndTakesTheRestAlong) {
  struct Step {
    std::vector<std::string> args;
    int exit;
    std::string err;
    std::vector<std::string> datasets_left;
    std::vector<std::string> snapshots_left;
  };
  const std::vector<std::string> all{"zroot",       "zroot/v",   "zroot/v/a",
                                     "zroot/v/a/b", "zroot/v/c", "zroot/v/e"};
  const std::vector<std::string> snaps{"zroot/v/a/b@t", "zroot/v/a@s"};
  const std::vector<Step> steps{
      {{"destroy", "zroot/v/a"},
       1,
       "cannot destroy 'zroot/v/a': filesystem has children\n"
       "use '-r' (or '-R') to destroy the following datasets:\n"
       "zroot/v/a/b\nzroot/v/a@s\nzroot/v/a/b@t\n",
       all,
       snaps},
      {{"destroy", "-r", "zroot/v/a"},
       1,
       "cannot destroy 'zroot/v/a': filesystem has dependent clones\n"
       "use '-r' (or '-R') to destroy the following datasets:\nzroot/v/c\n",
       all,
       snaps},
      {{"destroy", "-r", "zroot/v/nothing"},
       1,
       "cannot open 'zroot/v/nothing': dataset does not exist\n",
       all,
       snaps},
      {{"destroy", "zroot/v/c"},
       0,
       "",
       {"zroot", "zroot/v", "zroot/v/a", "zroot/v/a/b", "zroot/v/e"},
       snaps},
      {{"destroy", "-r", "zroot/v/a"}, 0, "", {"zroot", "zroot/v", "zroot/v/e"}, {}},
      {{"destroy", "zroot/v/e"}, 0, "", {"zroot", "zroot/v"}, {}},
  };
  for (const auto& step : steps) {
    std::string what;
    for (const auto& arg : step.args) what += arg + " ";
    const auto out = zfs(step.args);
    EXPECT_EQ(out.exit_code, step.exit) << what;
    EXPECT_EQ(out.err, step.err) << what;
    EXPECT_EQ(names("datasets"), step.datasets_left) << what;
    EXPECT_EQ(names("snapshots"), step.snapshots_left) << what;
    // The file stays as the stand-in writes it: compact, one line.
    EXPECT_EQ(file_text(sim / "zfs.json"), state().dump() + "\n") << what;
  }
  // The destroyed datasets' directories and snapshot copies are gone, nothing else of them is
  // left in the state directory, and the survivor keeps its own.
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(fs::exists(data / "a"));
  EXPECT_FALSE(fs::exists(data / "c"));
  EXPECT_FALSE(fs::exists(sim / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(sim / "snap"));
  EXPECT_TRUE(!fs::exists(sim / ".trash") || fs::is_empty(sim / ".trash"));
  EXPECT_EQ(state()["datasets"]["zroot/v"]["mountpoint"], data.string());
}

TEST_F(ZfsDestroy, ADatasetWithAMountBelowIsBusyAndStaysWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  const fs::path below = data / "a" / "b" / "mnt";
  fs::create_directories(below);
  std::ofstream(data / "a" / "kept") << "x";
  ASSERT_EQ(::mount("tmpfs", below.c_str(), "tmpfs", 0, nullptr), 0);
  const std::string before = file_text(sim / "zfs.json");
  ASSERT_EQ(zfs({"destroy", "zroot/v/c"}).exit_code, 0);
  const auto busy = zfs({"destroy", "-r", "zroot/v/a"});
  const std::string after_busy = file_text(sim / "zfs.json");
  ::umount2(below.c_str(), MNT_DETACH);
  EXPECT_EQ(busy.exit_code, 1);
  // Named after the first doomed dataset the mount lies under.
  EXPECT_EQ(busy.err, "cannot unmount '" + (data / "a").string() + "': pool or dataset is busy\n");
  EXPECT_TRUE(fs::exists(data / "a" / "kept"));
  EXPECT_TRUE(fs::is_directory(below));
  Json expected = Json::parse(before);
  expected["datasets"].erase("zroot/v/c");
  EXPECT_EQ(Json::parse(after_busy), expected);
  // Unmounted, it goes.
  EXPECT_EQ(zfs({"destroy", "-r", "zroot/v/a"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(data / "a"));
}

// Whether some process waits for the lock on the file with this inode (a "->" line of /proc/locks).
bool lock_has_waiter(ino_t inode) {
  std::ifstream in("/proc/locks");
  const std::string needle = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ZfsDestroy, AMountMadeWhileTheDestroyWaitsForTheLockKeepsTheDatasetBusy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  const fs::path below = data / "c" / "mnt";
  fs::create_directories(below);
  // Held here, the state lock keeps the destroy waiting after it looked at the mounts once.
  const int lock = ::open((sim / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(lock, &st), 0);
  auto destroy = std::async(std::launch::async, [] { return zfs({"destroy", "zroot/v/c"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!lock_has_waiter(st.st_ino) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool waited = lock_has_waiter(st.st_ino);
  const bool mounted = ::mount("tmpfs", below.c_str(), "tmpfs", 0, nullptr) == 0;
  ::close(lock);
  const auto busy = destroy.get();
  if (mounted) ::umount2(below.c_str(), MNT_DETACH);
  ASSERT_TRUE(waited) << "the destroy never waited for the lock";
  ASSERT_TRUE(mounted);
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_EQ(busy.err, "cannot unmount '" + (data / "c").string() + "': pool or dataset is busy\n");
  EXPECT_TRUE(fs::is_directory(below));
  EXPECT_EQ(names("datasets"), (std::vector<std::string>{"zroot", "zroot/v", "zroot/v/a",
                                                         "zroot/v/a/b", "zroot/v/c", "zroot/v/e"}));
  // Unmounted, it goes.
  EXPECT_EQ(zfs({"destroy", "zroot/v/c"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(data / "c"));
}

TEST_F(ZfsDestroy, AStateFileWrittenByHandIsReadAsWell) {
  // Indented, its members in another order: still one document to the stand-in.
  Json hand = state();
  std::ofstream(sim / "zfs.json", std::ios::trunc) << hand.dump(2) << "\n";
  ASSERT_EQ(zfs({"destroy", "zroot/v/c"}).exit_code, 0);
  hand["datasets"].erase("zroot/v/c");
  EXPECT_EQ(state(), hand);
  const auto refused = zfs({"destroy", "zroot/v/a"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("filesystem has children"), std::string::npos) << refused.err;
  // A file that does not parse is an error, and stays as it was.
  std::ofstream(sim / "zfs.json", std::ios::trunc) << R"({"datasets":{"zroot/v/e":{})";
  const auto broken = zfs({"destroy", "zroot/v/e"});
  EXPECT_NE(broken.exit_code, 0);
  EXPECT_EQ(file_text(sim / "zfs.json"), R"({"datasets":{"zroot/v/e":{})");
  EXPECT_TRUE(fs::is_directory(sim / "elsewhere"));
}

}  // namespace
}  // namespace hostsim::zfs_test
