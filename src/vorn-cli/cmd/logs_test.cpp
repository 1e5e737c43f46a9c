// `vorn logs` against the scripted daemon: the request path, frames split across chunks, the two
// output streams, and the end of a followed log once nobody reads it.
#include "vorn-cli/cmd/logs.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::frame;
using testing::run_vorn;

TEST(LogsPath, AllFivePairsInOrder) {
  EXPECT_EQ(cmd::logs::logs_path("web", false, "all", false),
            "/containers/web/logs?follow=0&stdout=1&stderr=1&tail=all&timestamps=0");
  EXPECT_EQ(cmd::logs::logs_path("a b", true, "20", true),
            "/containers/a%20b/logs?follow=1&stdout=1&stderr=1&tail=20&timestamps=1");
}

TEST(LogsProgram, FramesGoToTheirStreamsWhole) {
  FakeDaemon daemon;
  const std::string both = frame(1, "out1\n") + frame(2, "err1\n") + frame(1, "out2\n");
  daemon.push(testing::chunked(200, {both.substr(0, 3), both.substr(3, 20), both.substr(23)}));
  const auto result = run_vorn({"logs", "-t", "--tail", "5", "web", "--host=" + daemon.url()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "out1\nout2\n");
  EXPECT_EQ(result.err, "err1\n");
  EXPECT_EQ(daemon.requests(),
            std::vector<std::string>{"GET /containers/web/logs?follow=0&stdout=1&stderr=1&tail=5&"
                                     "timestamps=1 HTTP/1.1\r\nhost: localhost\r\n\r\n"});

  daemon.push(testing::reply(404, R"({"message":"No such container: x"})"));
  const auto missing = run_vorn({"logs", "x", "--host=" + daemon.url()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error response from daemon: No such container: x\n");
}

TEST(LogsProgram, FollowEndsWhenStandardOutputIsGone) {
  FakeDaemon daemon;
  testing::Exchange held;
  const std::string body = frame(1, "ready\n");
  held.steps.push_back({testing::Step::Kind::Write,
                        testing::head(200, {{"content-type", "application/vnd.docker.raw-stream"},
                                            {"transfer-encoding", "chunked"}}) +
                            fmt::format("{:x}\r\n{}\r\n", body.size(), body),
                        0});
  held.steps.push_back({testing::Step::Kind::Hold, "", 1});
  daemon.push(held);
  const auto result = run_vorn({"logs", "-f", "web", "--host=" + daemon.url()}, std::nullopt,
                               testing::StdoutTo::ClosedPipe);
  daemon.release(1);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace vorn::cli
