// `vorn pull`: the path, the line splitter and the printer alone, then the real program against
// the scripted daemon.
#include "vorn-cli/cmd/pull.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::run_vorn;

// The slash in a value is escaped as %2F, and without a platform its key is left out altogether.
TEST(PullPath, PairsInOrder) {
  EXPECT_EQ(cmd::pull::create_path(parse_image_ref("library/alpine"), std::nullopt),
            "/images/create?fromImage=library%2Falpine&tag=latest");
  EXPECT_EQ(cmd::pull::create_path(parse_image_ref("a:1"), "freebsd/amd64"),
            "/images/create?fromImage=a&tag=1&platform=freebsd%2Famd64");
}

TEST(PullLines, SplitTrimmedAndNonEmpty) {
  cmd::pull::LineSplitter splitter;
  // The blank line disappears, and the unfinished second object stays in the buffer until the next
  // push completes it.
  EXPECT_EQ(splitter.push("  {\"a\":1}\r\n\n {\"b\""), std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(splitter.push(":2}\n\u3000x"), std::vector<std::string>{"{\"b\":2}"});
  // A lone lead byte is not valid UTF-8 and is stored as U+FFFD.
  EXPECT_EQ(splitter.push("\xc3"), std::vector<std::string>{});
  // The unterminated rest loses its leading U+3000, which counts as white space. The buffer is
  // empty afterwards, so a second finish() yields nothing.
  EXPECT_EQ(splitter.finish(), "x\uFFFD");
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

// The printer writing into a file standing in for a terminal or a pipe.
std::string printed(bool tty, const std::vector<std::string>& lines) {
  // The path is the same for every call; O_TRUNC removes what an earlier call wrote.
  const std::string path = ::testing::TempDir() + "vorn-pull-out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  {
    // The inner scope ends the printer and the streams before the descriptor they write to is
    // closed.
    Streams streams(fd, fd, tty);
    cmd::pull::ProgressPrinter printer(streams, false);
    for (const auto& line : lines) printer.emit(line);
    printer.finish();
  }
  ::close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PullPrinter, RedrawsOnlyOnATerminal) {
  // The two l1 messages test a redraw and l2 a change of id. The empty status must print nothing,
  // and a null id must count as no id.
  const std::vector<std::string> lines{R"({"status":"Pulling from a"})",
                                       R"({"id":"l1","status":"Downloading","progress":"[=> ]"})",
                                       R"({"id":"l1","status":"Done"})",
                                       R"({"id":"l2","status":"Done","progressDetail":{}})",
                                       R"({"status":""})",
                                       R"({"status":"Digest: x","id":null})"};
  EXPECT_EQ(printed(false, lines),
            "Pulling from a\nl1: Downloading [=> ]\nl1: Done\nl2: Done\nDigest: x\n");
  // "l1: Done" overwrites the line in place, while l2 starts a new one. "Digest: x" has no id, so
  // it closes the l2 line and ends with its own newline.
  EXPECT_EQ(printed(true, lines),
            "Pulling from a\nl1: Downloading [=> ]\r\x1b[2Kl1: Done\nl2: Done\nDigest: x\n");
  // The newline here comes from finish(), since the only line was still open.
  EXPECT_EQ(printed(true, {R"({"id":"l1","status":"a"})"}), "l1: a\n");
}

TEST(PullProgram, ProgressAndErrors) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  // The chunk boundary falls inside the second object, so its halves must be joined before
  // parsing.
  daemon.push(testing::chunked(
      200, {"{\"status\":\"Pulling\"}\n{\"id\":\"l1\",", "\"status\":\"Done\"}\n"}));
  const auto ok = run_vorn({"pull", "alpine", host});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Pulling\nl1: Done\n");
  // An empty error text still fails the command: "a" was already printed, and "b" is never
  // reached.
  daemon.push(
      testing::chunked(200, {"{\"status\":\"a\"}\n{\"error\":\"\"}\n{\"status\":\"b\"}\n"}));
  const auto failed = run_vorn({"pull", "alpine", host});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "a\n");
  EXPECT_EQ(failed.err, "Error response from daemon: \n");
  daemon.push(testing::chunked(200, {"not json\n"}));
  const auto unreadable = run_vorn({"pull", "alpine", host});
  EXPECT_TRUE(unreadable.err.starts_with("unreadable progress line from the daemon: "))
      << unreadable.err;
  // The empty image name is refused before a connection is used, which is why the count below
  // stays at three requests after four runs.
  EXPECT_EQ(run_vorn({"pull", "", host}).status, 1);
  EXPECT_EQ(daemon.requests().size(), 3u);
  EXPECT_EQ(daemon.requests()[0],
            "POST /images/create?fromImage=alpine&tag=latest HTTP/1.1\r\nhost: localhost\r\n\r\n");
}

}  // namespace
}  // namespace vorn::cli
