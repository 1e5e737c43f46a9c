// The real `vorn` binary against the scripted daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::run_vorn;

// The "Unknown" member checks that the client skips fields it does not know, nested values
// included.
constexpr const char* kVersionReply =
    R"({"Version":"0.1.0","ApiVersion":"1.43","MinAPIVersion":"1.24","GitCommit":"abc1234",)"
    R"("Os":"freebsd","Arch":"amd64","KernelVersion":"14.1-RELEASE",)"
    R"("BuildTime":"2026-12-01T10:00:00Z","Unknown":{"a":[1,2]}})";

// What `version` prints of itself; it is expected on standard output even when the daemon cannot
// be reached or answers with an error.
constexpr const char* kClientBlock =
    "Client:\n"
    " Version:           0.1.0\n"
    " API version:       1.43\n";

// kVersionReply as printed: Os and Arch share one line, and the minimum API version goes in
// brackets after the API version.
constexpr const char* kServerBlock =
    "Server:\n"
    " Engine:\n"
    "  Version:          0.1.0\n"
    "  API version:      1.43 (minimum version 1.24)\n"
    "  Git commit:       abc1234\n"
    "  Built:            2026-12-01T10:00:00Z\n"
    "  OS/Arch:          freebsd/amd64\n"
    "  Kernel Version:   14.1-RELEASE\n";

TEST(Program, CommandLineTable) {
  FakeDaemon daemon;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_start;
  };
  const std::string host = "--host=" + daemon.url();
  // Arguments that cannot be parsed end with status 2; arguments that parse but do not work
  // together, such as a user name without --password-stdin, end with 1. The time must be plain
  // decimal, which rules out 0x10, and 4294967296 is one more than the largest accepted value.
  const Case cases[] = {
      {{}, 2, "", "Vorn: a container engine for FreeBSD\nUsage: vorn"},
      {{"volume"}, 2, "", "Manage volumes\nUsage: vorn volume"},
      {{"help"}, 2, "", "The following argument was not expected: help\n"},
      {{"-V"}, 0, "vorn 0.1.0\n", ""},
      {{"ps", "-V"}, 2, "", "The following argument was not expected: -V\n"},
      {{"stop", "-t", "0x10", "c", host}, 2, "", "--time: invalid value 0x10"},
      {{"stop", "-t", "-1", "c", host}, 2, "", "--time: invalid value -1"},
      {{"stop", "-t", "4294967296", "c", host}, 2, "", "--time: invalid value 4294967296"},
      {{"push", "-u", "x", "img", host}, 1, "", "--username and --password-stdin go together\n"},
      {{"service", "update", "--rollback-failure-action", "rollback", "web", host},
       2,
       "",
       "--rollback-failure-action: rollback not in {pause,continue}"},
      {{"cluster", "update", host}, 1, "", "nothing to update: pass --autolock=true|false\n"},
      {{"swarm", "join-token", "leader", host}, 2, "", "role: leader not in {worker,manager}"},
      {{"swarm", "update", "--autolock", "yes", host},
       2,
       "",
       "--autolock: yes not in {true,false}"},
  };
  for (const auto& c : cases) {
    const auto result = run_vorn(c.args);
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << line;
    EXPECT_EQ(result.out, c.out) << line;
    // Only the start is compared, because the help text or a hint may follow the message.
    EXPECT_TRUE(result.err.starts_with(c.err_start)) << line << "\n" << result.err;
  }
  EXPECT_TRUE(daemon.requests().empty())
      << "a usage error or a verb not built yet dialled the daemon";
  // The full text once: the reason with the accepted range, then the pointer to the help.
  EXPECT_EQ(run_vorn({"stop", "-t", "x", "c"}).err,
            "--time: invalid value x: expected a decimal number from 0 to 4294967295\n"
            "Run with --help for more information.\n");
}

TEST(Program, HelpListsTheVerbs) {
  const auto result = run_vorn({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.err.empty());
  EXPECT_NE(result.out.find("  swarm, cluster "), std::string::npos);
  // swarm and cluster are two names of one verb, so their help must be identical.
  EXPECT_EQ(run_vorn({"cluster", "init", "--help"}).out, run_vorn({"swarm", "init", "--help"}).out);
  // Without arguments the same help goes to standard error, since that run counts as a usage
  // error.
  EXPECT_EQ(run_vorn({}).err, result.out);
}

TEST(Program, StackDeployHelpSaysWhatPruneDoes) {
  const auto result = run_vorn({"stack", "deploy", "--help"});
  EXPECT_EQ(result.status, 0);
  // The help must state that pruning deletes services, so the wording itself is under test.
  EXPECT_NE(result.out.find("removes the stack's services the file no longer declares"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Docker"), std::string::npos) << result.out;
}

TEST(Program, HostOptionBeatsTheEnvironmentAtAnyPosition) {
  // Nothing listens at this path, so a run that preferred the environment would fail to connect
  // and return a non-zero status.
  const std::string unused = "unix:///nonexistent/env.sock";
  for (bool before : {true, false}) {
    FakeDaemon daemon;
    daemon.push(testing::reply(200, kVersionReply));
    const auto args = before ? std::vector<std::string>{"--host", daemon.url(), "version"}
                             : std::vector<std::string>{"version", "--host", daemon.url()};
    // The second argument becomes DOCKER_HOST in the environment of the started program.
    const auto result = run_vorn(args, unused);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(daemon.requests().size(), 1u);
  }
  // After a subcommand: the refusal names the subcommand's value, not the environment's.
  const auto sub = run_vorn({"volume", "ls", "--host", "tcp://sub"}, unused);
  EXPECT_EQ(sub.err, "unsupported host \"tcp://sub\": only unix:// sockets are supported\n");
  FakeDaemon daemon;
  daemon.push(testing::reply(200, kVersionReply));
  // With no --host, the environment's value is the one used.
  EXPECT_EQ(run_vorn({"version"}, daemon.url()).status, 0);
  EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST(Program, HostsThatAreNotUnixSocketsAreRefusedBeforeAnythingIsPrinted) {
  const auto tcp = run_vorn({"version"}, "tcp://x");
  EXPECT_EQ(tcp.status, 1);
  // `version` prints its client block even when the connection fails, so empty output here means
  // the host was checked before that.
  EXPECT_EQ(tcp.out, "");
  EXPECT_EQ(tcp.err, "unsupported host \"tcp://x\": only unix:// sockets are supported\n");
  const auto upper = run_vorn({"--host", "UNIX:///s", "version"});
  EXPECT_EQ(upper.err, "unsupported host \"UNIX:///s\": only unix:// sockets are supported\n");
  // The right scheme with nothing after it gets a message of its own, and from a different verb.
  const auto empty = run_vorn({"build", "-t", "x", "--host", "unix://"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "invalid host \"unix://\": empty unix socket path\n");
}

TEST(Program, VersionPrintsBothBlocksFromOneRequest) {
  FakeDaemon daemon;
  daemon.push(testing::reply(200, kVersionReply));
  const auto result = run_vorn({"version", "--host", daemon.url()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, std::string(kClientBlock) + "\n" + kServerBlock);
  // The comparison covers the whole list byte for byte: one request, without a version prefix in
  // the path and without a body.
  EXPECT_EQ(daemon.requests(),
            std::vector<std::string>{"GET /version HTTP/1.1\r\nhost: localhost\r\n\r\n"});
}

TEST(Program, VersionWithMissingFieldsPrintsEmptyValues) {
  FakeDaemon daemon;
  // An empty minimum version drops the bracketed part altogether, while the other absent fields
  // keep their labels with nothing behind them; OS/Arch is then left with its bare slash.
  daemon.push(testing::reply(200, R"({"Version":"v","ApiVersion":"1.43","MinAPIVersion":""})"));
  const auto result = run_vorn({"version", "--host", daemon.url()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(kClientBlock) +
                            "\nServer:\n Engine:\n  Version:          v\n  API version:      1.43\n"
                            "  Git commit:       \n  Built:            \n  OS/Arch:          /\n"
                            "  Kernel Version:   \n");
}

TEST(Program, VersionWithoutADaemonPrintsTheClientBlockAndTheConnectError) {
  const std::string dir = ::testing::TempDir();
  // No socket is created under this name, so connecting fails at once.
  const std::string path = dir + "vorn-no-daemon.sock";
  const auto result = run_vorn({"version", "--host", "unix://" + path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kClientBlock);
  EXPECT_EQ(result.err,
            "Cannot connect to the Vorn daemon at unix://" + path + ". Is vornd running?\n");
}

TEST(Program, VersionReplyFailures) {
  struct Case {
    unsigned status;
    std::string body;
    std::string err;
  };
  // A null is not treated as a missing field. The columns count from 1 and point at the last
  // character read: in the first body null occupies columns 14 to 17, in the second the repeated
  // key ends with its closing quote at column 24. For the status 500 the text comes from the
  // body's message member.
  const Case cases[] = {
      {200, R"({"GitCommit":null})",
       "failed to decode the daemon's response to /version: invalid type: null, expected a string "
       "at line 1 column 17\n"},
      {200, R"({"Version":"a","Version":"b"})",
       "failed to decode the daemon's response to /version: duplicate field `Version` at line 1 "
       "column 24\n"},
      {500, R"({"message":"daemon is shutting down"})",
       "Error response from daemon: daemon is shutting down\n"},
  };
  for (const auto& c : cases) {
    // A new daemon for each case, so that its script holds just this reply.
    FakeDaemon daemon;
    daemon.push(testing::reply(c.status, c.body));
    const auto result = run_vorn({"version", "--host", daemon.url()});
    EXPECT_EQ(result.status, 1) << c.body;
    EXPECT_EQ(result.out, kClientBlock) << c.body;
    EXPECT_EQ(result.err, c.err) << c.body;
  }
}

TEST(Program, VersionToAFileAndToAClosedPipe) {
  FakeDaemon daemon;
  // One reply for each of the two runs below; connections take them in the order they were pushed.
  daemon.push(testing::reply(200, kVersionReply));
  daemon.push(testing::reply(200, kVersionReply));
  const std::string file = ::testing::TempDir() + "vorn-version.txt";
  const auto to_file =
      run_vorn({"version", "--host", daemon.url()}, std::nullopt, testing::StdoutTo::File, file);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string(kClientBlock) + "\n" + kServerBlock);
  std::filesystem::remove(file);

  // Output that nobody reads is no failure: the program must end with 0 and stay silent on
  // standard error.
  const auto closed =
      run_vorn({"version", "--host", daemon.url()}, std::nullopt, testing::StdoutTo::ClosedPipe);
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.err, "");
  // Two requests show that the second run still asked the daemon although its output was lost.
  EXPECT_EQ(daemon.requests().size(), 2u);
}

}  // namespace
}  // namespace vorn::cli
