/*
 * Drives SyslogWriter against a real Unix datagram socket and a pipe, so that what reaches syslog
 * and what lands on the fallback descriptor can be compared exactly. The fixture supplies the
 * socket path; whether and when a Listener is bound there decides if the writer can connect.
 * Writes are synchronous and both reading ends are non-blocking, so a test writes first and then
 * collects the complete result without threads or waits.
 */
#include "vorn-base/log/log_syslog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::logging {
namespace {

namespace fs = std::filesystem;

// A datagram socket standing in for the syslog daemon.
class Listener {
 public:
  explicit Listener(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // bind fails with EADDRINUSE when the path exists, so a leftover socket file has to go first.
    fs::remove(path);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
  }
  ~Listener() {
    ::close(fd_);
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove(path_, ec);
  }

  // Every datagram received so far.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[65536];
    for (;;) {
      // One recv takes one datagram, so the entries match the writer's sends one to one. On an
      // empty queue MSG_DONTWAIT makes it return -1, which ends the loop.
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Collects what the writer sends to its fallback descriptor.
class Fallback {
 public:
  // The write end stays open as long as this object lives, so a blocking read() would wait for an
  // end of file that never comes; O_NONBLOCK makes an empty pipe return -1.
  Fallback() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Fallback() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Empties the pipe: a second call returns just what was written since the first.
  std::string read() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof(buf))) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

class SyslogWriterTest : public ::testing::Test {
 protected:
  // Built without line_prefix(), so it checks that too; the pid agrees because the writer runs in
  // this process.
  std::string prefix() const { return "<29>vornd[" + std::to_string(::getpid()) + "]: "; }

  // Below /tmp: the socket's path must fit its 108 bytes.
  vorn::testing::TempDir dir_{"vorn-syslog", "/tmp"};
  // Must stay declared after dir_, which its initializer uses.
  const fs::path socket_ = dir_ / "log";
};

TEST_F(SyslogWriterTest, OneDatagramPerLineEachWithThePrefix) {
  Listener listener(socket_);
  Fallback fallback;
  SyslogWriter writer(socket_.native(), fallback.fd());
  EXPECT_EQ(writer.line_prefix(), prefix());

  writer.write("2026-12-17T10:20:30.123456Z ERROR t: one line\n");
  // Splits into "first", "second\r", "", "\r" and "third"; the last has no newline and is still
  // sent.
  writer.write("first\nsecond\r\n\n\r\nthird");  // CRLF loses both; empty lines are skipped
  writer.write("{\"level\":\"DEBUG\"}\n");

  EXPECT_EQ(listener.drain(), (std::vector<std::string>{
                                  prefix() + "2026-12-17T10:20:30.123456Z ERROR t: one line",
                                  prefix() + "first",
                                  prefix() + "second",
                                  prefix() + "third",
                                  prefix() + "{\"level\":\"DEBUG\"}",
                              }));
  EXPECT_EQ(fallback.read(), "");
}

TEST_F(SyslogWriterTest, NoListenerPrintsOneNoticeThenLinesOnStderr) {
  Fallback fallback;
  // Nothing exists at the path, so both writes fail in connect with ENOENT. The writer's warned
  // flag keeps the second from repeating the notice.
  SyslogWriter writer(socket_.native(), fallback.fd());
  writer.write("first event\n");
  writer.write("second event\n");
  EXPECT_EQ(fallback.read(), "vornd: cannot write the log to syslog on " + socket_.native() +
                                 ": No such file or directory. Falling back to stderr, where "
                                 "daemon(8) -S may merge lines.\nfirst event\nsecond event\n");
}

TEST_F(SyslogWriterTest, LinesGoBackToSyslogOnceItIsReachable) {
  Fallback fallback;
  SyslogWriter writer(socket_.native(), fallback.fd());
  // A line that fails is not queued for later, and no socket is kept, so the next write connects
  // afresh.
  writer.write("lost\n");
  Listener listener(socket_);
  writer.write("delivered\n");
  EXPECT_EQ(listener.drain(), std::vector<std::string>{prefix() + "delivered"});
  EXPECT_NE(fallback.read().find("\nlost\n"), std::string::npos);
}

TEST_F(SyslogWriterTest, ReconnectsOnceWhenTheDaemonRestarted) {
  Fallback fallback;
  SyslogWriter writer(socket_.native(), fallback.fd());
  {
    Listener first(socket_);
    writer.write("before\n");
    EXPECT_EQ(first.drain(), std::vector<std::string>{prefix() + "before"});
  }
  // The kept socket now points at a closed peer; a new daemon listens on the same path.
  Listener second(socket_);
  // The send on the kept socket fails with an error that is not congestion, so there is no retry
  // on it; the second round connects by path and reaches the new listener.
  writer.write("after\n");
  EXPECT_EQ(second.drain(), std::vector<std::string>{prefix() + "after"});
  EXPECT_EQ(fallback.read(), "");
}

TEST_F(SyslogWriterTest, CongestedSocketFallsBackAfterTheRetryWindow) {
  Listener listener(socket_);  // never reads until the end
  Fallback fallback;
  // Only the line that finds the queue full waits out this window; the default would be two
  // seconds.
  SyslogWriter writer(socket_.native(), fallback.fd(), std::chrono::milliseconds(20));
  // Fill the listener's queue; the first line that cannot be queued goes to the fallback.
  int sent = 0;
  std::string out;
  // Reading the pipe after each write stops the loop at the first refused line. The count limit
  // ends the test if the queue never fills.
  for (; sent < 100000 && out.empty(); ++sent) {
    writer.write("line " + std::to_string(sent) + "\n");
    out = fallback.read();
  }
  ASSERT_FALSE(out.empty()) << "the socket never filled up";
  EXPECT_NE(out.find("Resource temporarily unavailable"), std::string::npos) << out;
  EXPECT_NE(out.find("\nline " + std::to_string(sent - 1) + "\n"), std::string::npos) << out;
  EXPECT_EQ(listener.drain().size(), static_cast<std::size_t>(sent - 1));
}

TEST_F(SyslogWriterTest, EventsThroughTheFormatters) {
  Listener listener(socket_);
  Fallback fallback;
  auto writer = std::make_shared<SyslogWriter>(socket_.native(), fallback.fd());
  {
    ScopedDispatch scope(Filter(LevelFilter::trace),
                         std::make_shared<FormatSink>(LogFormat::text, false, writer));
    // The text format leaves the newline in the message as it is, so the writer cuts the event
    // into two datagrams.
    VORN_DEBUG("vornd::node").message("line one\nline two");
  }
  {
    ScopedDispatch scope(Filter(LevelFilter::trace),
                         std::make_shared<FormatSink>(LogFormat::json, false, writer));
    // JSON escapes the newline as a backslash and "n", so the event stays one line and one
    // datagram.
    VORN_ERROR("vornd::node").message("line one\nline two");
  }
  const auto datagrams = listener.drain();
  ASSERT_EQ(datagrams.size(), 3U);  // two text lines, one JSON line
  // rfind with position 0 can match only at the very start, which makes this a starts-with check.
  for (const auto& d : datagrams) EXPECT_EQ(d.rfind(prefix(), 0), 0U) << d;
  EXPECT_NE(datagrams[0].find("DEBUG vornd::node: line one"), std::string::npos);
  // The continuation line carries the syslog prefix but no timestamp, level or target.
  EXPECT_EQ(datagrams[1], prefix() + "line two");
  EXPECT_NE(datagrams[2].find("\"message\":\"line one\\nline two\""), std::string::npos)
      << datagrams[2];
}

}  // namespace
}  // namespace vorn::logging
