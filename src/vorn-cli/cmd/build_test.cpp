#include "vorn-cli/cmd/build.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vorn-cli/api/swarm.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeDaemon;
using testing::run_vorn;

TEST(BuildContext, IsTheBuildFilesDirectory) {
  for (const auto& [file, context] :
       std::vector<std::pair<std::string, std::string>>{{"Vornfile", "."},
                                                        {"./Vornfile", "."},
                                                        {"sub/Vornfile", "sub"},
                                                        {"/srv/app/Vornfile", "/srv/app"},
                                                        {"/Vornfile", "/"}}) {
    EXPECT_EQ(cmd::build::context_of(file), context) << file;
  }
}

TEST(BuildWarning, OnlyForActiveWorkersAndSwarmsOfSeveralNodes) {
  struct Case {
    std::string state;
    bool control;
    std::int64_t nodes;
    bool warns;
  };
  for (const auto& c : std::vector<Case>{{"active", true, 1, false},
                                         {"active", false, 3, true},
                                         {"active", true, 2, true},
                                         {"inactive", false, 5, false},
                                         {"pending", true, 2, false}}) {
    api::cluster::SystemInfo info;
    info.swarm.local_node_state = c.state;
    info.swarm.control_available = c.control;
    info.swarm.nodes = c.nodes;
    const auto warning = cmd::build::node_local_store_warning(info, "docker.io/library/a:1");
    EXPECT_EQ(warning.has_value(), c.warns) << c.state << c.nodes;
    if (warning) {
      EXPECT_EQ(*warning,
                "image docker.io/library/a:1 exists only in this node's local store; other nodes "
                "cannot run it until it is pushed (`vorn push docker.io/library/a:1`) or the "
                "service is constrained to this node");
    }
  }
}

class BuildVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          fmt::format("vorn-build-verb-{}-{}", ::getpid(),
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "ctx");
    fs::create_directories(dir / "tmp");
    std::ofstream(dir / "ctx/hello") << "hello";
    write_vornfile("FROM scratch\nCOPY hello /etc/hello\nCMD [\"/bin/sh\"]\n");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(dir);
  }
  void write_vornfile(const std::string& text) { std::ofstream(dir / "ctx/Vornfile") << text; }
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"build",
                               "-t",
                               "local/hello:1",
                               "-f",
                               (dir / "ctx/Vornfile").string(),
                               "--store",
                               (dir / "store").string(),
                               "--cache-dir",
                               (dir / "cache").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  bool work_dirs_left() { return !fs::is_empty(dir / "tmp"); }
  fs::path dir;
};

TEST_F(BuildVerb, ReportsTheFileThenTheTagThenTheStore) {
  auto r = run_vorn({"build", "-t", "::bad", "-f", (dir / "missing").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            fmt::format("cannot read {}: No such file or directory\n", (dir / "missing").string()));
  write_vornfile("RUN x\n");
  r = run_vorn({"build", "-t", "::bad", "-f", (dir / "ctx/Vornfile").string()});
  EXPECT_EQ(r.err, "Vornfile line 1: a stage starts with FROM\n");
  write_vornfile("FROM scratch\n");
  r = run_vorn({"build", "-t", "::bad", "-f", (dir / "ctx/Vornfile").string()});
  EXPECT_TRUE(r.err.starts_with("invalid -t/--tag value: ")) << r.err;
  std::ofstream(dir / "file") << "in the way";
  r = run_vorn({"build", "-t", "a:1", "-f", (dir / "ctx/Vornfile").string(), "--store",
                (dir / "file/store").string()});
  EXPECT_TRUE(r.err.starts_with(
      fmt::format("cannot open the image store at {}: ", (dir / "file/store").string())))
      << r.err;
  // Not a permission error: no word of sudo.
  EXPECT_EQ(r.err.find("sudo"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(BuildVerb, BuildsRegistersAndHitsTheCacheTheSecondTime) {
  auto r = run_vorn(args(), "unix://" + (dir / "no-daemon.sock").string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Built and registered docker.io/local/hello:1 (manifest sha256:"))
      << r.out;
  EXPECT_NE(r.err.find("cache miss: executing instruction=\"COPY hello /etc/hello\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos);
  r = run_vorn(args(), "unix://" + (dir / "no-daemon.sock").string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cache hit: applying the cached layer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cache miss"), std::string::npos) << r.err;
  // Registration found the blob stored already; the staged copy is not left behind.
  EXPECT_TRUE(fs::is_empty(dir / "store/tmp"));
  EXPECT_FALSE(work_dirs_left());
  r = run_vorn(args({"--no-cache"}), "unix://" + (dir / "no-daemon.sock").string());
  EXPECT_NE(r.err.find("cache miss"), std::string::npos);
  EXPECT_EQ(r.err.find("cache hit"), std::string::npos);
}

TEST_F(BuildVerb, AFailedBuildLeavesNoWorkingDirectory) {
  write_vornfile("FROM scratch\nCOPY nothing-here /x\n");
  const auto r = run_vorn(args(), "unix://" + (dir / "no-daemon.sock").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.find("COPY: cannot read") != std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sudo"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("No such file or directory (os error 2)\n")) << r.err;
  EXPECT_FALSE(work_dirs_left());
}

TEST(BuildRootHint, OnlyARefusedPermissionOfAUserWhoIsNotRoot) {
  constexpr std::string_view hint = "(hint)";
  struct Case {
    std::string message;
    bool own_line, is_root;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"io: Permission denied (os error 13)", true, false,
            "io: Permission denied (os error 13)\n(hint)"},
           {"`x` failed with exit code 1; stderr: chroot: Operation not permitted", false, false,
            "`x` failed with exit code 1; stderr: chroot: Operation not permitted (hint)"},
           {"io: Permission denied (os error 13)", true, true,
            "io: Permission denied (os error 13)"},
           {"image store: no matching platform for freebsd/amd64", true, false,
            "image store: no matching platform for freebsd/amd64"},
           {"COPY: cannot read \"x\" under the build context: No such file or directory", true,
            false, "COPY: cannot read \"x\" under the build context: No such file or directory"},
       }) {
    EXPECT_EQ(cmd::build::with_root_hint(c.message, hint, c.own_line, c.is_root), c.out);
  }
}

TEST_F(BuildVerb, WarnsOnAWorkerOnly) {
  for (const auto& [info, warns] : std::vector<std::pair<std::string, bool>>{
           {R"({"Swarm":{"LocalNodeState":"active","ControlAvailable":true,"Nodes":1}})", false},
           {R"({"Swarm":{"LocalNodeState":"active","ControlAvailable":false,"Nodes":1}})", true}}) {
    FakeDaemon daemon;
    daemon.push(testing::reply(200, info));
    const auto r = run_vorn(args(), daemon.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("WARNING: image docker.io/local/hello:1 exists only in this node's "
                         "local store") != std::string::npos,
              warns)
        << info;
  }
}

TEST_F(BuildVerb, CredentialOptionsAreCheckedOnlyWithPushAfterTheBuild) {
  const fs::path input = dir / "stdin";
  std::ofstream(input) << "\xff not text";
  // Without --push nothing is read: bytes that are not UTF-8 would fail the verb.
  auto r =
      run_vorn(args({"-u", "x", "--password-stdin"}), "unix://" + (dir / "no-daemon.sock").string(),
               testing::StdoutTo::Pipe, {}, input.string());
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_vorn(args({"--push", "-u", "x"}), "unix://" + (dir / "no-daemon.sock").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Built and registered docker.io/local/hello:1")) << r.out;
  EXPECT_TRUE(r.err.ends_with("--username and --password-stdin go together\n")) << r.err;
}

}  // namespace
}  // namespace vorn::cli
