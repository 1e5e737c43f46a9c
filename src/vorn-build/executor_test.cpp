#include "vorn-build/executor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/host_kernel.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/stage.hpp"
#include "vorn-build/testing/files.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::build {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

const std::string kSimBin = VORN_TEST_HOSTSIM_BIN;
const std::string kSimPrefix = VORN_TEST_TOOL_PREFIX;
// A static program that tries the kernel's global state from inside a jail.
const std::string kStepJailProbe = VORN_TEST_JAIL_PROBE;

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    rootfs = dir / "rootfs";
    context = dir / "context";
    fs::create_directories(rootfs);
    fs::create_directories(context);
    ::setenv(platform::kToolPrefixEnv, kSimPrefix.c_str(), 1);
    // RUN steps run in jails of the ocijail stand-in, pkg is the stand-in's.
    sim = dir / "sim";
    ::setenv(platform::kHostsimRootEnv, sim.c_str(), 1);
    ASSERT_EQ(SystemRunner().run_sync(CommandSpec(kSimBin, {"ctl", "init"})).exit_code, 0);
  }
  void TearDown() override {
    ::unsetenv(platform::kToolPrefixEnv);
    ::unsetenv(platform::kHostsimRootEnv);
  }
  // bin/busybox, bin/sh and a stub sbin/ldconfig that notes its arguments.
  bool busybox_root(const fs::path& root) {
    if (::geteuid() != 0) return false;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "sbin");
    fs::copy_file("/bin/busybox", root / "bin/busybox");
    fs::create_symlink("busybox", root / "bin/sh");
    testing::write_file(root / "sbin/ldconfig", "#!/bin/sh\necho \"$@\" > /ldconfig.args\n", 0755);
    return true;
  }
  StepContext ctx(const Stage& stage, std::span<const StageOutput> stages = {}) {
    return StepContext{stage, context.string(), rootfs.string(), stages, kDefaultPkgAbi};
  }
  void execute(const Stage& stage, const PlannedStep& step, CommandRunner* runner = nullptr,
               std::span<const StageOutput> stages = {}) {
    RealExecutor exec = runner ? RealExecutor(*runner) : RealExecutor();
    vorn::testing::run_on(rt, exec.execute(ctx(stage, stages), step));
  }
  BuildError execute_fails(const Stage& stage, const PlannedStep& step,
                           CommandRunner* runner = nullptr) {
    try {
      execute(stage, step, runner);
    } catch (const BuildError& e) {
      return e;
    }
    ADD_FAILURE() << "the step succeeded";
    return BuildError::io("none");
  }
  static PlannedStep run(std::string command) {
    return {PlannedStep::Run{std::move(command), std::nullopt}};
  }
  static PlannedStep copy(std::vector<std::string> sources, std::string dest,
                          std::optional<std::size_t> from = std::nullopt) {
    return {PlannedStep::Copy{from, std::move(sources), std::move(dest)}};
  }

  Runtime rt;
  vorn::testing::TempDir tmp_{"vorn-exec"};
  fs::path dir, rootfs, context, sim;
};

#define NEEDS_ROOT(root) \
  if (!busybox_root(root)) GTEST_SKIP() << "needs root: RUN steps chroot into the stage root"

TEST_F(ExecutorTest, RunFailuresShowTheShellTextStatusAndStderr) {
  NEEDS_ROOT(rootfs);
  Stage stage;
  auto e = execute_fails(stage, run("echo to-stdout; echo oops >&2; echo >&2; exit 3"));
  EXPECT_EQ(e.kind(), BuildError::Kind::Command);
  EXPECT_STREQ(e.what(),
               "`chroot <rootfs> /bin/sh -c \"echo to-stdout; echo oops >&2; echo >&2; exit 3\"` "
               "failed with exit code 3; stderr: oops");
  e = execute_fails(stage, run("kill -KILL $$"));
  EXPECT_EQ(e.status(), "termination by signal");
}

TEST_F(ExecutorTest, RunSeesOnlyPathHomeAndTheStageEnvironment) {
  NEEDS_ROOT(rootfs);
  ::setenv("VORN_EXECUTOR_LEAK", "1", 1);
  Stage stage;
  stage.env = {{"Z", "last"}, {"A", "1 B=2"}, {"HOME", "/home/x"}};
  EXPECT_EQ(run_environment(stage),
            (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/x",
                                      "A=1 B=2", "Z=last"}));
  execute(stage, run("/bin/busybox env | /bin/busybox sort > /env.txt"));
  ::unsetenv("VORN_EXECUTOR_LEAK");
  // The shell adds PWD and SHLVL of its own; nothing else of ours gets through.
  EXPECT_EQ(read_file(rootfs / "env.txt"),
            "A=1 B=2\nHOME=/home/x\nPATH=/usr/local/bin:/usr/bin:/bin\nPWD=/\nSHLVL=1\nZ=last\n");
}

TEST_F(ExecutorTest, EachRunStartsInTheWorkdirOfItsLine) {
  NEEDS_ROOT(rootfs);
  const auto parsed = Vornfile::parse(
      "FROM scratch\nRUN pwd > /before.txt\nRUN mkdir /app\nWORKDIR /app\nRUN pwd > /pwd.txt\n"
      "WORKDIR /srv/made\nRUN pwd > /made.txt\n");
  ASSERT_TRUE(parsed);
  const Stage& stage = parsed->last_stage();
  for (const auto& step : stage.steps) execute(stage, PlannedStep::of(step));
  EXPECT_EQ(read_file(rootfs / "before.txt"), "/\n");
  EXPECT_EQ(read_file(rootfs / "pwd.txt"), "/app\n");
  // A WORKDIR the root lacks is made before the command runs in it.
  EXPECT_EQ(read_file(rootfs / "made.txt"), "/srv/made\n");
}

TEST_F(ExecutorTest, ARunIsLentTheResolverFile) {
  NEEDS_ROOT(rootfs);
  const auto parsed =
      Vornfile::parse("FROM scratch\nRUN /bin/busybox cat /etc/resolv.conf > /seen.txt\n");
  ASSERT_TRUE(parsed);
  const Stage& stage = parsed->last_stage();
  execute(stage, PlannedStep::of(stage.steps[0]));
  // The step saw the host's resolver file; the root does not keep it, nor the etc made for it.
  EXPECT_EQ(read_file(rootfs / "seen.txt"), read_file("/etc/resolv.conf"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rootfs / "etc")));
  // In an etc of the root's own, the lent file goes and etc keeps its times.
  fs::create_directories(rootfs / "etc");
  struct timespec times[2] = {{1000, 0}, {2000, 0}};
  ::utimensat(AT_FDCWD, (rootfs / "etc").c_str(), times, 0);
  execute(stage, run("true"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rootfs / "etc/resolv.conf")));
  struct stat st {};
  ASSERT_EQ(::stat((rootfs / "etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  // A resolver file the step writes is its own and stays.
  execute(stage, run("echo nameserver 192.0.2.7 > /etc/resolv.conf"));
  EXPECT_EQ(read_file(rootfs / "etc/resolv.conf"), "nameserver 192.0.2.7\n");
  // An existing resolver file is the root's own.
  testing::write_file(rootfs / "etc/resolv.conf", "nameserver 192.0.2.1\n");
  execute(stage, run("true"));
  EXPECT_EQ(read_file(rootfs / "etc/resolv.conf"), "nameserver 192.0.2.1\n");
}

class PkgTest : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    // Package "hello": usr/local/bin/hello.
    const fs::path pkgdir = dir / "pkg-hello";
    testing::write_file(pkgdir / "usr/local/bin/hello", "#!/bin/sh\necho hello\n", 0755);
    fs::create_directories(sim / "pkgrepo");
    ASSERT_EQ(SystemRunner()
                  .run_sync(CommandSpec("/bin/tar", {"-cf", (sim / "pkgrepo/hello.tar").string(),
                                                     "-C", pkgdir.string(), "."}))
                  .exit_code,
              0);
  }
  std::string log() { return SystemRunner().run_sync(CommandSpec(kSimBin, {"ctl", "log"})).out; }
};

TEST_F(PkgTest, InstallsDropsTheCatalogueEmptiesTheCacheAndRunsLdconfig) {
  NEEDS_ROOT(rootfs);
  Stage stage;
  stage.packages = {"hello"};
  testing::write_file(rootfs / "var/cache/pkg/old.pkg", "old");
  execute(stage, {PlannedStep::Pkg{}});
  EXPECT_EQ(read_file(rootfs / "usr/local/bin/hello"), "#!/bin/sh\necho hello\n");
  EXPECT_FALSE(fs::exists(rootfs / "var/db/pkg/repos"));
  EXPECT_TRUE(fs::is_directory(rootfs / "var/cache/pkg"));
  EXPECT_TRUE(fs::is_empty(rootfs / "var/cache/pkg"));
  EXPECT_EQ(read_file(rootfs / "ldconfig.args"), "/lib /usr/lib /usr/local/lib\n");
  EXPECT_NE(log().find(fmt::format("/usr/sbin/pkg -o ABI=FreeBSD:15:amd64 --rootdir {} install "
                                   "-y hello",
                                   rootfs.string())),
            std::string::npos)
      << log();
}

TEST_F(PkgTest, ACacheDirectoryIsOnlyRecreatedWhereItExisted) {
  NEEDS_ROOT(rootfs);
  Stage stage;
  stage.packages = {"hello"};
  // The stand-in leaves a cache behind; a root that had none before gets an empty one back
  // only because pkg made it during the step.
  fs::remove_all(rootfs / "var");
  execute(stage, {PlannedStep::Pkg{}});
  EXPECT_TRUE(fs::is_empty(rootfs / "var/cache/pkg"));
}

TEST_F(PkgTest, AFailedInstallNamesTheCommandAndLeavesTheDirectories) {
  NEEDS_ROOT(rootfs);
  Stage stage;
  stage.packages = {"hello", "nosuch"};
  testing::write_file(rootfs / "var/db/pkg/repos/FreeBSD.conf", "repo");
  testing::write_file(rootfs / "var/cache/pkg/a.pkg", "cached");
  const auto e = execute_fails(stage, {PlannedStep::Pkg{}});
  EXPECT_EQ(e.kind(), BuildError::Kind::Command);
  EXPECT_EQ(e.command_text(),
            fmt::format("{}/usr/sbin/pkg -o ABI=FreeBSD:15:amd64 --rootdir {} install -y hello "
                        "nosuch",
                        kSimPrefix, rootfs.string()));
  EXPECT_NE(e.stderr_text().find("'nosuch'"), std::string::npos);
  EXPECT_TRUE(fs::exists(rootfs / "var/db/pkg/repos/FreeBSD.conf"));
  EXPECT_TRUE(fs::exists(rootfs / "var/cache/pkg/a.pkg"));
  EXPECT_FALSE(fs::exists(rootfs / "ldconfig.args"));
}

TEST_F(ExecutorTest, CopyFollowsTheDestinationRules) {
  testing::write_file(context / "a", "A");
  testing::write_file(context / "b", "B");
  testing::write_file(context / "tree/x", "X");
  testing::write_file(context / "tree/sub/y", "Y");
  fs::create_directory_symlink("/etc", context / "escape");
  Stage stage;
  // Several sources need a directory, refused before anything is written.
  auto e = execute_fails(stage, copy({"a", "b"}, "/multi"));
  EXPECT_EQ(e.kind(), BuildError::Kind::CopyNeedsDir);
  EXPECT_STREQ(e.what(),
               "COPY: \"/multi\" must name a directory (trailing /) with several sources");
  EXPECT_TRUE(fs::is_empty(rootfs));
  execute(stage, copy({"a", "b"}, "/multi/"));
  EXPECT_EQ(read_file(rootfs / "multi/a"), "A");
  EXPECT_EQ(read_file(rootfs / "multi/b"), "B");
  // An existing directory counts as one without the slash.
  execute(stage, copy({"a", "b"}, "/multi"));
  execute(stage, copy({"tree"}, "/t"));
  EXPECT_EQ(read_file(rootfs / "t/x"), "X");
  EXPECT_EQ(read_file(rootfs / "t/sub/y"), "Y");
  EXPECT_FALSE(fs::exists(rootfs / "t/tree"));
  execute(stage, copy({"a"}, "/deep/er/renamed"));
  EXPECT_EQ(read_file(rootfs / "deep/er/renamed"), "A");
  e = execute_fails(stage, copy({"escape/passwd"}, "/x"));
  EXPECT_EQ(e.kind(), BuildError::Kind::CopyOutside);
  EXPECT_STREQ(e.what(), "COPY: \"escape/passwd\" resolves outside the build context");
  e = execute_fails(stage, copy({"missing"}, "/x"));
  EXPECT_EQ(e.kind(), BuildError::Kind::CopyRead);
  EXPECT_EQ(e.path(), fs::canonical(context).string() + "/missing");
  EXPECT_STREQ(e.what(), fmt::format("COPY: cannot read \"{}/missing\" under the build context: "
                                     "No such file or directory (os error 2)",
                                     fs::canonical(context).string())
                             .c_str());
}

TEST_F(ExecutorTest, CopyFromAnEarlierStageReadsItsRoot) {
  const fs::path other = dir / "stage0";
  testing::write_file(other / "out/app", "binary", 0755);
  testing::write_file(dir / "x", "outside");
  std::vector<StageOutput> stages(1);
  stages[0].rootfs = other.string();
  Stage stage;
  execute(stage, copy({"/out/app"}, "/usr/local/bin/app", 0), nullptr, stages);
  EXPECT_EQ(read_file(rootfs / "usr/local/bin/app"), "binary");
  EXPECT_EQ(fs::status(rootfs / "usr/local/bin/app").permissions(), fs::perms(0755));
  try {
    execute(stage, copy({"/out/../../x"}, "/y", 0), nullptr, stages);
    ADD_FAILURE();
  } catch (const BuildError& e) {
    EXPECT_STREQ(e.what(), "COPY: \"/out/../../x\" resolves outside stage 0");
  }
}

// Links in an earlier stage's root are the image's own: an absolute target starts at that root,
// never at the build host's.
TEST_F(ExecutorTest, CopyFromResolvesLinksInsideTheStageRoot) {
  const fs::path other = dir / "stage0";
  testing::write_file(other / "opt/tool/bin/tool", "the tool", 0755);
  testing::write_file(other / "opt/lib/libx.so", "libx");
  testing::write_file(dir / "host-only", "host file");
  fs::create_directories(other / "usr/bin");
  fs::create_symlink("/opt/tool/bin/tool", other / "usr/bin/tool");
  fs::create_symlink("../../opt/tool/bin/tool", other / "usr/bin/rel");
  fs::create_symlink("/opt/lib", other / "usr/lib");
  fs::create_symlink("/usr/bin/tool", other / "usr/bin/chain");
  fs::create_symlink((dir / "host-only").string(), other / "usr/bin/host");
  fs::create_symlink("../../../host-only", other / "usr/bin/up");
  std::vector<StageOutput> stages(1);
  stages[0].rootfs = other.string();
  Stage stage;
  struct Case {
    std::string source, dest, content;
  };
  for (const Case& c : std::vector<Case>{{"/usr/bin/tool", "/tool", "the tool"},
                                         {"/usr/bin/rel", "/rel", "the tool"},
                                         {"/usr/bin/chain", "/chain", "the tool"},
                                         {"/usr/lib/libx.so", "/libx.so", "libx"}}) {
    execute(stage, copy({c.source}, c.dest, 0), nullptr, stages);
    EXPECT_EQ(read_file(rootfs / c.dest.substr(1)), c.content) << c.source;
    EXPECT_FALSE(fs::is_symlink(rootfs / c.dest.substr(1))) << c.source;
  }
  execute(stage, copy({"/usr/lib"}, "/lib/", 0), nullptr, stages);
  EXPECT_EQ(read_file(rootfs / "lib/libx.so"), "libx");
  // A host path in a link names a path of the stage; climbing above its root is refused.
  const std::string canon = fs::canonical(other).string();
  try {
    execute(stage, copy({"/usr/bin/host"}, "/host", 0), nullptr, stages);
    ADD_FAILURE();
  } catch (const BuildError& e) {
    EXPECT_EQ(e.kind(), BuildError::Kind::CopyRead);
    EXPECT_EQ(e.path(), canon + "/usr/bin/host");
  }
  try {
    execute(stage, copy({"/usr/bin/up"}, "/up", 0), nullptr, stages);
    ADD_FAILURE();
  } catch (const BuildError& e) {
    EXPECT_STREQ(e.what(), "COPY: \"/usr/bin/up\" resolves outside stage 0");
  }
  EXPECT_FALSE(fs::exists(rootfs / "host"));
}

// Host paths a hostile base image points its links at; each must come out byte-equal.
class ConfinementTest : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    victims = dir / "victims";
    for (int i : {1, 4, 5})
      testing::write_file(victims / fmt::format("v{}/keep", i), fmt::format("victim {}", i));
    testing::write_file(victims / "v2", "victim file 2");
    testing::write_file(victims / "v3", "victim file 3");
  }
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(victims)) {
      out[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    return out;
  }
  fs::path victims;
};

TEST_F(ConfinementTest, NoLinkInTheRootLeadsAStepOntoTheHost) {
  NEEDS_ROOT(rootfs);
  const auto before = snapshot();
  testing::write_file(context / "app.conf", "new config");
  fs::create_directories(rootfs / "var/db/pkg");
  fs::create_directories(rootfs / "var/cache");
  fs::create_directory_symlink(victims / "v4", rootfs / "var/db/pkg/repos");
  fs::create_directory_symlink(victims / "v5", rootfs / "var/cache/pkg");
  // Second root: etc itself leads away.
  const fs::path second = dir / "second";
  ASSERT_TRUE(busybox_root(second));
  fs::create_directory_symlink(victims / "v1", second / "etc");
  // First root: links at the final names.
  fs::create_directories(rootfs / "etc");
  fs::create_symlink(victims / "v2", rootfs / "etc/app.conf");
  fs::create_symlink(victims / "v3", rootfs / "etc/resolv.conf");

  // Package "p" writes through the root's links as the stand-in pkg resolves them: inside.
  const fs::path pkgdir = dir / "pkg-p";
  testing::write_file(pkgdir / "var/db/pkg/repos/p.conf", "p repo");
  testing::write_file(pkgdir / "var/cache/pkg/p.txz", "p cache");
  testing::write_file(pkgdir / "usr/local/bin/p", "p", 0755);
  fs::create_directories(sim / "pkgrepo");
  ASSERT_EQ(SystemRunner()
                .run_sync(CommandSpec("/bin/tar", {"-cf", (sim / "pkgrepo/p.tar").string(), "-C",
                                                   pkgdir.string(), "."}))
                .exit_code,
            0);
  Stage stage;
  stage.packages = {"p"};
  execute(stage, copy({"app.conf"}, "/etc/app.conf"));
  execute(stage, {PlannedStep::Pkg{}});
  execute(stage, run("echo ran > /ran"));
  EXPECT_EQ(read_file(rootfs / "usr/local/bin/p"), "p");
  // The final links: the COPY replaced its own, the resolver link stays, the package links are
  // gone and the cache is a real, empty directory again.
  EXPECT_EQ(read_file(rootfs / "etc/app.conf"), "new config");
  EXPECT_FALSE(fs::is_symlink(rootfs / "etc/app.conf"));
  EXPECT_TRUE(fs::is_symlink(rootfs / "etc/resolv.conf"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rootfs / "var/db/pkg/repos")));
  EXPECT_FALSE(fs::is_symlink(rootfs / "var/cache/pkg"));
  EXPECT_TRUE(fs::is_empty(rootfs / "var/cache/pkg"));

  // Links on the way are re-rooted: etc -> <victims>/v1 means <second>/<victims>/v1.
  rootfs = second;
  execute(stage, copy({"app.conf"}, "/etc/app.conf"));
  execute(stage, run("true"));
  const fs::path rerooted = second / victims.relative_path() / "v1";
  EXPECT_EQ(read_file(rerooted / "app.conf"), "new config");
  EXPECT_FALSE(fs::exists(rerooted / "resolv.conf"));  // lent for the step only
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ConfinementTest, ALinkLoopEndsWithELOOP) {
  fs::create_symlink("a", rootfs / "b");
  fs::create_symlink("b", rootfs / "a");
  testing::write_file(context / "f", "x");
  Stage stage;
  const auto e = execute_fails(stage, copy({"f"}, "/a/f"));
  EXPECT_EQ(e.kind(), BuildError::Kind::Io);
  EXPECT_NE(std::string(e.what()).find("Too many levels of symbolic links"), std::string::npos);
}

struct Stat {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  off_t size;
  nlink_t nlink;
  long mtime_s, mtime_ns;
  dev_t rdev;
  std::string content;
  bool operator==(const Stat&) const = default;
};

std::map<std::string, Stat> tree_of(const fs::path& root) {
  std::map<std::string, Stat> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string content;
    if (S_ISREG(st.st_mode)) content = read_file(e.path());
    if (S_ISLNK(st.st_mode)) content = fs::read_symlink(e.path()).string();
    out[e.path().lexically_relative(root).string()] = Stat{
        st.st_mode,  st.st_uid,         st.st_gid,          S_ISDIR(st.st_mode) ? 0 : st.st_size,
        st.st_nlink, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_rdev,
        content};
  }
  return out;
}

TEST_F(ExecutorTest, CopyKeepsWhatCpRpKeeps) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the copy keeps owners";
  const fs::path src = context / "tree";
  testing::write_file(src / "suid", "s", 0755);
  ::chown((src / "suid").c_str(), 1000, 1000);
  ::chmod((src / "suid").c_str(), 04755);
  fs::create_directories(src / "tmp");
  ::chmod((src / "tmp").c_str(), 01777);
  testing::write_file(src / "tmp/owned", "o", 0600);
  ::lchown((src / "tmp/owned").c_str(), 42, 43);
  fs::create_symlink("suid", src / "link");
  ::lchown((src / "link").c_str(), 7, 8);
  ::mkfifo((src / "fifo").c_str(), 0640);
  ::link((src / "suid").c_str(), (src / "hard").c_str());
  for (const char* p : {"suid", "tmp/owned", "tmp", "fifo"}) {
    struct timespec times[2] = {{1000, 5}, {2000, 123456789}};
    ::utimensat(AT_FDCWD, (src / p).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  struct timespec link_times[2] = {{1000, 0}, {3000, 0}};
  ::utimensat(AT_FDCWD, (src / "link").c_str(), link_times, AT_SYMLINK_NOFOLLOW);
  Stage stage;
  execute(stage, copy({"tree"}, "/into"));
  const fs::path by_cp = dir / "by-cp";
  fs::create_directories(by_cp);
  ASSERT_EQ(SystemRunner()
                .run_sync(CommandSpec("/bin/cp", {"-Rp", src.string() + "/.", by_cp.string()}))
                .exit_code,
            0);
  const auto ours = tree_of(rootfs / "into");
  std::string names;
  for (const auto& [k, v] : ours) names += k + " ";
  EXPECT_EQ(names, "fifo hard link suid tmp tmp/owned ");
  EXPECT_EQ(ours, tree_of(by_cp));
  EXPECT_EQ(ours.at("suid").mode & 07777, 04755u);
}

TEST_F(ExecutorTest, CopyReplacesLinksAndRefusesADirectoryOverAFile) {
  testing::write_file(context / "tree/sub/f", "new");
  testing::write_file(context / "tree/file", "new");
  fs::create_directories(rootfs / "dst");
  testing::write_file(dir / "host-file", "host");
  fs::create_symlink(dir / "host-file", rootfs / "dst/file");
  Stage stage;
  execute(stage, copy({"tree/file"}, "/dst/file"));
  EXPECT_EQ(read_file(dir / "host-file"), "host");
  EXPECT_EQ(read_file(rootfs / "dst/file"), "new");
  fs::create_symlink(dir, rootfs / "dst/sub");
  const auto e = execute_fails(stage, copy({"tree"}, "/dst"));
  EXPECT_EQ(e.kind(), BuildError::Kind::Io);
  EXPECT_NE(std::string(e.what()).find("cannot overwrite non-directory"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(rootfs / "dst/sub"));
}

// A RUN step runs in a jail of the stage root, not in a chroot on the host: neither its command
// nor the base image's own shell reaches a host file.
TEST_F(ConfinementTest, RunStepsCannotReachTheHost) {
  NEEDS_ROOT(rootfs);
  const auto before = snapshot();
  const fs::path victim = victims / "v2";
  Stage stage;
  // Through the proc file system of a parent's root: no mount, and no host process to look at.
  const std::string through_proc = fmt::format(
      "echo ran > /ran.txt; /bin/busybox mkdir -p /proc && /bin/busybox mount -t proc proc /proc "
      "&& echo mounted >> /ran.txt; echo escaped > /proc/$PPID/root{}; "
      "echo escaped > /proc/1/root{}",
      victim.string(), victim.string());
  // The step runs (its marker is written), mounts nothing and fails on its last write.
  const auto refused = execute_fails(stage, run(through_proc));
  EXPECT_TRUE(refused.status().starts_with("exit code ")) << refused.status();
  EXPECT_EQ(read_file(rootfs / "ran.txt"), "ran\n");
  // The base image's own /bin/sh climbs out of a second chroot, while the step says only true.
  const fs::path source = dir / "climb.c";
  testing::write_file(source, fmt::format(R"(#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
int main(void) {{
  mkdir("/climb", 0700);
  if (chroot("/climb") != 0) return 3;
  for (int i = 0; i < 64; ++i) chdir("..");
  if (chroot(".") != 0) return 4;
  int fd = open("{}", O_WRONLY | O_TRUNC);
  if (fd < 0) return 5;
  write(fd, "escaped\n", 8);
  return 0;
}}
)",
                                          victim.string()));
  fs::remove(rootfs / "bin/sh");
  const auto cc = SystemRunner().run_sync(
      CommandSpec("/usr/bin/cc", {"-static", "-o", (rootfs / "bin/sh").string(), source.string()}));
  ASSERT_EQ(cc.exit_code, 0) << cc.err;
  const auto e = execute_fails(stage, run("true"));
  EXPECT_EQ(e.status(), "exit code 5");  // the victim's path does not exist in the root
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(read_file(victim), "victim file 2");
}

// What a step's process may do is what a jail root may: no mounts, no devices, a jail's own pid
// space and nothing of the host's paths.
TEST_F(ExecutorTest, RunStepsHaveAJailRootsPowersOnly) {
  NEEDS_ROOT(rootfs);
  fs::copy_file(kStepJailProbe, rootfs / "bin/jail-probe");
  Stage stage;
  execute(stage, run("/bin/jail-probe caps > /caps.txt 2>&1; { /bin/busybox mkdir -p /p; "
                     "/bin/busybox mount -t proc proc /p && echo mounted >> /caps.txt; }; "
                     "echo $$ > /pid.txt; "
                     "/bin/busybox mknod /null c 1 3 || echo refused > /mknod.txt"));
  // A jail root's powers and no more (a build step has no network stack of its own), none of
  // them for a later exec to gain, and no /proc to be had.
  constexpr int kJailRoot[] = {CAP_CHOWN,      CAP_DAC_OVERRIDE, CAP_FOWNER,
                               CAP_FSETID,     CAP_KILL,         CAP_SETGID,
                               CAP_SETUID,     CAP_SETPCAP,      CAP_NET_BIND_SERVICE,
                               CAP_SYS_CHROOT, CAP_AUDIT_WRITE};
  std::uint64_t mask = 0;
  for (const int cap : kJailRoot) mask |= std::uint64_t{1} << cap;
  const std::string set = fmt::format("{:016x}", mask);
  EXPECT_EQ(read_file(rootfs / "caps.txt"), fmt::format("cap-eff: {0}\ncap-prm: {0}\ncap-bnd: "
                                                        "{0}\ncap-amb: {1:016x}\nno-new-privs: 1\n",
                                                        set, 0));
  EXPECT_EQ(read_file(rootfs / "mknod.txt"), "refused\n");
  EXPECT_FALSE(fs::exists(rootfs / "null"));
  // The shell is pid 2 of its own pid space: the jail init is 1.
  EXPECT_EQ(read_file(rootfs / "pid.txt"), "2\n");
}

// A step changes nothing the whole host shares: no sysctl (a build root has no /proc, and a step
// can make none), no key of root's keyring is read, listed or added, no user namespace made, and
// none of the calls a FreeBSD jail's Linux programs lack (io_uring, userfaultfd, inotify,
// fanotify, message queues) works.
TEST_F(ExecutorTest, RunStepsChangeNothingTheWholeHostShares) {
  NEEDS_ROOT(rootfs);
  fs::copy_file(kStepJailProbe, rootfs / "bin/jail-probe");
  const vorn::testing::SavedSysctl lease{"fs/lease-break-time"};
  const vorn::testing::SavedSysctl core_pattern{"kernel/core_pattern"};
  const std::string host_name = fmt::format("vorn-step-host-{}", ::getpid());
  const std::string inside_name = fmt::format("vorn-step-inside-{}", ::getpid());
  const vorn::testing::HostKey key(host_name);
  ASSERT_GT(key.serial, 0) << std::strerror(errno);
  Stage stage;
  execute(stage,
          run(fmt::format("{{ echo {} > /proc/sys/fs/lease-break-time && echo lease: written || "
                          "echo lease: refused; "
                          "v=$(/bin/busybox cat /proc/sys/kernel/core_pattern); "
                          "echo \"$v\" > /proc/sys/kernel/core_pattern && echo core: written || "
                          "echo core: refused; "
                          "/bin/jail-probe keys {} {}; "
                          "/bin/busybox unshare -U /bin/busybox true && echo unshare: made || echo "
                          "unshare: refused; "
                          "/bin/jail-probe userns; /bin/jail-probe absent; }} > /found.txt",
                          std::stol(lease.value) + 1, key.serial, inside_name)));
  const long inside = vorn::testing::take_host_key(inside_name);
  EXPECT_EQ(vorn::testing::host_sysctl("fs/lease-break-time"), lease.value);
  EXPECT_EQ(vorn::testing::host_sysctl("kernel/core_pattern"), core_pattern.value);
  EXPECT_LE(inside, 0) << "the step's key is in the host's keyring";
  EXPECT_EQ(read_file(rootfs / "found.txt"),
            "lease: refused\ncore: refused\nkey-read: refused\nkey-describe: refused\n"
            "key-list: refused\nkey-add: refused\nunshare: refused\nuserns-clone: refused\n"
            "userns-clone3: refused\nio-uring: refused\nuserfaultfd: refused\n"
            "inotify: refused\nfanotify: refused\nmqueue: refused\n");
}

}  // namespace
}  // namespace vorn::build
