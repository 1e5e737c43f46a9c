// The zfs stand-in over its records: what a destroy refuses and why, what it leaves of the
// records and the directories, a busy dataset, the listings' depth, a root an older build kept in
// one document, and state files that cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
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

// Every file and folder below `dir`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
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
  // The whole state as `ctl dump zfs` shows it.
  static Json state() {
    const auto dump = ctl({"dump", "zfs"});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    return Json::parse(dump.out);
  }
  static std::vector<std::string> names(const std::string& kind) {
    std::vector<std::string> out;
    const Json now = state();
    for (const auto& [name, _] : now[kind].items()) out.push_back(name);
    return out;
  }
  // The root as an older build left it: the state in one document (written as `text`), a spare
  // beside it, no records.
  void make_old_root(const std::string& text) const {
    fs::remove_all(sim / "zfs.d");
    std::ofstream(sim / "zfs.json", std::ios::trunc) << text;
    std::ofstream(sim / ".zfs.json.spare", std::ios::trunc) << "{}\n";
  }
};

// The same root, for what the state's records hold and how they are read.
using ZfsState = ZfsDestroy;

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
      {{"destroy", "zroot/v/a/b@t"},
       1,
       "cannot destroy 'zroot/v/a/b@t': snapshot has dependent clones\n"
       "use '-r' (or '-R') to destroy the following datasets:\nzroot/v/c\n",
       all,
       snaps},
      {{"destroy", "-r", "zroot/v/nothing"},
       1,
       "cannot open 'zroot/v/nothing': dataset does not exist\n",
       all,
       snaps},
      {{"destroy", "zroot/v/a@nothing"},
       1,
       "cannot open 'zroot/v/a@nothing': dataset does not exist\n",
       all,
       snaps},
      {{"destroy", "zroot/v/c"},
       0,
       "",
       {"zroot", "zroot/v", "zroot/v/a", "zroot/v/a/b", "zroot/v/e"},
       snaps},
      {{"destroy", "zroot/v/a@s"},
       0,
       "",
       {"zroot", "zroot/v", "zroot/v/a", "zroot/v/a/b", "zroot/v/e"},
       {"zroot/v/a/b@t"}},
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
  }
  // The destroyed datasets' directories and snapshot copies are gone, nothing else of them is
  // left in the state directory (no record, no emptied folder of records), and the survivor keeps
  // its own.
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(fs::exists(data / "a"));
  EXPECT_FALSE(fs::exists(data / "c"));
  EXPECT_FALSE(fs::exists(sim / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(sim / "snap"));
  EXPECT_TRUE(!fs::exists(sim / ".trash") || fs::is_empty(sim / ".trash"));
  EXPECT_EQ(tree(sim / "zfs.d"),
            (std::vector<std::string>{"zroot.d", "zroot.d/v.json", "zroot.json"}));
  EXPECT_FALSE(fs::exists(sim / "zfs.json"));
  EXPECT_EQ(state()["datasets"]["zroot/v"]["mountpoint"], data.string());
}

TEST_F(ZfsState, ListingsGoAsDeepAsAskedAndShowWhatTheRecordsHold) {
  const std::string d = data.string();
  const std::string a = "zroot/v/a\t-\t" + d + "/a\n";
  const std::string s = "zroot/v/a@s\t-\t-\n";
  const std::string b = "zroot/v/a/b\t-\t" + d + "/a/b\n";
  const std::string t = "zroot/v/a/b@t\t-\t-\n";
  const std::string rest =
      "zroot/v/c\tzroot/v/a/b@t\t" + d + "/c\nzroot/v/e\t-\t" + (sim / "elsewhere").string() + "\n";
  const std::string top = "zroot/v\t-\t" + d + "\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"-d", "1", "-t", "filesystem,snapshot"}, top + a + rest},
      {{"-d", "2", "-t", "filesystem,snapshot"}, top + a + s + b + rest},
      {{"-t", "filesystem,snapshot"}, top + a + s + b + t + rest},
      {{"-d", "2"}, top + a + b + rest},
      {{}, top + a + b + rest},
  };
  for (const auto& [options, expected] : cases) {
    std::vector<std::string> args{"list", "-H", "-p", "-r"};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string tail : {"-o", "name,origin,mountpoint", "zroot/v"}) args.push_back(tail);
    const auto out = zfs(args);
    std::string what;
    for (const auto& arg : options) what += arg + " ";
    EXPECT_EQ(out.exit_code, 0) << what << out.err;
    EXPECT_EQ(out.out, expected) << what;
  }
  // Used bytes leave out what lies at the mountpoints of the datasets below.
  std::ofstream(data / "a" / "b" / "big") << std::string(64 * 1024, 'x');
  const auto used = zfs({"list", "-H", "-p", "-r", "-o", "name,origin,used", "zroot/v/a"});
  ASSERT_EQ(used.exit_code, 0) << used.err;
  std::istringstream rows(used.out);
  std::map<std::string, long> bytes;
  for (std::string name, origin, value; rows >> name >> origin >> value;)
    bytes[name] = std::stol(value);
  ASSERT_EQ(bytes.size(), 2u) << used.out;
  EXPECT_GE(bytes["zroot/v/a/b"], 64 * 1024);
  EXPECT_LT(bytes["zroot/v/a"], 64 * 1024);
  // The look-ups of one name, a snapshot's included.
  EXPECT_EQ(zfs({"list", "-H", "-o", "name", "zroot/v/a/b@t"}).out, "zroot/v/a/b@t\n");
  EXPECT_EQ(zfs({"get", "-H", "-p", "-o", "value", "mountpoint", "zroot/v/a/b"}).out, d + "/a/b\n");
  EXPECT_EQ(zfs({"list", "-H", "-o", "name", "zroot/v/a@nothing"}).err,
            "cannot open 'zroot/v/a@nothing': dataset does not exist\n");
}

// A user property set at create stays with the dataset and shows in a listing's column ("-" where
// it is not set); a property the stand-in does not keep is refused, creating nothing.
TEST_F(ZfsState, UserPropertiesGoInWithTheCreateAndListInTheirColumn) {
  const auto made = zfs({"create", "-o", "vorn:labels={\"a\":\"b c\"}", "zroot/v/l"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto listed =
      zfs({"list", "-H", "-p", "-r", "-d", "1", "-o", "name,vorn:labels,mountpoint", "zroot/v"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const std::string d = data.string();
  EXPECT_NE(listed.out.find("zroot/v/l\t{\"a\":\"b c\"}\t" + d + "/l\n"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("zroot/v/a\t-\t" + d + "/a\n"), std::string::npos) << listed.out;
  EXPECT_NE(zfs({"create", "-o", "compression=on", "zroot/v/x"}).exit_code, 0);
  EXPECT_NE(zfs({"create", "-o", "Bad:Name=1", "zroot/v/x"}).exit_code, 0);
  EXPECT_NE(zfs({"list", "-H", "-o", "name", "zroot/v/x"}).exit_code, 0);
}

TEST_F(ZfsDestroy, ADatasetWithAMountBelowIsBusyAndStaysWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  const fs::path below = data / "a" / "b" / "mnt";
  fs::create_directories(below);
  std::ofstream(data / "a" / "kept") << "x";
  ASSERT_EQ(::mount("tmpfs", below.c_str(), "tmpfs", 0, nullptr), 0);
  const Json before = state();
  ASSERT_EQ(zfs({"destroy", "zroot/v/c"}).exit_code, 0);
  const auto busy = zfs({"destroy", "-r", "zroot/v/a"});
  const Json after_busy = state();
  ::umount2(below.c_str(), MNT_DETACH);
  EXPECT_EQ(busy.exit_code, 1);
  // Named after the first doomed dataset the mount lies under.
  EXPECT_EQ(busy.err, "cannot unmount '" + (data / "a").string() + "': pool or dataset is busy\n");
  EXPECT_TRUE(fs::exists(data / "a" / "kept"));
  EXPECT_TRUE(fs::is_directory(below));
  Json expected = before;
  expected["datasets"].erase("zroot/v/c");
  EXPECT_EQ(after_busy, expected);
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

TEST_F(ZfsState, AnOlderBuildsDocumentBecomesTheRecordsAtTheFirstRunThatMeetsIt) {
  const Json document = state();
  // Indented, its members in another order, as a hand or an older build may have left it.
  std::string text = "{\n  \"snapshots\": " + document["snapshots"].dump(2) +
                     ",\n  \"datasets\": " + document["datasets"].dump(2) + "\n}\n";
  const std::vector<std::pair<std::string, std::function<vorn::CommandOutput()>>> first_runs{
      {"zfs list",
       [] {
         return zfs({"list", "-H", "-o", "name", "zroot/v/c"});
       }},
      {"zfs destroy",
       [] {
         return zfs({"destroy", "zroot/v/a"});
       }},
      {"mount -p", [] { return tool("/sbin/mount", {"-p"}); }},
      {"ctl dump zfs",
       [] {
         return ctl({"dump", "zfs"});
       }},
      {"ctl dump", [] { return ctl({"dump"}); }},
  };
  for (const auto& [what, run] : first_runs) {
    make_old_root(text);
    const auto out = run();
    EXPECT_EQ(out.err.find("cannot"), what == "zfs destroy" ? 0 : std::string::npos)
        << what << ": " << out.err;
    EXPECT_FALSE(fs::exists(sim / "zfs.json")) << what;
    EXPECT_FALSE(fs::exists(sim / ".zfs.json.spare")) << what;
    EXPECT_TRUE(fs::exists(sim / "zfs.d/zroot.d/v.d/a.d/b.d/%40t.json")) << what;
    EXPECT_TRUE(fs::exists(sim / "zfs.d/zroot.d/v.d/c.json")) << what;
    EXPECT_EQ(state(), document) << what;
  }
  // A document without snapshots (an older build wrote none until it took one) converts too.
  make_old_root(R"({"datasets":{"zroot":{"mountpoint":")" + (sim / "zroot").string() +
                R"("},"zroot/v":{"mountpoint":")" + data.string() + R"("}}})");
  EXPECT_EQ(zfs({"list", "-H", "-o", "name", "zroot/v"}).out, "zroot/v\n");
  EXPECT_EQ(state(), Json::parse(R"({"datasets":{"zroot":{"mountpoint":")" +
                                 (sim / "zroot").string() + R"("},"zroot/v":{"mountpoint":")" +
                                 data.string() + R"("}},"snapshots":{}})"));
  // What the converted records hold is the state the stand-in works on.
  make_old_root(text);
  EXPECT_EQ(zfs({"destroy", "-r", "zroot/v/a"}).err,
            "cannot destroy 'zroot/v/a': filesystem has dependent clones\n"
            "use '-r' (or '-R') to destroy the following datasets:\nzroot/v/c\n");
  EXPECT_EQ(zfs({"destroy", "zroot/v/c"}).exit_code, 0);
  EXPECT_EQ(zfs({"destroy", "-r", "zroot/v/a"}).exit_code, 0);
  EXPECT_EQ(names("datasets"), (std::vector<std::string>{"zroot", "zroot/v", "zroot/v/e"}));
  EXPECT_FALSE(fs::exists(data / "a"));
}

TEST_F(ZfsState, AStateFileThatCannotBeReadIsAClearErrorAndNothingChanges) {
  const Json document = state();
  const std::vector<std::string> before = tree(sim / "zfs.d");
  struct Case {
    std::string what;
    std::function<void()> spoil;
    std::string err;  // what the error names
  };
  const fs::path e = sim / "zfs.d/zroot.d/v.d/e.json";
  const std::vector<Case> cases{
      {"an old document that does not parse",
       [&] { make_old_root(R"({"datasets":{"zroot/v/e":{})"); },
       "cannot convert " + (sim / "zfs.json").string() + " into records: "},
      {"an old document with no dataset's name in it",
       [&] { make_old_root(R"({"datasets":{"zroot":{},"zroot//e":{}}})"); },
       "'zroot//e' names no dataset"},
      {"an old document whose dataset is no object",
       [&] { make_old_root(R"({"datasets":{"zroot":{},"zroot/v/e":"x"}})"); },
       "the dataset 'zroot/v/e' is not an object"},
      {"a record that does not parse",
       [&] { std::ofstream(e, std::ios::trunc) << "{\"mountpoint\":"; },
       "the zfs state record " + e.string() + " does not parse"},
      {"a record that is no object", [&] { std::ofstream(e, std::ios::trunc) << "[]\n"; },
       "the zfs state record " + e.string() + " is not a JSON object"},
  };
  for (const auto& c : cases) {
    // The records as the fixture made them, the old document kept aside to compare with.
    fs::remove_all(sim / "zfs.d");
    fs::remove(sim / "zfs.json");
    fs::remove(sim / ".zfs.json.spare");
    make_old_root(document.dump());
    ASSERT_EQ(ctl({"dump", "zfs"}).exit_code, 0) << c.what;
    ASSERT_EQ(tree(sim / "zfs.d"), before) << c.what;
    c.spoil();
    const std::string spoilt =
        fs::exists(sim / "zfs.json") ? file_text(sim / "zfs.json") : file_text(e);
    const auto tree_spoilt = tree(sim / "zfs.d");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"destroy", "zroot/v/e"},
             {"set", "mountpoint=" + (sim / "other").string(), "zroot/v/e"},
             {"list", "-H", "-p", "-r", "-o", "name,mountpoint", "zroot/v"}}) {
      const auto out = zfs(args);
      EXPECT_EQ(out.exit_code, 1) << c.what << ": " << args[0];
      EXPECT_EQ(out.err.rfind("zfs: ", 0), 0u) << c.what << ": " << out.err;
      EXPECT_NE(out.err.find(c.err), std::string::npos) << c.what << ": " << out.err;
      EXPECT_TRUE(out.out.empty()) << c.what << ": " << out.out;
    }
    // The state and the dataset's directory stay as they were: nothing converted, nothing
    // removed, the spoilt file itself untouched.
    EXPECT_EQ(tree(sim / "zfs.d"), tree_spoilt) << c.what;
    EXPECT_EQ(fs::exists(sim / "zfs.json") ? file_text(sim / "zfs.json") : file_text(e), spoilt)
        << c.what;
    EXPECT_TRUE(fs::is_directory(sim / "elsewhere")) << c.what;
    EXPECT_FALSE(fs::exists(sim / "other")) << c.what;
    const auto dump = ctl({"dump", "zfs"});
    EXPECT_EQ(dump.exit_code, 1) << c.what;
    EXPECT_NE(dump.err.find(c.err), std::string::npos) << c.what << ": " << dump.err;
  }
}

TEST_F(ZfsState, ARunReadsOnlyTheRecordsItsAnswerDependsOn) {
  // Another dataset's record spoilt: the forms a container's start and removal run on other
  // datasets do not read it, those whose answer takes every dataset into account do and say so.
  const fs::path e = sim / "zfs.d/zroot.d/v.d/e.json";
  std::ofstream(e, std::ios::trunc) << "{";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "-H", "-o", "name", "zroot/v/a/b"},
           {"list", "-H", "-o", "name", "zroot/v/a/b@t"},
           {"get", "-H", "-p", "-o", "value", "mountpoint", "zroot/v/a"},
           {"clone", "zroot/v/a/b@t", "zroot/v/a/b/d"},
           {"list", "-H", "-p", "-r", "-t", "filesystem,snapshot", "-o", "name,mountpoint",
            "zroot/v/a"},
           {"list", "-H", "-p", "-r", "-d", "1", "-o", "name,mountpoint", "zroot"},
           {"destroy", "-r", "zroot/v/a/b/d"},
           {"destroy", "zroot/v/c"}}) {
    const auto out = zfs(args);
    EXPECT_EQ(out.exit_code, 0) << args[0] << " " << args.back() << ": " << out.err;
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"destroy", "-r", "zroot/v/a"},
           {"destroy", "zroot/v/a@s"},
           {"list", "-H", "-p", "-r", "-d", "2", "-o", "name,mountpoint", "zroot"},
           {"list", "-H", "-p", "-r", "-o", "name,origin,used", "zroot/v/a"}}) {
    const auto out = zfs(args);
    EXPECT_EQ(out.exit_code, 1) << args[0] << " " << args.back();
    EXPECT_NE(out.err.find(e.string()), std::string::npos) << args[0] << ": " << out.err;
  }
  const auto mounts = tool("/sbin/mount", {"-p"});
  EXPECT_EQ(mounts.exit_code, 1);
  EXPECT_NE(mounts.err.find(e.string()), std::string::npos) << mounts.err;
  // Mended, the refused ones run.
  std::ofstream(e, std::ios::trunc)
      << R"({"mountpoint":")" << (sim / "elsewhere").string() << "\"}\n";
  EXPECT_EQ(zfs({"destroy", "-r", "zroot/v/a"}).exit_code, 0);
  EXPECT_EQ(names("datasets"), (std::vector<std::string>{"zroot", "zroot/v", "zroot/v/e"}));
}

}  // namespace
}  // namespace hostsim::zfs_test
