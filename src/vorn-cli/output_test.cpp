/*
 * Checks table layout on exact strings, and the streams on real pipes, whose other ends the tests
 * read back or close early.
 */
#include "vorn-cli/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace vorn::cli {
namespace {

TEST(Table, ColumnsAreWidestCellPlusThreeSpacesAndLastCellUnpadded) {
  Table t({"NAME", "ID"});
  t.push({"web", "x1"});
  EXPECT_EQ(t.render(), "NAME   ID\nweb    x1\n");

  Table wide({"A", "LONG HEADER", "C"});
  // Five characters in ten bytes: the column is 5 wide, so "A" is followed by 4 + 3 spaces.
  wide.push({"\u00e9\u00e9\u00e9\u00e9\u00e9", "b", "c"});
  wide.push({"x"});
  EXPECT_EQ(wide.render(),
            "A       LONG HEADER   C\n"
            "\u00e9\u00e9\u00e9\u00e9\u00e9   b             c\n"
            "x\n");

  EXPECT_EQ(Table({"ONLY", "HEADERS"}).render(), "ONLY   HEADERS\n");
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Streams, WarnAndErrorAddTheirLineFeedsAndOutIsRaw) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  {
    Streams s(out[1], err[1], false);
    s.out("data");
    s.warn("careful");
    s.error("boom: cause");
  }
  ::close(out[1]);
  ::close(err[1]);
  // Reading to the end works because both write ends are closed by now; an open one would leave
  // read waiting forever.
  EXPECT_EQ(read_all(out[0]), "data");
  EXPECT_EQ(read_all(err[0]), "WARNING: careful\nboom: cause\n");
  ::close(out[0]);
  ::close(err[0]);
}

TEST(Streams, WritesToAClosedPipeOrBadDescriptorAreIgnored) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // With the default action the first write to the readerless pipe would kill the test process
  // instead of returning EPIPE.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // Descriptor -1 makes each write to standard error fail with EBADF.
  Streams s(p[1], -1, false);
  EXPECT_NO_THROW(s.out(std::string(100000, 'x')));
  EXPECT_NO_THROW(s.error("lost"));
  std::signal(SIGPIPE, old);
  ::close(p[1]);
}

}  // namespace
}  // namespace vorn::cli
