// `vorn exec`: the body builder, the input forwarder and the exit-code poll alone (the poll on a
// manual clock), then the real program against the scripted daemon.
#include "vorn-cli/cmd/exec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/testing/error_text.hpp"
#include "vorn-cli/cmd/run.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

namespace asio = boost::asio;
using testing::FakeDaemon;
using testing::frame;
using testing::run_vorn;

using vorn::testing::error_of;

std::optional<std::string> terminal_environment(std::string_view name) {
  if (name == "TERM_KIND") return "dumb";
  return std::nullopt;
}

std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return data + "<no end of input>";
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ExecBody, FlagsEnvironmentAndCommand) {
  cmd::exec::ExecArgs args;
  args.container = "c";
  args.command = {"sh", "-c", "env"};
  EXPECT_EQ(encode_json(cmd::exec::create_body(args, terminal_environment)),
            R"({"AttachStdin":false,"AttachStdout":true,"AttachStderr":true,"Tty":false,)"
            R"("Cmd":["sh","-c","env"]})");
  args.interactive = true;
  args.env = {"A=1", "TERM_KIND", "NOT_SET"};
  args.workdir = "/srv";
  args.user = "www";
  EXPECT_EQ(encode_json(cmd::exec::create_body(args, terminal_environment)),
            R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,"Tty":false,)"
            R"("Env":["A=1","TERM_KIND=dumb"],"WorkingDir":"/srv","User":"www",)"
            R"("Cmd":["sh","-c","env"]})");
  args.env = {"=1"};
  EXPECT_EQ(error_of([&] { cmd::exec::create_body(args, terminal_environment); }),
            "invalid environment variable \"=1\": empty name");
}

TEST(ExecInput, CopiesAFileThenHalfCloses) {
  const std::string path = ::testing::TempDir() + "vorn-exec-input-" + std::to_string(::getpid());
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += fmt::format("line {}\n", i);
  std::ofstream(path, std::ios::binary) << bytes;
  const int input = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input, 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Without the end of input the read gives up rather than hanging the test.
  const timeval limit{10, 0};
  ASSERT_EQ(::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  {
    cmd::exec::InputForwarder forwarder(input, pair[0]);
    // The peer reads the end of the input while the connection stays open for writing back.
    EXPECT_EQ(read_all(pair[1]), bytes);
    EXPECT_EQ(::write(pair[1], "out", 3), 3);
  }
  char back[3];
  EXPECT_EQ(::read(pair[0], back, 3), 3);
  ::close(input);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(ExecInput, StopEndsAWaitForInputThatNeverComes) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    cmd::exec::InputForwarder forwarder(input[0], pair[0]);
    ASSERT_EQ(::write(input[1], "abc", 3), 3);
    char got[3];
    ASSERT_EQ(::read(pair[1], got, 3), 3);
    forwarder.stop();
  }
  // Stopped, not ended: the write direction was not shut down.
  ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
  char more;
  EXPECT_EQ(::read(pair[1], &more, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  for (int fd : {input[0], input[1], pair[0], pair[1]}) ::close(fd);
}

// Runs the poll on its own thread and moves the manual clock each time the poll sleeps, until
// it ends; returns the code (or the error's text) and how many times the clock moved.
std::pair<std::string, int> poll_exit_code(FakeDaemon& daemon, const std::string& id) {
  ManualClock clock;
  asio::io_context io;
  const Host host{daemon.path()};
  auto outcome = asio::co_spawn(io, cmd::exec::exit_code(host, id, clock), asio::use_future);
  std::thread runner([&] { io.run(); });
  int advances = 0;
  while (outcome.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.pending_sleeps() == 1) {
      clock.advance(cmd::exec::kExitPollPause);
      ++advances;
    }
  }
  runner.join();
  std::string text;
  try {
    text = std::to_string(outcome.get());
  } catch (const std::exception& e) {
    text = e.what();
  }
  return {text, advances};
}

TEST(ExecExitCode, PolledUntilStoppedWithACode) {
  {
    // A code while still running, or no code once stopped, is not the answer yet.
    FakeDaemon daemon;
    daemon.push(testing::reply(200, R"({"Running":true,"ExitCode":3})"));
    daemon.push(testing::reply(200, R"({"Running":false,"ExitCode":null})"));
    daemon.push(testing::reply(200, R"({"Running":false,"ExitCode":-1})"));
    EXPECT_EQ(poll_exit_code(daemon, "e1"), std::make_pair(std::string("-1"), 2));
    EXPECT_EQ(daemon.requests().back(), "GET /exec/e1/json HTTP/1.1\r\nhost: localhost\r\n\r\n");
  }
  {
    FakeDaemon daemon;
    for (int i = 0; i < cmd::exec::kExitPolls; ++i)
      daemon.push(testing::reply(200, R"({"Running":true})"));
    // The last answer is followed by its pause too.
    EXPECT_EQ(poll_exit_code(daemon, "e 1"),
              std::make_pair(std::string("the daemon never reported an exit code for exec e 1"),
                             cmd::exec::kExitPolls));
    EXPECT_EQ(daemon.requests().size(), static_cast<std::size_t>(cmd::exec::kExitPolls));
    EXPECT_EQ(daemon.requests().front(),
              "GET /exec/e%201/json HTTP/1.1\r\nhost: localhost\r\n\r\n");
  }
  {
    FakeDaemon daemon;
    daemon.push(testing::reply(200, R"({"Running":true})"));
    daemon.push(testing::reply(404, R"({"message":"No such exec instance"})"));
    EXPECT_EQ(poll_exit_code(daemon, "e1"),
              std::make_pair(std::string("Error response from daemon: No such exec instance"), 1));
  }
}

std::string switching() {
  return testing::head(101, {{"connection", "Upgrade"}, {"upgrade", "tcp"}});
}

TEST(ExecProgram, InputGoesInThenHalfClosesAndFramesComeOutWhole) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(testing::reply(201, R"({"Id":"E1"})"));
  const std::string first = frame(1, "got: ");
  const std::string rest = frame(2, "warning\n") + frame(1, "abc\n");
  testing::Exchange started;
  // The first header arrives cut in two, the second with the first frame.
  started.steps.push_back({testing::Step::Kind::Write, switching() + first.substr(0, 3), 0});
  started.steps.push_back({testing::Step::Kind::Write, first.substr(3) + rest.substr(0, 4), 0});
  started.steps.push_back({testing::Step::Kind::ReadToEnd, "", 0});
  started.steps.push_back({testing::Step::Kind::Write, rest.substr(4), 0});
  daemon.push(started);
  daemon.push(testing::reply(200, R"({"Running":true,"ExitCode":null})"));
  daemon.push(testing::reply(200, R"({"Running":false,"ExitCode":3})"));
  const std::string input = ::testing::TempDir() + "vorn-exec-stdin-" + std::to_string(::getpid());
  std::ofstream(input, std::ios::binary) << "abc\n";

  const auto result =
      run_vorn({"exec", host, "-i", "c", "cat"}, std::nullopt, testing::StdoutTo::Pipe, {}, input);
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.out, "got: abc\n");
  EXPECT_EQ(result.err, "warning\n");
  EXPECT_EQ(daemon.inputs(), std::vector<std::string>{"abc\n"});
  const std::string create_body =
      R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,"Tty":false,"Cmd":["cat"]})";
  const std::string start_body = R"({"Detach":false,"Tty":false})";
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                fmt::format("POST /containers/c/exec HTTP/1.1\r\nhost: localhost\r\n"
                            "content-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
                            create_body.size(), create_body),
                fmt::format("POST /exec/E1/start HTTP/1.1\r\nhost: localhost\r\n"
                            "content-type: application/json\r\nupgrade: tcp\r\n"
                            "connection: Upgrade\r\ncontent-length: {}\r\n\r\n{}",
                            start_body.size(), start_body),
                "GET /exec/E1/json HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "GET /exec/E1/json HTTP/1.1\r\nhost: localhost\r\n\r\n"}));
}

TEST(ExecProgram, RefusalsAndFailures) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  const auto tty = run_vorn({"exec", host, "-t", "c", "sh"});
  EXPECT_EQ(tty.status, 1);
  EXPECT_EQ(tty.err, std::string(cmd::run::kTtyRefused) + "\n");
  EXPECT_TRUE(daemon.requests().empty());

  daemon.push(testing::reply(201, R"({"Id":""})"));
  const auto no_id = run_vorn({"exec", host, "c", "sh"});
  EXPECT_EQ(no_id.status, 1);
  EXPECT_EQ(no_id.err, "the daemon did not return an exec instance ID\n");

  daemon.push(testing::reply(201, R"({"Id":"E2"})"));
  daemon.push(testing::reply(200, R"({"message":"exec E2 is not running"})"));
  const auto not_switched = run_vorn({"exec", host, "c", "sh"});
  EXPECT_EQ(not_switched.status, 1);
  EXPECT_EQ(not_switched.err, "Error response from daemon: exec E2 is not running\n");

  // Without -i nothing is written, and the command's end ends the exec: 300 exits as 255.
  daemon.push(testing::reply(201, R"({"Id":"E3"})"));
  testing::Exchange started;
  started.steps.push_back({testing::Step::Kind::Write, switching() + frame(1, "ok\n"), 0});
  daemon.push(started);
  daemon.push(testing::reply(200, R"({"Running":false,"ExitCode":300})"));
  const auto clamped = run_vorn({"exec", host, "c", "true"});
  EXPECT_EQ(clamped.status, 255) << clamped.err;
  EXPECT_EQ(clamped.out, "ok\n");

  daemon.push(testing::reply(201, R"({"Id":"E4"})"));
  testing::Exchange broken;
  broken.steps.push_back(
      {testing::Step::Kind::Write, switching() + std::string("\x01\0\x01\0\0\0\0\x01", 8), 0});
  daemon.push(broken);
  const auto bad_frame = run_vorn({"exec", host, "c", "true"});
  EXPECT_EQ(bad_frame.status, 1);
  EXPECT_EQ(bad_frame.err, "invalid multiplexed frame header from the daemon: 0100010000000001\n");
}

}  // namespace
}  // namespace vorn::cli
