#include "vorn-runtime/runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/precheck.hpp"
#include "vorn-runtime/procs.hpp"
#include "vorn-runtime/testing/hooked_runner.hpp"
#include "vorn-runtime/testing/temp_dir.hpp"

namespace vorn::runtime {
namespace {

using testing::exited;
using testing::HookedRunner;
using testing::killed;
using testing::TempDir;
using vorn::testing::error_of;
using vorn::testing::run_until_done;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The argument after `flag` in a command spec.
std::string arg_after(const CommandSpec& spec, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < spec.args.size(); ++i) {
    if (spec.args[i] == flag) return spec.args[i + 1];
  }
  return {};
}

struct RuntimeFixture : ::testing::Test {
  boost::asio::io_context io;
  TempDir dir;
  std::shared_ptr<HookedRunner> runner = std::make_shared<HookedRunner>();
  const std::string ocijail_path = platform::tool_path("/usr/local/bin/ocijail");
  const std::filesystem::path root = dir.path() / "ocijail";
  const std::filesystem::path scratch = dir.path() / "scratch";
  const std::filesystem::path bundle = dir.path() / "bundle";
  OcijailRuntime runtime{Ocijail::with_runner(root, scratch, runner),
                         Mounts("/sbin/mount", "/sbin/umount", runner)};
  logging::ScopedCapture capture;

  void SetUp() override { std::filesystem::create_directories(bundle); }
  void TearDown() override {
    EXPECT_TRUE(runner->unexpected_calls().empty());
    EXPECT_EQ(runner->unmet(), 0U);
  }

  std::vector<std::string> ocijail(std::vector<std::string> args) const {
    std::vector<std::string> argv{ocijail_path, "--root", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> create_argv(const std::string& id) const {
    return ocijail({"create", "-b", bundle.string(), "--pid-file", (bundle / "pid").string(), id});
  }
  BundleSpec spec() const {
    BundleSpec s;
    s.rootfs = dir.path() / "rootfs";
    s.args = {"/bin/sh"};
    s.cwd = "/";
    return s;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return run_until_done(io, std::move(task));
  }
};

TEST_F(RuntimeFixture, CreateWritesTheConfigAndReadsThePid) {
  runner->expect(create_argv("web"), exited(0), [](const CommandSpec& s) {
    put_text(arg_after(s, "--pid-file"), "4242\n");
    EXPECT_EQ(s.stdout_to.kind, Stdio::Kind::null);
  });
  EXPECT_EQ(run(runtime.create("web", bundle, spec(), std::nullopt, CreateStdio{})), 4242);
  EXPECT_EQ(file_text(bundle / "config.json"), config_json(build_config(spec())));
  EXPECT_TRUE(
      capture.contains({.level = logging::Level::info,
                        .message = "jail created",
                        .fields = {{"pid", "4242"}, {"jail_id", "web"}, {"platform", "Freebsd"}}}));
  EXPECT_TRUE(capture.contains({.level = logging::Level::debug,
                                .message = "running ocijail create",
                                .fields = {{"jail_id", "web"}}}));
}

TEST_F(RuntimeFixture, CreateRefusesRelativePaths) {
  auto relative_rootfs = spec();
  relative_rootfs.rootfs = "rootfs";
  EXPECT_EQ(
      error_of([&] { run(runtime.create("web", bundle, relative_rootfs, std::nullopt, {})); }),
      "container 'web': rootfs path rootfs must be absolute");
  EXPECT_FALSE(std::filesystem::exists(bundle / "config.json"));

  // A relative bundle reaches the same directory from here, but ocijail would not find it.
  const auto relative = std::filesystem::relative(bundle);
  ASSERT_TRUE(relative.is_relative());
  EXPECT_EQ(error_of([&] { run(runtime.create("web", relative, spec(), std::nullopt, {})); }),
            "bundle path " + relative.string() +
                " must be absolute (ocijail resolves it against its own cwd)");
  EXPECT_TRUE(std::filesystem::exists(bundle / "config.json"));
  EXPECT_TRUE(runner->calls().empty());
}

// A program its root file system does not hold is refused before the jail is made.
TEST_F(RuntimeFixture, CreateRefusesAProgramTheRootDoesNotHold) {
  std::filesystem::create_directories(dir.path() / "rootfs" / "bin");
  EXPECT_EQ(error_of([&] { run(runtime.create("web", bundle, spec(), std::nullopt, {})); }),
            "container 'web': exec: /bin/sh: No such file or directory");
  auto bare = spec();
  bare.args = {"nosuchcmd", "-x"};
  try {
    run(runtime.create("web", bundle, bare, std::nullopt, {}));
    ADD_FAILURE() << "the create succeeded";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.kind(), RuntimeError::Kind::ProgramNotFound);
    EXPECT_STREQ(e.what(),
                 "container 'web': exec: nosuchcmd: No such file or directory (executable file "
                 "not found in $PATH)");
  }
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(bundle / "config.json"));
}

TEST_F(RuntimeFixture, CreateWithAnEmptyPidFile) {
  runner->expect(create_argv("web"), exited(0),
                 [](const CommandSpec& s) { put_text(arg_after(s, "--pid-file"), ""); });
  EXPECT_EQ(error_of([&] { run(runtime.create("web", bundle, spec(), std::nullopt, {})); }),
            "pid file " + (bundle / "pid").string() + " for container 'web' held \"\", not a pid");
}

TEST_F(RuntimeFixture, FailedCreateQuotesOnlyWhatItAppended) {
  const auto log = dir.path() / "web.log";
  put_text(log, "an earlier run said this\n");
  CreateStdio stdio;
  stdio.stdout_fd = UniqueFd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  stdio.stderr_fd = UniqueFd(::open(log.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  runner->expect(create_argv("web"), exited(1), [](const CommandSpec& s) {
    ASSERT_EQ(s.stderr_to.kind, Stdio::Kind::fd);
    ASSERT_EQ(::write(s.stderr_to.fd, "jail: boom\n", 11), 11);
  });
  const auto text =
      error_of([&] { run(runtime.create("web", bundle, spec(), std::nullopt, std::move(stdio))); });
  const auto argv = create_argv("web");
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  EXPECT_EQ(text, "`" + render_argv(ocijail_path, args) +
                      "` for container 'web' failed with exit code 1; stderr: \"jail: boom\"");
}

TEST_F(RuntimeFixture, ConcurrentExecsUseTwoProcessFiles) {
  std::vector<std::string> seen;
  auto hook = [&seen](const CommandSpec& s) {
    const std::string file = arg_after(s, "--process");
    seen.push_back(file);
    EXPECT_EQ(file_text(file), R"({"terminal":false,"args":["/bin/true"],"cwd":"/"})");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  for (int i = 0; i < 2; ++i) {
    runner->expect(ocijail({"exec", "--process", "*", "web"}), exited(0), hook);
  }
  const ProcessSpec process{false, std::nullopt, {"/bin/true"}, {}, "/"};
  auto one = boost::asio::co_spawn(io, runtime.exec("web", process, {}), boost::asio::use_future);
  auto two = boost::asio::co_spawn(io, runtime.exec("web", process, {}), boost::asio::use_future);
  while (one.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         two.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) io.restart();
  }
  EXPECT_EQ(one.get(), 0);
  EXPECT_EQ(two.get(), 0);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_NE(seen[0], seen[1]);
  for (const auto& f : seen) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(std::filesystem::path(seen[0]).filename().string().rfind("exec-web-", 0), 0U);
}

TEST_F(RuntimeFixture, ExecAnswersTheProcessCodeOrNotFound) {
  const auto log = dir.path() / "exec.err";
  auto stdio_for_log = [&] {
    CreateStdio stdio;
    stdio.stderr_fd = UniqueFd(::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600));
    return stdio;
  };
  const ProcessSpec process{false, std::nullopt, {"/bin/false"}, {}, "/"};
  runner->expect(ocijail({"exec", "--process", "*", "web"}), exited(3));
  EXPECT_EQ(run(runtime.exec("web", process, stdio_for_log())), 3);
  runner->expect(ocijail({"exec", "--process", "*", "web"}), killed(9));
  EXPECT_EQ(run(runtime.exec("web", process, stdio_for_log())), 128 + 9);
  runner->expect(ocijail({"exec", "--process", "*", "web"}), killed(15));
  EXPECT_EQ(run(runtime.exec("web", process, stdio_for_log())), 128 + 15);
  runner->expect(ocijail({"exec", "--process", "*", "web"}), exited(1), [](const CommandSpec& s) {
    const std::string_view text = "opening state lock: No such file or directory\n";
    ASSERT_EQ(::write(s.stderr_to.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  });
  const auto error = error_of([&] { run(runtime.exec("web", process, stdio_for_log())); });
  EXPECT_EQ(error.rfind("container 'web' is unknown to ocijail", 0), 0U) << error;
  EXPECT_TRUE(capture.contains({.level = logging::Level::debug,
                                .message = "exec finished",
                                .fields = {{"exit_code", "3"}}}));
}

TEST_F(RuntimeFixture, DetachedExecAnswersThePidOrTheClassifiedFailure) {
  const auto pid_file = dir.path() / "probe.pid";
  const auto out = dir.path() / "probe.out";
  auto streams = [&] {
    CreateStdio stdio;
    stdio.stderr_fd = UniqueFd(::open(out.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600));
    return stdio;
  };
  const ProcessSpec probe{false, std::nullopt, {"/bin/check"}, {}, "/"};
  const auto argv =
      ocijail({"exec", "--process", "*", "--detach", "--pid-file", pid_file.string(), "web"});
  runner->expect(argv, exited(0),
                 [](const CommandSpec& s) { put_text(arg_after(s, "--pid-file"), "77\n"); });
  EXPECT_EQ(run(runtime.ocijail().exec_detached("web", probe, pid_file, streams())), 77);
  runner->expect(argv, exited(1), [](const CommandSpec& s) {
    const std::string_view text = "2024-05-01T10:00:00Z: web: not in \"running\" state\n";
    ASSERT_EQ(::write(s.stderr_to.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  });
  try {
    run(runtime.ocijail().exec_detached("web", probe, pid_file, streams()));
    ADD_FAILURE() << "a refused exec succeeded";
  } catch (const OcijailError& e) {
    EXPECT_EQ(e.kind(), OcijailError::Kind::WrongState);
    EXPECT_EQ(e.detail(), "web: not in \"running\" state");
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "both process files removed";
}

TEST_F(RuntimeFixture, ReconcileListSkipsVanishedAndForeignEntries) {
  const std::string list = R"([{"id":"a","bundle":"/b/a","pid":7,"status":"running"},)"
                           R"({"id":"gone","bundle":"/b/g","status":"stopped"},)"
                           R"({"id":"web.1","bundle":"/b/w","status":"running"}])";
  runner->expect(ocijail({"list", "-f", "json"}), exited(0, "\n" + list + "\n"));
  runner->expect(ocijail({"state", "a"}),
                 exited(0, R"({"id":"a","status":"running","pid":7,"bundle":"/b/a"})"));
  runner->expect(ocijail({"state", "gone"}),
                 exited(1, "", "opening state lock: No such file or directory"));
  const auto states = run(runtime.reconcile_list());
  ASSERT_EQ(states.size(), 1U);
  EXPECT_EQ(states[0].id, "a");
  EXPECT_TRUE(capture.contains({.level = logging::Level::debug,
                                .target = std::string(kRuntimeTarget),
                                .message = "container vanished during reconcile listing",
                                .fields = {{"jail_id", "gone"}}}));
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .target = std::string(kRuntimeTarget),
                                .message = "skipping non-Vorn entry in ocijail state db",
                                .fields = {{"jail_id", "web.1"}}}));

  runner->expect(ocijail({"list", "-f", "json"}),
                 exited(1, "",
                        "error: directory_iterator::directory_iterator: No such file or "
                        "directory [/r]\n"));
  EXPECT_TRUE(run(runtime.reconcile_list()).empty());

  runner->expect(ocijail({"list", "-f", "json"}), exited(0, list));
  runner->expect(ocijail({"state", "a"}), exited(1, "", "permission denied"));
  EXPECT_EQ(error_of([&] { run(runtime.reconcile_list()); }).rfind("`", 0), 0U);

  runner->expect(ocijail({"list", "-f", "json"}), exited(0, "["));
  const auto unparsed = error_of([&] { run(runtime.reconcile_list()); });
  EXPECT_NE(unparsed.find(": list JSON did not parse: EOF while parsing"), std::string::npos)
      << unparsed;
}

TEST_F(RuntimeFixture, StateStartKill) {
  runner->expect(ocijail({"state", "web"}),
                 exited(0,
                        "\n\n  {\"id\":\"web\",\"status\":\"running\",\"pid\":9,"
                        "\"bundle\":\"/b\"}  \n"));
  const auto state = run(runtime.state("web"));
  EXPECT_EQ(state.status, RuntimeStatus::Running);
  EXPECT_EQ(state.pid, 9);
  runner->expect(ocijail({"state", "web"}),
                 exited(0, "\n  {\"id\":\"web\",\"status\":\"paused\",\"bundle\":\"/b\"}\n\n"));
  EXPECT_NE(error_of([&] { run(runtime.state("web")); })
                .find("state JSON did not parse: unknown variant `paused`, expected one of "
                      "`created`, `running`, `stopped`"),
            std::string::npos);
  runner->expect(ocijail({"start", "web"}), exited(0));
  run(runtime.start("web"));
  EXPECT_TRUE(capture.contains({.message = "jail started", .fields = {{"jail_id", "web"}}}));
  runner->expect(ocijail({"kill", "web", "15"}),
                 exited(1, "", "opening state lock: No such file or directory\n"));
  try {
    run(runtime.kill("web", 15));
    ADD_FAILURE() << "kill of an unknown container succeeded";
  } catch (const RuntimeError& e) {
    EXPECT_TRUE(e.is_not_found());
  }
  EXPECT_EQ(error_of([&] { run(runtime.kill("-web", 15)); }),
            "container id \"-web\" is not a valid jail name: leading '-' would parse as a flag");
}

TEST_F(RuntimeFixture, DeleteSweepsWhatItLeakedDeepestFirst) {
  const std::string rootfs = (dir.path() / "rootfs").string();
  runner->expect(ocijail({"delete", "--force", "web"}), exited(0));
  runner->expect(
      {"/sbin/mount", "-p"},
      exited(0, "zroot/c/web\t" + rootfs + "\tzfs\trw\t0\t0\ndevfs\t" + rootfs +
                    "/dev\tdevfs\trw\t0\t0\nfdescfs\t" + rootfs + "/dev/fd\tfdescfs\trw\t0\t0\n"));
  runner->expect({"/sbin/umount", rootfs + "/dev/fd"}, exited(0));
  runner->expect({"/sbin/umount", rootfs + "/dev"}, exited(0));
  const auto report = run(runtime.delete_jail("web", rootfs, true));
  EXPECT_EQ(report.leaked_mounts,
            (std::vector<std::filesystem::path>{rootfs + "/dev/fd", rootfs + "/dev"}));
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .message = "jail deleted; swept mounts ocijail delete leaked",
                                .fields = {{"leaked", "2"}, {"force", "true"}}}));

  // An id ocijail does not know: the classified error, and the mount table is not read.
  runner->expect(ocijail({"delete", "gone"}),
                 exited(1, "", "opening state lock: No such file or directory\n"));
  try {
    run(runtime.delete_jail("gone", rootfs, false));
    ADD_FAILURE() << "delete of an unknown container succeeded";
  } catch (const RuntimeError& e) {
    EXPECT_TRUE(e.is_not_found());
  }

  runner->expect(ocijail({"delete", "web"}), exited(0));
  runner->expect({"/sbin/mount", "-p"}, exited(0, "zroot/c/web\t" + rootfs + "\tzfs\trw\t0\t0\n"));
  EXPECT_TRUE(run(runtime.delete_jail("web", rootfs, false)).leaked_mounts.empty());
  EXPECT_TRUE(capture.contains(
      {.level = logging::Level::info, .message = "jail deleted; no leaked mounts"}));
}

TEST_F(RuntimeFixture, PrecheckRefusesWhatTheHostCannotRun) {
  const std::string sysctl = platform::tool_path("/sbin/sysctl");
  const std::vector<std::string> probe{sysctl, "-n", "compat.linux.osrelease"};
  struct Case {
    std::vector<std::string> args;
    JailPlatform platform;
    std::optional<CommandOutput> probe;  // none: no probe runs
    std::string error;
  };
  const std::string init_text =
      ": image runs \"{}\" as PID 1; FreeBSD jails provide no PID namespace or cgroups, so "
      "systemd/init cannot run (it dies silently under the linuxulator). Use an image with a "
      "plain foreground entrypoint";
  auto pid_one = [&](const std::string& entry) {
    std::string text = "container 'web'" + init_text;
    text.replace(text.find("{}"), 2, entry);
    return text;
  };
  const Case cases[] = {
      {{},
       JailPlatform::Freebsd,
       std::nullopt,
       "container 'web' has an empty entrypoint (process.args must not be empty)"},
      {{},
       JailPlatform::Linux,
       std::nullopt,
       "container 'web' has an empty entrypoint (process.args must not be empty)"},
      {{"/sbin/init"}, JailPlatform::Linux, std::nullopt, pid_one("/sbin/init")},
      {{"/usr/lib/systemd/systemd", "--system"},
       JailPlatform::Linux,
       std::nullopt,
       pid_one("/usr/lib/systemd/systemd")},
      {{"init"}, JailPlatform::Linux, std::nullopt, pid_one("init")},
      {{"/sbin/init"}, JailPlatform::Freebsd, std::nullopt, "ok"},
      {{"/sbin/initd"}, JailPlatform::Linux, exited(0, "5.15.0\n"), "ok"},
      {{"my-init"}, JailPlatform::Linux, exited(0, "5.15.0\n"), "ok"},
      {{"/opt/init/"}, JailPlatform::Linux, exited(0, "5.15.0\n"), "ok"},
      {{"/bin/sh"},
       JailPlatform::Linux,
       exited(1, "", "sysctl: unknown oid 'compat.linux'\n"),
       "container 'web' needs the linuxulator but it is not available on this host (probe `" +
           sysctl +
           " -n compat.linux.osrelease` failed with exit code 1; stderr: \"sysctl: unknown oid "
           "'compat.linux'\"). Load the linux kernel modules (linux_enable=\"YES\" in rc.conf, "
           "then `service linux start`) or schedule the task on a linux-capable node"},
  };
  for (const auto& c : cases) {
    if (c.probe) runner->expect(probe, *c.probe);
    EXPECT_EQ(error_of([&] { run(check_platform(*runner, "web", c.args, c.platform)); }), c.error);
    EXPECT_EQ(runner->unmet(), 0U);
  }
  runner->expect_spawn_error(probe, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_NE(error_of([&] {
              run(check_platform(*runner, "web", {"/bin/sh"}, JailPlatform::Linux));
            }).find("failed with a start failure; stderr: \"No such file or directory\")"),
            std::string::npos);
  EXPECT_TRUE(capture.contains({.message = "linuxulator available",
                                .fields = {{"osrelease", "5.15.0"}, {"jail_id", "web"}}}));
  EXPECT_EQ(entrypoint_basename("/a/b"), "b");
  EXPECT_EQ(entrypoint_basename("/a/"), "");
  EXPECT_EQ(entrypoint_basename("plain"), "plain");
}

TEST(SignalProcess, RefusesBadInputAndReportsGoneProcesses) {
  EXPECT_EQ(error_of([] { signal_process(0, 15); }),
            "cannot signal pid 0: only a positive pid can be signalled");
  EXPECT_EQ(error_of([] { signal_process(-1, 15); }),
            "cannot signal pid -1: only a positive pid can be signalled");
  EXPECT_EQ(error_of([] { signal_process(1234, 32); }),
            "cannot signal pid 1234: 32 is not a valid signal number");
  EXPECT_EQ(error_of([] { signal_process(1234, -1); }),
            "cannot signal pid 1234: -1 is not a valid signal number");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(signal_process(child, 0)) << "a reaped process is gone";
  EXPECT_TRUE(signal_process(::getpid(), 0));
  EXPECT_EQ(SignalError::kill(EPERM, 1, 9).message(),
            "kill(1, 9) failed: EPERM: Operation not permitted");
}

}  // namespace
}  // namespace vorn::runtime

namespace vorn::runtime {
namespace {

TEST(RuntimeErrorText, WrappedErrorsShowTheirOwnText) {
  const auto ocijail = OcijailError::relative_bundle("b");
  EXPECT_EQ(RuntimeError(ocijail).message(), ocijail.message());
  EXPECT_EQ(RuntimeError(ocijail).kind(), RuntimeError::Kind::Ocijail);
  const auto mount = MountError::spawn("/sbin/mount -p", "Permission denied");
  EXPECT_EQ(RuntimeError(mount).message(), "failed to spawn `/sbin/mount -p`: Permission denied");
  const auto devfs = DevfsError::failed("/sbin/devfs rule -s 5000 show", 1, "\n");
  EXPECT_EQ(RuntimeError(devfs).message(),
            "`/sbin/devfs rule -s 5000 show` failed with exit code 1; stderr: (empty)");
  const auto watch = platform::ExitWatchError::kqueue(7, EMFILE);
  EXPECT_EQ(RuntimeError(watch).message(),
            "kqueue(2) failed while setting up the exit watch for pid 7: EMFILE: Too many open "
            "files");
  EXPECT_NE(RuntimeError(watch).exit_watch(), nullptr);
  EXPECT_FALSE(RuntimeError(watch).is_not_found());
}

TEST(RuntimeBundleConfig, AMissingBundleDirectoryIsAWriteError) {
  boost::asio::io_context io;
  BundleSpec spec;
  spec.rootfs = "/c/web";
  spec.args = {"/bin/sh"};
  const std::filesystem::path missing = "/nonexistent/vorn/bundle";
  EXPECT_EQ(error_of([&] {
              run_until_done(io, OcijailRuntime::write_bundle_config("web", missing, spec));
            }),
            "container 'web': cannot write bundle config /nonexistent/vorn/bundle/config.json: No "
            "such file or directory");
}

}  // namespace
}  // namespace vorn::runtime
