// rctl: rules kept and removed, the racct switch, usage read from a running jail, and a jail
// held to its maxproc rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tools.hpp"
#include "tools/hostsim/testing/jail_fixture.hpp"

namespace hostsim::rctl_test {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::JailFixture;

using Rctl = JailFixture;

TEST(HumanizeNumber, ScalesLikeFreeBsdWithSixBytes) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "0"},           {1023, "1023"}, {9999, "9999"},
      {10000, "9.8K"},    {10240, "10K"}, {1572864, "1536K"},
      {10276044, "9.8M"}, {-5, "-5"},     {1099511627776LL * 20, "20T"}};
  for (const auto& [number, text] : cases) EXPECT_EQ(humanize_number(number), text) << number;
}

TEST_F(Rctl, RefusesEverythingWhileRacctIsOff) {
  const auto off = tool("/usr/bin/rctl", {});
  EXPECT_EQ(off.exit_code, 1);
  EXPECT_EQ(off.err,
            "rctl: RACCT/RCTL present, but disabled; enable using kern.racct.enable=1 tunable\n");
}

TEST_F(Rctl, KeepsAndRemovesRules) {
  ASSERT_EQ(ctl({"sysctl", "kern.racct.enable=1"}).exit_code, 0);
  const std::string memory = "jail:t1:memoryuse:sigkill=1048576";
  const std::string cpu = "jail:t1:pcpu:deny=150";
  const std::string other = "jail:t2:pcpu:deny=50";
  for (const auto& rule : {memory, cpu, other}) {
    EXPECT_EQ(tool("/usr/bin/rctl", {"-a", rule}).exit_code, 0) << rule;
  }
  EXPECT_EQ(tool("/usr/bin/rctl", {"-a", "jail:t1:nonsense"}).exit_code, 1);
  EXPECT_EQ(tool("/usr/bin/rctl", {}).out, memory + "\n" + cpu + "\n" + other + "\n");
  EXPECT_EQ(tool("/usr/bin/rctl", {"-r", "jail:t1"}).exit_code, 0);
  EXPECT_EQ(tool("/usr/bin/rctl", {}).out, other + "\n");
  const auto again = tool("/usr/bin/rctl", {"-r", "jail:t1"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("No such process"), std::string::npos) << again.err;
}

// VmRSS of the process `pid`, in bytes.
std::int64_t rss_of(pid_t pid) {
  std::int64_t rss = 0;
  std::istringstream status(file_text(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stoll(line.substr(6)) * 1024;
  }
  return rss;
}

TEST_F(Rctl, UsageSumsTheJailsProcesses) {
  ASSERT_EQ(ctl({"sysctl", "kern.racct.enable=1"}).exit_code, 0);
  const auto pid = create("c1", spec({"sleep", "1000"}));
  run(runtime->start("c1"));
  ASSERT_TRUE(wait_for_text(fs::path("/proc") / std::to_string(pid) / "cmdline", "sleep"));
  const auto usage = tool("/usr/bin/rctl", {"-hu", "jail:c1"});
  ASSERT_EQ(usage.exit_code, 0) << usage.err;
  // The jail's only process besides its init is the sleeper.
  const std::int64_t rss = rss_of(pid);
  ASSERT_GT(rss, 0);
  EXPECT_NE(usage.out.find("\nmemoryuse=" + humanize_number(rss) + "\n"), std::string::npos)
      << usage.out;
  EXPECT_EQ(usage.out.rfind("cputime=0\n", 0), 0U) << usage.out;
  EXPECT_NE(usage.out.find("\nmaxproc=0\n"), std::string::npos);
  const auto gone = tool("/usr/bin/rctl", {"-hu", "jail:nope"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_NE(gone.err.find("No such process"), std::string::npos);
}

TEST_F(Rctl, OneRunReadsSeveralJailsInTurn) {
  ASSERT_EQ(ctl({"sysctl", "kern.racct.enable=1"}).exit_code, 0);
  // c2's shell waits for a sleeper of its own: both are the jail's.
  const auto one = create("c1", spec({"sleep", "1000"}));
  const auto two = create("c2", spec({"sh", "-c", "sleep 1000; true"}));
  run(runtime->start("c1"));
  run(runtime->start("c2"));
  ASSERT_TRUE(wait_for_text(fs::path("/proc") / std::to_string(one) / "cmdline", "sleep"));
  ASSERT_TRUE(wait_for_text(
      fs::path("/proc") / std::to_string(two) / "task" / std::to_string(two) / "children", " "));
  const pid_t sleeper = std::stoi(file_text(fs::path("/proc") / std::to_string(two) / "task" /
                                            std::to_string(two) / "children"));
  ASSERT_TRUE(wait_for_text(fs::path("/proc") / std::to_string(sleeper) / "cmdline", "sleep"));
  const auto usage = tool("/usr/bin/rctl", {"-hu", "jail:c1", "jail:nope", "jail:c2"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, "rctl: failed to get resource usage for 'jail:nope': No such process\n");
  const auto second = usage.out.find("cputime=", 1);
  ASSERT_NE(second, std::string::npos) << usage.out;
  EXPECT_EQ(usage.out.find("cputime=", second + 1), std::string::npos) << usage.out;
  EXPECT_EQ(usage.out.substr(0, second),
            tool("/usr/bin/rctl", {"-hu", "jail:c1"}).out.substr(0, second));
  EXPECT_NE(usage.out.find("\nmemoryuse=" + humanize_number(rss_of(one)) + "\n"), std::string::npos)
      << usage.out;
  EXPECT_NE(usage.out.find("\nmemoryuse=" + humanize_number(rss_of(two) + rss_of(sleeper)) + "\n",
                           second),
            std::string::npos)
      << usage.out;
}

}  // namespace
}  // namespace hostsim::rctl_test

namespace hostsim::rctl_test {
namespace {

// The processes of the pid namespace of `pid` (the jail init, pid 1 there, left out).
std::size_t jail_processes(pid_t pid) {
  const auto ns = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "ns" / "pid");
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "ns" / "pid", ec) != ns || ec) continue;
    const std::string stat = file_text(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    // The init's own pid 1 there has no parent in the namespace: its parent field is 0.
    std::istringstream rest(paren == std::string::npos ? "" : stat.substr(paren + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (state != "Z" && parent != "0") ++count;
  }
  return count;
}

// A maxproc rule holds the jail to its count, its execs included: a shell run in the jail
// starts sleepers until a fork is refused, and the jail never holds more than ten processes;
// without the rule it would hold forty-one. An action the stand-in cannot enforce is refused.
TEST_F(Rctl, MaxprocHoldsTheJailToItsCount) {
  ASSERT_EQ(ctl({"sysctl", "kern.racct.enable=1"}).exit_code, 0);
  const auto pid = create("c1", spec({"sleep", "1000"}));
  const auto added = tool("/usr/bin/rctl", {"-a", "jail:c1:maxproc:deny=10"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(tool("/usr/bin/rctl", {}).out, "jail:c1:maxproc:deny=10\n");
  run(runtime->start("c1"));
  ASSERT_TRUE(wait_for_text(fs::path("/proc") / std::to_string(pid) / "cmdline", "sleep"));
  const vorn::runtime::ProcessSpec forker{
      false,
      std::nullopt,
      {"sh", "-c", "i=0; while [ $i -lt 40 ]; do sleep 1000 & i=$((i+1)); done"},
      {"PATH=/bin:/sbin"},
      "/"};
  const auto code = run(runtime->exec("c1", forker, {}));
  EXPECT_NE(code, 0) << "every fork was let through";
  EXPECT_LE(jail_processes(pid), 10U);
  EXPECT_GE(jail_processes(pid), 9U);
  const auto refused = tool("/usr/bin/rctl", {"-a", "jail:c1:maxproc:log=5"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Operation not supported"), std::string::npos) << refused.err;
  EXPECT_EQ(tool("/usr/bin/rctl", {"-r", "jail:c1"}).exit_code, 0);
}

}  // namespace
}  // namespace hostsim::rctl_test
