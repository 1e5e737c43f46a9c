#include "vorn-cli/cmd/build.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vorn-base/testing/temp_dir.hpp"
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
    dir = tmp_.path();
    fs::create_directories(dir / "ctx");
    fs::create_directories(dir / "tmp");
    std::ofstream(dir / "ctx/hello") << "hello";
    write_vornfile("FROM scratch\nCOPY hello /etc/hello\nCMD [\"/bin/sh\"]\n");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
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
  vorn::testing::TempDir tmp_{"vorn-build-verb"};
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

// Unsets the simulated host's variables for one test, as in a user's own terminal.
class WithoutSimulatedHostVariables {
 public:
  WithoutSimulatedHostVariables() {
    for (const char* name : {"VORN_HOSTSIM_ROOT", "VORN_TOOL_PREFIX"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~WithoutSimulatedHostVariables() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// On this Linux build the FreeBSD tools are stand-ins acting on a simulated host: with none
// known, a file with a RUN or PKG step is refused before the store is touched.
TEST_F(BuildVerb, WithoutASimulatedHostRunAndPkgStepsAreRefusedAtOnce) {
  const WithoutSimulatedHostVariables unset;
  const std::string refusal =
      "this Linux build of vorn runs RUN and PKG steps through the FreeBSD tools' stand-ins, "
      "which need a simulated host, and none is known: point --host (or DOCKER_HOST) at the "
      "socket of a daemon started by `make run` (unix://…/.run/vorn.sock), or set "
      "VORN_HOSTSIM_ROOT to a simulated host made with `vorn-hostsim ctl init` (and "
      "VORN_TOOL_PREFIX to the stand-ins' directory)\n";
  const std::pair<std::string, std::string> cases[] = {
      {"FROM scratch\nCOPY hello /etc/hello\nRUN /bin/true\n", refusal},
      {"FROM scratch\nPKG nginx\n", refusal},
      {"FROM scratch\nCOPY hello /etc/hello\n", ""},
  };
  for (const auto& [vornfile, expected] : cases) {
    fs::remove_all(dir / "store");
    write_vornfile(vornfile);
    const auto r = run_vorn(args(), "unix://" + (dir / "no-daemon.sock").string());
    if (expected.empty()) {
      EXPECT_EQ(r.status, 0) << vornfile << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << vornfile;
    EXPECT_EQ(r.err, expected) << vornfile;
    EXPECT_FALSE(fs::exists(dir / "store")) << vornfile;
  }
}

// A daemon started by `make run` names its simulated host beside its socket: the build
// registers into that daemon's store and keeps its cache beside it, not in this machine's
// /var/db, unless --store or --cache-dir say otherwise.
TEST_F(BuildVerb, BesideAMakeRunSocketTheDaemonsStoreIsTheDefault) {
  const WithoutSimulatedHostVariables unset;
  const fs::path run = dir / "run";
  fs::create_directories(run);
  const std::string socket = "unix://" + (run / "vorn.sock").string();
  std::ofstream(run / "simulated-host.json")
      << fmt::format(R"({{"hostsim_root":"{0}/hostsim","tool_prefix":"/nowhere",)"
                     R"("image_store":"{0}/state/images","build_cache":"{0}/state/build-cache"}})",
                     run.string());
  const std::vector<std::string> plain{"build", "-t", "local/hello:1", "-f",
                                       (dir / "ctx/Vornfile").string()};
  auto r = run_vorn(plain, socket);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(run / "state/images/blobs/sha256"));
  EXPECT_FALSE(fs::is_empty(run / "state/build-cache"));
  // Given options win.
  r = run_vorn(args(), socket);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(dir / "store/blobs/sha256"));
  // A file that names no store is an error naming it.
  std::ofstream(run / "simulated-host.json") << R"({"hostsim_root":"/x"})";
  r = run_vorn(plain, socket);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("{} does not name the daemon's simulated host: no text member "
                               "\"tool_prefix\"\n",
                               (run / "simulated-host.json").string()));
  std::ofstream(run / "simulated-host.json") << "[1]";
  r = run_vorn(plain, socket);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("{} does not name the daemon's simulated host: it is not a JSON "
                               "object\n",
                               (run / "simulated-host.json").string()));
}

}  // namespace
}  // namespace vorn::cli
