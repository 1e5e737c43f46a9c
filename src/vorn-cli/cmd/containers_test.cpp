// `vorn stop`, `kill`, `rm` and `wait` against the scripted daemon, request by request.
#include "vorn-cli/cmd/containers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::request;
using testing::run_vorn;

TEST(ContainersProgram, StopKillAndRmGoOnPastAFailedContainer) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(testing::reply(204, ""));
  daemon.push(testing::reply(404, R"({"message":"No such container: x"})"));
  daemon.push(testing::reply(204, ""));
  const auto stop = run_vorn({"stop", "-t", "0", "a", "x", "y", host});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "a\ny\n");
  EXPECT_EQ(stop.err, "Error response from daemon: No such container: x\n");

  daemon.push(testing::reply(204, ""));
  daemon.push(testing::reply(204, ""));
  daemon.push(testing::reply(204, ""));
  daemon.push(testing::reply(204, ""));
  EXPECT_EQ(run_vorn({"stop", "a", host}).status, 0);
  EXPECT_EQ(run_vorn({"kill", "-s", "SIGHUP", "a", host}).status, 0);
  const auto rm = run_vorn({"rm", "a?b c", host});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "a?b c\n");
  EXPECT_EQ(run_vorn({"rm", "-f", "-v", "a", host}).status, 0);

  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{
                                   request("POST", "/containers/a/stop?t=0"),
                                   request("POST", "/containers/x/stop?t=0"),
                                   request("POST", "/containers/y/stop?t=0"),
                                   request("POST", "/containers/a/stop"),
                                   request("POST", "/containers/a/kill?signal=SIGHUP"),
                                   request("DELETE", "/containers/a%3Fb%20c?force=false&v=false"),
                                   request("DELETE", "/containers/a?force=true&v=true"),
                               }));
}

TEST(ContainersProgram, WaitPrintsCodesAndEndsWithTheLastClamped) {
  struct Case {
    std::vector<std::string> replies;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{R"({"StatusCode":3})", R"({"StatusCode":0})"}, "3\n0\n", "", 0},
      {{R"({"StatusCode":300})"}, "300\n", "", 255},
      {{R"({"StatusCode":-1,"Error":{"Message":""}})"}, "-1\n", "", 0},
      {{R"({"StatusCode":3})", R"({"StatusCode":5,"Error":{"Message":"gone"}})"},
       "3\n",
       "Error response from daemon: gone\n",
       1},
      {{R"({"StatusCode":"x"})", R"({"StatusCode":4})"},
       "4\n",
       "failed to decode the daemon's response to /containers/c1/wait: invalid type: string "
       "\"x\", expected i64 at line 1 column 17\n",
       1},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    std::vector<std::string> args{"wait", "--host=" + daemon.url()};
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      daemon.push(testing::reply(200, c.replies[i]));
      args.push_back("c" + std::to_string(i + 1));
    }
    const auto result = run_vorn(args);
    EXPECT_EQ(result.out, c.out) << c.replies[0];
    EXPECT_EQ(result.err, c.err) << c.replies[0];
    EXPECT_EQ(result.status, c.status) << c.replies[0];
    EXPECT_EQ(daemon.requests().front(), request("POST", "/containers/c1/wait"));
  }
}

}  // namespace
}  // namespace vorn::cli
