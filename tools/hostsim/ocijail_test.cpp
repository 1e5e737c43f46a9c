// The ocijail stand-in driven through the daemon's own jail runtime: real containers in
// namespaces around a busybox root file system, their logs, their exit records and their
// refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "tools/hostsim/testing/jail_fixture.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-platform/exit_watch.hpp"
#include "vorn-platform/sim/mount_records.hpp"

namespace hostsim::ocijail_test {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::HeldPidNamespace;
using testing::JailFixture;
using testing::mounts_below;
using testing::running_in_namespace;
using vorn::platform::ExitStatus;
using vorn::runtime::OcijailError;
using vorn::runtime::RuntimeError;
using vorn::runtime::RuntimeStatus;

std::string ns_of(const std::string& pid, const char* kind) {
  return fs::read_symlink(fs::path("/proc") / pid / "ns" / kind).string();
}

// The kind of the ocijail error a runtime operation failed with.
template <typename F>
std::optional<OcijailError::Kind> ocijail_kind_of(F&& operation, std::string* message = nullptr) {
  try {
    operation();
  } catch (const RuntimeError& e) {
    if (message != nullptr) *message = e.what();
    if (e.ocijail() != nullptr) return e.ocijail()->kind();
  }
  return std::nullopt;
}

using Ocijail = JailFixture;

TEST_F(Ocijail, RunsTheEntrypointInItsOwnNamespacesWithItsStreamsInTheLogs) {
  auto s = spec({"sh", "-c", "echo out; echo err >&2; hostname; ps; exec sleep 1000"});
  s.hostname = "c1";
  s.vnet = true;
  const auto pid = create("c1", s);
  EXPECT_EQ(file_text(bundle_of("c1") / "pid"), std::to_string(pid));
  EXPECT_EQ(run(runtime->state("c1")).status, RuntimeStatus::Created);
  EXPECT_EQ(run(runtime->state("c1")).pid, pid);
  EXPECT_EQ(file_text(base / "c1.err"), "");  // nothing on standard error on success

  run(runtime->start("c1"));
  ASSERT_TRUE(wait_for_text(base / "c1.out", "COMMAND\n"));
  ASSERT_TRUE(wait_for_text(base / "c1.out", "sleep"));
  const auto state = run(runtime->state("c1"));
  EXPECT_EQ(state.status, RuntimeStatus::Running);
  EXPECT_EQ(state.jid(), 1);
  const std::string out = file_text(base / "c1.out");
  EXPECT_EQ(out.substr(0, 7), "out\nc1\n");
  EXPECT_EQ(file_text(base / "c1.err"), "err\n");
  // ps inside sees the jail only: its init (pid 1), the shell and ps itself.
  std::vector<int> pids;
  std::istringstream rows(out.substr(out.find("COMMAND\n") + 8));
  for (std::string row; std::getline(rows, row);) {
    int p = 0;
    if (std::istringstream(row) >> p) pids.push_back(p);
  }
  ASSERT_EQ(pids.size(), 3U) << out;
  EXPECT_EQ(pids[0], 1);
  for (const char* kind : {"pid", "uts", "ipc", "mnt", "net"}) {
    EXPECT_NE(ns_of(std::to_string(pid), kind), ns_of("self", kind)) << kind;
  }
  // The vnet jail has its own loopback, up.
  const auto lo = run_program("/bin/sh", {"-c", "nsenter --net=/proc/" + std::to_string(pid) +
                                                    "/ns/net ip -o link show lo"});
  EXPECT_NE(lo.out.find("UP"), std::string::npos) << lo.out;
}

// State reads racing a create answer that there is no such container (before the create made
// its lock) or, once the create is done, its created state; never a missing state file.
TEST_F(Ocijail, StateReadsDuringACreateWaitForTheCreate) {
  constexpr int kReaders = 6;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string id = "r" + std::to_string(attempt);
    std::atomic<bool> created{false};
    std::mutex mutex;
    std::vector<std::string> refusals;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        while (!created) {
          const auto read = ocijail({"state", id});
          const std::lock_guard lock(mutex);
          if (read.exit_code != 0) {
            refusals.push_back(read.err);
          } else if (read.out.find("\"status\": \"created\"") == std::string::npos) {
            refusals.push_back(read.out);
          }
        }
      });
    }
    create(id, spec({"sleep", "1000"}));
    created = true;
    for (auto& reader : readers) reader.join();
    for (const auto& refusal : refusals) {
      EXPECT_NE(refusal.find("opening state lock"), std::string::npos) << refusal;
    }
    EXPECT_EQ(run(runtime->state(id)).status, RuntimeStatus::Created);
  }
}

TEST_F(Ocijail, KillAndExitAreRecordedForTheExitWatch) {
  const auto sleeper = create("c1", spec({"sleep", "1000"}));
  const auto quitter = create("c2", spec({"sh", "-c", "exit 3"}));
  auto sleeper_end = watch(sleeper);
  auto quitter_end = watch(quitter);
  run(runtime->start("c1"));
  run(runtime->start("c2"));
  run(runtime->kill("c1", 15));
  EXPECT_EQ(sleeper_end.get(), (ExitStatus{std::nullopt, 15}));
  EXPECT_EQ(quitter_end.get(), (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(run(runtime->state("c1")).status, RuntimeStatus::Stopped);
  EXPECT_EQ(run(runtime->state("c1")).pid, sleeper);  // the pid is kept once stopped
  EXPECT_EQ(run(runtime->state("c2")).status, RuntimeStatus::Stopped);
  // A stopped container takes a signal without complaint: there is nothing left to send it to.
  run(runtime->kill("c1", 15));
  std::vector<std::string> records;
  for (const auto& entry : fs::directory_iterator(sim / "exits")) {
    records.push_back(file_text(entry.path()));
  }
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{"{\"code\":3}\n", "{\"signal\":15}\n"}));
}

TEST_F(Ocijail, RefusesWhatItsStateDoesNotAllow) {
  // No state directory yet: the listing is empty, not an error.
  EXPECT_EQ(run(runtime->reconcile_list()).size(), 0U);
  const auto missing_root = ocijail({"list", "-f", "json"});
  EXPECT_EQ(missing_root.err, "ocijail: directory_iterator::directory_iterator: " +
                                  ocijail_root.string() + ": No such file or directory\n");

  create("c1", spec({"sleep", "1000"}));
  run(runtime->start("c1"));
  std::string message;
  EXPECT_EQ(ocijail_kind_of([&] { run(runtime->start("c1")); }, &message),
            OcijailError::Kind::WrongState);
  EXPECT_NE(message.find("container c1 is not in \"created\" state"), std::string::npos) << message;
  const auto second = ocijail({"start", "c1"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(
      std::regex_match(second.err, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: )"
                                              R"(container c1 is not in "created" state\n)")))
      << second.err;
  EXPECT_EQ(ocijail_kind_of([&] {
              create("c1", spec({"sleep", "1"}));
            }),
            OcijailError::Kind::AlreadyExists);
  EXPECT_EQ(file_text(base / "c1.err"), "ocijail: container c1 exists\n");
  EXPECT_EQ(ocijail_kind_of([&] { run(runtime->state("nope")); }), OcijailError::Kind::NotFound);
  EXPECT_EQ(ocijail({"state", "nope"}).err,
            "ocijail: opening state lock: " + (ocijail_root / "nope/state.lock").string() +
                ": No such file or directory\n");
  EXPECT_EQ(ocijail({"delete", "c1"}).exit_code, 1);  // still running, not forced
  EXPECT_EQ(ocijail({"bogus"}).exit_code, 2);
  EXPECT_EQ(ocijail({"kill", "c1", "TERMINATE"}).exit_code, 2);
  // A stand-in that is not set up has failed (1); it did not refuse its arguments (2).
  const auto unset =
      run_program("/usr/bin/env",
                  {"-u", "VORN_HOSTSIM_ROOT", testing::kPrefix + "/usr/local/bin/ocijail", "list"});
  EXPECT_EQ(unset.exit_code, 1) << unset.err;
  EXPECT_NE(unset.err.find("VORN_HOSTSIM_ROOT is not set"), std::string::npos) << unset.err;

  const auto listed = run(runtime->reconcile_list());
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].id, "c1");
  EXPECT_EQ(listed[0].status, RuntimeStatus::Running);
}

TEST_F(Ocijail, WithoutTheContainerRulesetNothingIsMounted) {
  ASSERT_EQ(tool("/sbin/devfs", {"rule", "-s", "5000", "delset"}).exit_code, 0);
  EXPECT_EQ(ocijail_kind_of([&] {
              create("c1", spec({"sleep", "1000"}));
            }),
            OcijailError::Kind::Failed);
  EXPECT_NE(file_text(base / "c1.err").find("devfs ruleset 5000 does not exist"),
            std::string::npos);
  EXPECT_EQ(mounts_below(base), std::vector<std::string>{});
  EXPECT_EQ(ocijail({"list", "-f", "json"}).out, "null\n");
}

TEST_F(Ocijail, DeleteEndsEveryProcessOfTheJailAndUnmountsItsFileSystems) {
  const auto pid = create("c1", spec({"sh", "-c", "sleep 1000 & sleep 1000"}));
  run(runtime->start("c1"));
  ASSERT_FALSE(mounts_below(rootfs_of("c1")).empty());
  const HeldPidNamespace held(pid);
  const std::string& pid_ns = held.link;
  ASSERT_EQ(ocijail({"delete", "--force", "c1"}).exit_code, 0);
  EXPECT_EQ(mounts_below(base), std::vector<std::string>{});
  EXPECT_EQ(running_in_namespace(pid_ns), std::vector<std::string>{});
  EXPECT_EQ(ocijail_kind_of([&] { run(runtime->state("c1")); }), OcijailError::Kind::NotFound);
}

// What runs in a jail when it is deleted: its main process and what it starts, and what was
// exec'd into it, in the foreground (an ocijail process waiting outside the jail's pid
// namespace) and detached.
struct BusyJailCase {
  const char* name;
  std::vector<std::string> main;
  std::vector<std::string> foreground_exec;  // empty: none
  std::vector<std::string> detached_exec;    // empty: none
};

TEST_F(Ocijail, DeleteLeavesNoProcessOfTheJailWhateverItRuns) {
  const std::vector<BusyJailCase> cases{
      // Many processes: the kernel ends them one by one after the init's kill.
      {"background",
       {"sh", "-c", "for i in $(seq 300); do sleep 1000 & done; echo up > /up; sleep 1000"},
       {},
       {}},
      // Forks without a pause, so that a fork is under way when the jail ends.
      {"forking", {"sh", "-c", "echo up > /up; while :; do true & done"}, {}, {}},
      {"exec",
       {"sh", "-c", "echo up > /up; sleep 1000"},
       {"sh", "-c", "sleep 1000 & echo up > /exec-up; while :; do true & done"},
       {"sh", "-c", "while :; do true & done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("busy-") + c.name;
    const auto pid = create(id, spec(c.main));
    run(runtime->start(id));
    ASSERT_TRUE(wait_for_text(rootfs_of(id) / "up", "up"));
    // Held until the last look, so that its number names no later jail's namespace.
    const HeldPidNamespace held(pid);
    const std::string& pid_ns = held.link;
    ASSERT_EQ(pid_ns, ns_of(std::to_string(pid), "pid"));
    std::thread foreground;
    if (!c.foreground_exec.empty()) {
      const fs::path process = base / (id + "-process.json");
      std::ofstream(process) << nlohmann::json{
          {"args", c.foreground_exec}, {"env", {"PATH=/bin"}}, {"cwd", "/"}};
      foreground = std::thread([this, process, id] {
        ocijail({"exec", "--process", process.string(), id});
      });
      ASSERT_TRUE(wait_for_text(rootfs_of(id) / "exec-up", "up"));
    }
    if (!c.detached_exec.empty()) {
      vorn::runtime::ProcessSpec process;
      process.args = c.detached_exec;
      process.env = {"PATH=/bin"};
      process.cwd = "/";
      const auto exec_pid = run(runtime->ocijail().exec_detached(
          id, process, base / (id + "-detached.pid"), logs(id + "-detached")));
      EXPECT_EQ(ns_of(std::to_string(exec_pid), "pid"), pid_ns);
    }
    ASSERT_GT(running_in_namespace(pid_ns).size(), 1U);
    const auto deleted = ocijail({"delete", "--force", id});
    // Looked at as soon as the delete returned: nothing of the jail runs any more.
    const auto left = running_in_namespace(pid_ns);
    EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_EQ(left, std::vector<std::string>{});
    if (foreground.joinable()) foreground.join();
    EXPECT_EQ(mounts_below(rootfs_of(id)), std::vector<std::string>{});
  }
}

struct ExecCase {
  std::vector<std::string> args;
  std::optional<int> code;
};

TEST_F(Ocijail, ExecRunsInTheJailAndPassesTheCodeOn) {
  auto s = spec({"sleep", "1000"});
  s.hostname = "jailhost";
  create("c1", s);
  run(runtime->start("c1"));
  const std::vector<ExecCase> cases{
      {{"hostname"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"no-such-program"}, 127},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9},
  };
  for (const auto& c : cases) {
    vorn::runtime::ProcessSpec process;
    process.args = c.args;
    process.env = {"PATH=/bin"};
    process.cwd = "/";
    EXPECT_EQ(run(runtime->exec("c1", process, logs("exec"))), c.code) << c.args[0];
  }
  EXPECT_EQ(file_text(base / "exec.out"), "jailhost\n");
  EXPECT_NE(file_text(base / "exec.err").find("no-such-program"), std::string::npos);
}

// A program found on the PATH that cannot be run says why, not that there is no such program.
TEST_F(Ocijail, AnExecThatCannotStartItsProgramSaysWhy) {
  create("c1", spec({"sleep", "1000"}));
  run(runtime->start("c1"));
  vorn::runtime::ProcessSpec process;
  process.args = {"sh", "-c", "true"};
  process.env = {"PATH=/bin"};
  // One entry longer than the kernel takes of any single one (128 KiB), whatever the stack limit.
  process.env.push_back("V=" + std::string(200'000, 'x'));
  process.cwd = "/";
  EXPECT_EQ(run(runtime->exec("c1", process, logs("big"))), 127);
  const std::string err = file_text(base / "big.err");
  EXPECT_NE(err.find("ocijail: exec: sh: Argument list too long"), std::string::npos) << err;
  EXPECT_EQ(err.find("No such file"), std::string::npos) << err;
}

TEST_F(Ocijail, DetachedExecLeavesAnExitRecord) {
  const auto main_pid = create("c1", spec({"sleep", "1000"}));
  run(runtime->start("c1"));
  vorn::runtime::ProcessSpec process;
  // It ends once the test has looked at its namespaces (a fixed sleep could end it first on a
  // busy machine).
  process.args = {"sh", "-c", "while [ ! -e /tmp/looked ]; do sleep 0.05; done; exit 4"};
  process.cwd = "/";
  const auto pid =
      run(runtime->ocijail().exec_detached("c1", process, base / "probe.pid", logs("probe")));
  EXPECT_EQ(ns_of(std::to_string(pid), "pid"), ns_of(std::to_string(main_pid), "pid"));
  EXPECT_EQ(ns_of(std::to_string(pid), "mnt"), ns_of(std::to_string(main_pid), "mnt"));
  fs::create_directories(rootfs_of("c1") / "tmp");
  std::ofstream(rootfs_of("c1") / "tmp" / "looked").flush();
  EXPECT_EQ(watch(pid).get(), (ExitStatus{4, std::nullopt}));

  auto main_end = watch(main_pid);
  run(runtime->kill("c1", 9));
  EXPECT_EQ(main_end.get(), (ExitStatus{std::nullopt, 9}));
  // A stopped container runs nothing more: ocijail refuses, and the wrapper hands its code on.
  EXPECT_EQ(run(runtime->exec("c1", process, logs("late"))), 1);
  EXPECT_NE(file_text(base / "late.err").find("container c1 is not in \"running\" state"),
            std::string::npos);
}

TEST_F(Ocijail, ParallelCreatesKeepTheStateWhole) {
  ASSERT_EQ(run_program(testing::kRootfsScript, {(base / "shared").string()}).exit_code, 0);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<std::string>> jids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
        const fs::path b = base / ("pb-" + id);
        fs::create_directories(b);
        const nlohmann::json config{
            {"ociVersion", "1.0.2"},
            {"process", {{"args", {"true"}}, {"cwd", "/"}}},
            {"root", {{"path", (base / "shared").string()}}},
            {"mounts", {{{"destination", "/mnt/" + id}, {"type", "tmpfs"}, {"source", "tmpfs"}}}}};
        std::ofstream(b / "config.json") << config.dump();
        // Through the wrapper, with files as the streams: the jail holds them for its life.
        try {
          run(runtime->ocijail().create(id, b, b / "pid", std::nullopt, logs(id)));
        } catch (const std::exception& e) {
          jids[t].push_back(std::string("create failed: ") + e.what());
          continue;
        }
        const auto state = nlohmann::json::parse(ocijail({"state", id}).out);
        jids[t].push_back(state["annotations"]["org.freebsd.jail.jid"].get<std::string>());
        ocijail({"delete", "--force", id});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : jids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& jid : distinct) EXPECT_EQ(jid.find("create failed"), std::string::npos) << jid;
  const auto jails = vorn::platform::sim::read_jail_table(sim);
  EXPECT_EQ(jails["jails"].size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(jails["next_jid"], kThreads * kEach + 1);
  EXPECT_EQ(vorn::platform::sim::read_mount_records(sim), nlohmann::json::array());
  EXPECT_FALSE(std::filesystem::exists(sim / "mounts.d"));
  EXPECT_EQ(mounts_below(base), std::vector<std::string>{});
}

}  // namespace
}  // namespace hostsim::ocijail_test
