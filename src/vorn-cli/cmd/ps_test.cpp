// `vorn ps` and `vorn inspect`: the renderers alone, then the real program against the scripted
// daemon, request by request.
#include "vorn-cli/cmd/ps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-cli/cmd/inspect.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::run_vorn;

TEST(PsRender, CellsOfTheContainerTable) {
  api::ContainerSummary web;
  // The table drops the "sha256:" prefix and shows twelve digits; "short" has fewer and is shown
  // whole.
  web.id = "sha256:" + std::string(64, 'a');
  web.names = {"/web", "//alias"};
  web.image = "alpine";
  // This command has 21 characters, one too many, and is cut to 19 plus an ellipsis. The other
  // container's command has exactly 20 and stays whole.
  web.command = "123456789012345678901";
  // 400 - 100 = 300 seconds, shown as five minutes.
  web.created = 100;
  // With no status set, the cell falls back to the state with a capital letter; the second
  // container has a status, which is shown unchanged.
  web.state = "running";
  web.platform = "freebsd";
  api::ContainerSummary idle;
  idle.id = "short";
  idle.command = "12345678901234567890";
  // The age is 400 - 1000 = -600, and a negative age reads as less than a second.
  idle.created = 1000;  // in the future
  idle.status = "Exited (0)";
  const std::int64_t now = 400;
  EXPECT_EQ(
      cmd::ps::render({web, idle}, {}, now),
      "CONTAINER ID   IMAGE    COMMAND                  CREATED                  STATUS       "
      "PORTS   PLATFORM   NAMES\n"
      "aaaaaaaaaaaa   alpine   \"1234567890123456789…\"   5 minutes ago            Running      "
      "        freebsd    web,alias\n"
      "short                   \"12345678901234567890\"   Less than a second ago   Exited (0)   "
      "        "
      "           \n");
  // The last two flags are no_trunc and quiet. Untruncated, the ID keeps its prefix.
  EXPECT_EQ(cmd::ps::render({web, idle}, {false, true, true}, now), web.id + "\nshort\n");
  // Quiet mode has no heading, so an empty list prints nothing at all.
  EXPECT_EQ(cmd::ps::render({}, {false, false, true}, now), "");
}

TEST(PsProgram, PsAndInspectRequests) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  // Replies are queued before the program runs and are used up in order, one per request.
  daemon.push(testing::reply(200, "[]"));
  daemon.push(testing::reply(200, R"([{"Id":"0123456789abcdef"}])"));
  const auto empty = run_vorn({"ps", host});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "CONTAINER ID   IMAGE   COMMAND   CREATED   STATUS   PORTS   PLATFORM   NAMES\n");
  const auto quiet = run_vorn({"ps", "-a", "-q", host});
  EXPECT_EQ(quiet.out, "0123456789ab\n");

  daemon.push(testing::reply(404, R"({"message":"No such container: x"})"));
  daemon.push(testing::reply(200, R"({"b":1,"a":{}})"));
  // The first name fails and the second is still fetched: the result is printed, with its keys
  // sorted, and the exit status is 1.
  const auto inspect = run_vorn({"inspect", "x", "a?b c", host});
  EXPECT_EQ(inspect.status, 1);
  EXPECT_EQ(inspect.err, "Error response from daemon: No such container: x\n");
  EXPECT_EQ(inspect.out, "[\n    {\n        \"a\": {},\n        \"b\": 1\n    }\n]\n");
  daemon.push(testing::reply(200, "{}"));
  EXPECT_EQ(run_vorn({"inspect", "c", host}).out, "[\n    {}\n]\n");
  daemon.push(testing::reply(404, R"({"message":"No such container: x"})"));
  daemon.push(testing::reply(404, R"({"message":"No such container: y"})"));
  // The output stays a valid JSON array even when nothing was found.
  const auto none = run_vorn({"inspect", "x", "y", host});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "[]\n");
  EXPECT_EQ(none.err,
            "Error response from daemon: No such container: x\n"
            "Error response from daemon: No such container: y\n");

  // Compares the whole request log in order, so an extra or missing request fails too. The
  // question mark in "a?b c" must be escaped, or it would start a query string.
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                "GET /containers/json?all=false HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "GET /containers/json?all=true HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "GET /containers/x/json HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "GET /containers/a%3Fb%20c/json HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "GET /containers/c/json HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "GET /containers/x/json HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "GET /containers/y/json HTTP/1.1\r\nhost: localhost\r\n\r\n",
            }));
}

}  // namespace
}  // namespace vorn::cli
