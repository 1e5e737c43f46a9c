// `docker exec` and `docker logs` of the stock docker CLI (and the Docker SDK for Python) on the
// engine API's real router and backend: a single manager holds c1's running task, whose jail runs
// on the stand-in with its output in the task's log files; the node's exec registry and log
// streamer are the daemon's own. Skipped without a docker CLI.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <regex>

#include "tools/hostsim/testing/jail_fixture.hpp"
#include "vorn-agent/streams/exec.hpp"
#include "vorn-agent/streams/log_stream.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-backend/testing/stock_cli.hpp"
#include "vorn-base/testing/shell.hpp"

namespace hostsim::docker_cli_exec_logs_test {
namespace {

namespace fs = std::filesystem;
namespace backend_testing = vorn::backend::testing;
using testing::file_text;
using testing::JailFixture;

struct Ran {
  // Stays -1 until shell() stores the command's exit code, so a default value cannot pass for a
  // run that succeeded.
  int status = -1;
  std::string out;
  std::string err;
};

struct DockerOnStandIn : JailFixture {
  // Looked up while the fixture is constructed. When it is empty, SetUp() skips before
  // JailFixture::SetUp() and TearDown() returns before JailFixture::TearDown(), because googletest
  // runs TearDown() for a skipped test too.
  std::optional<std::string> docker = backend_testing::installed_program("docker");
  std::optional<backend_testing::SeamDoubles> seams;
  std::optional<backend_testing::SingleManager> manager;
  vorn::core::Task task;
  // The engine API on a socket below `base`, over the manager's backend.
  std::optional<backend_testing::StockCli> cli;
  fs::path socket;

  void SetUp() override {
    if (!docker) GTEST_SKIP() << "no docker CLI on this machine";
    JailFixture::SetUp();
    seams.emplace(base / "node");
    auto jails = std::make_shared<vorn::runtime::OcijailRuntime>(
        vorn::runtime::OcijailRuntime::system(ocijail_root, base / "scratch"));
    // The lookup below captures its own copy, so it does not go through `seams`. run_jail() asks
    // the same executor for the bundle directory, which is how an exec finds the jail that the
    // test started.
    auto executor = seams->executor;
    auto execs = std::make_shared<const vorn::agent::exec::ExecRegistry>(
        jails,
        [executor](const vorn::core::Id& id) -> std::optional<fs::path> {
          return executor->bundle_dir(id);
        },
        std::make_shared<vorn::TaskGroup>(rt.executor()));
    auto logs = std::make_shared<const vorn::agent::logs::LogStreamer>();
    manager.emplace(vorn::Clock::system(),
                    [doubles = seams->parts(), execs, logs](vorn::node::NodeRuntime& node) {
                      // The doubles go in first, so the exec registry and the log streamer set
                      // after them are what the node ends up with.
                      doubles(node);
                      node.execs = execs;
                      node.logs = logs;
                    });
    const auto service = backend_testing::container_service_named("c1");
    // The store says Running before any jail exists. No agent acts on the task here, so each test
    // starts the jail itself with run_jail() and changes the stored state by hand.
    task = backend_testing::task_of(service, 1, vorn::core::TaskState::Running);
    task.node_id = manager->node_id();
    manager->propose({vorn::core::StoreAction::create(vorn::core::StoreObject{service}),
                      vorn::core::StoreAction::create(vorn::core::StoreObject{task})});
    serve();
  }

  void TearDown() override {
    if (!docker) return;
    // The engine API goes down first, while the manager it serves from and the socket's directory
    // below `base` are still there.
    cli.reset();
    JailFixture::TearDown();
  }

  void serve() {
    cli.emplace(*manager, base, *docker);
    socket = cli->socket();
  }

  // The task's jail on the stand-in: its streams go to the task's log files, its bundle is where
  // the executor says.
  void run_jail(std::vector<std::string> args, std::optional<vorn::runtime::JailUser> user = {}) {
    const fs::path log_dir = seams->executor->log_dir(task.id);
    const fs::path bundle = seams->executor->bundle_dir(task.id);
    fs::create_directories(log_dir);
    fs::create_directories(bundle);
    ASSERT_EQ(run_program(testing::kRootfsScript, {(bundle / "rootfs").string()}).exit_code, 0);
    auto s = spec(std::move(args));
    s.rootfs = bundle / "rootfs";
    s.user = user;
    vorn::runtime::CreateStdio stdio;
    // A read on standard input meets end of file at once, so the jail's process never waits for
    // input.
    stdio.stdin_fd = vorn::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    stdio.stdout_fd = open_log(log_dir / "stdout.log");
    stdio.stderr_fd = open_log(log_dir / "stderr.log");
    // The jail is named by the task's id, the same id the exec registry and the test's kill() use.
    run(runtime->create(task.id.str(), bundle, std::move(s), std::nullopt, std::move(stdio)));
    run(runtime->start(task.id.str()));
  }

  // Runs one simple command: the variables in front apply to that command alone, and the
  // redirection at the end takes its standard error. All runs share `cmd.err`, so two of them must
  // not overlap.
  Ran shell(const std::string& command) {
    const std::string err_file = (base / "cmd.err").string();
    const std::string full = "DOCKER_HOST=unix://" + socket.string() +
                             " DOCKER_CONFIG=" + (base / "docker-config").string() + " " + command +
                             " 2>" + err_file;
    vorn::testing::ShellRun shell_ran = vorn::testing::run_shell(full);
    Ran ran;
    ran.out = std::move(shell_ran.out);
    ran.status = shell_ran.exit_code();
    ran.err = file_text(err_file);
    return ran;
  }
  Ran docker_cli(const std::string& args) { return shell(*docker + " " + args); }
};

TEST_F(DockerOnStandIn, ExecRunsInTheContainersJail) {
  run_jail({"sleep", "1000"});
  // The quotes hand the whole script to the container's shell, so `exit 3` ends the exec and has
  // to come back as the CLI's own exit status.
  const auto hi = docker_cli("exec c1 sh -c 'echo hi; exit 3'");
  EXPECT_EQ(hi.out, "hi\n");
  EXPECT_EQ(hi.status, 3) << hi.err;
  const auto id = docker_cli("exec -u 1001:0 c1 id -u");
  EXPECT_EQ(id.out, "1001\n") << id.err;
  EXPECT_EQ(id.status, 0);
  const auto with_stdin = docker_cli("exec -i c1 cat </dev/null");
  EXPECT_NE(with_stdin.status, 0);
  EXPECT_NE(with_stdin.err.find("Error response from daemon: stdin not supported yet"),
            std::string::npos)
      << with_stdin.err;
  // Counts what the execs left in the scratch directory. A directory that was never created counts
  // as 0, since iterating over it would throw.
  EXPECT_EQ(fs::exists(base / "scratch")
                ? std::distance(fs::directory_iterator(base / "scratch"), fs::directory_iterator())
                : 0,
            0);
}

TEST_F(DockerOnStandIn, ThePythonSdkRunsAnExecAsTheUserItNames) {
  if (shell("python3 -c 'import docker'").status != 0) GTEST_SKIP() << "no python3-docker";
  // The container's process runs as 1000, so the two execs can be told apart: the one naming 1001
  // prints 1001, the one naming nobody prints 1000.
  run_jail({"sleep", "1000"}, vorn::runtime::JailUser{1000, 1000, {}});
  const auto ran = shell(
      "python3 -c \"import docker; c = docker.DockerClient(base_url='unix://" + socket.string() +
      "', version='1.43').containers.get('c1'); print(c.exec_run('id -u', user='1001')); "
      "print(c.exec_run('id -u'))\"");
  EXPECT_EQ(ran.out,
            "ExecResult(exit_code=0, output=b'1001\\n')\n"
            "ExecResult(exit_code=0, output=b'1000\\n')\n")
      << ran.err;
}

TEST_F(DockerOnStandIn, LogsTailTimestampsAndFollowUntilTheTaskEnds) {
  run_jail({"sh", "-c", "for i in 1 2 3 4 5; do echo line $i; done; echo oops >&2; sleep 1000"});
  // The same shell writes `oops` after its five lines, so once it is in stderr.log all six lines
  // are on disk and the counts below cannot race with the writer.
  ASSERT_TRUE(wait_for_text(seams->executor->log_dir(task.id) / "stderr.log", "oops\n"));
  // The last three lines of both streams together.
  const auto tail = docker_cli("logs --tail 3 c1");
  EXPECT_EQ(tail.out, "line 4\nline 5\n");
  EXPECT_EQ(tail.err, "oops\n");
  const auto stamped = docker_cli("logs -t c1");
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z line \d)");
  std::istringstream rows(stamped.out);
  int count = 0;
  for (std::string row; std::getline(rows, row); ++count) {
    EXPECT_TRUE(std::regex_match(row, line)) << row;
  }
  EXPECT_EQ(count, 5);

  // Follow: the stream ends once the task has ended and its last output is out.
  auto following = std::async(std::launch::async, [&] { return docker_cli("logs -f c1"); });
  // The follower blocks on its own thread while the jail is killed here. The kill alone changes
  // nothing in the store, so the task's end is proposed below.
  run(runtime->kill(task.id.str(), 9));
  {
    // Takes the task as the store holds it now, so the update changes its state only. The block
    // drops the view before propose() runs.
    const vorn::cluster::StoreView view = manager->store().view();
    task = *view.task(task.id);
  }
  task.status.state = vorn::core::TaskState::Failed;
  manager->propose({vorn::core::StoreAction::update(vorn::core::StoreObject{task})});
  const auto followed = following.get();
  EXPECT_EQ(followed.out, "line 1\nline 2\nline 3\nline 4\nline 5\n");
  EXPECT_EQ(followed.status, 0) << followed.err;
}

}  // namespace
}  // namespace hostsim::docker_cli_exec_logs_test
