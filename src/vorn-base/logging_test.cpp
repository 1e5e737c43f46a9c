#include "vorn-base/log/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "vorn-base/log/log.hpp"
#include "vorn-base/log/log_syslog.hpp"

namespace vorn::logging {
namespace {

struct ChildOutput {
  int exit_status = -1;
  std::string out;
  std::string err;
};

std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs `body` in a child process whose standard output (unless `stdout_fd` is given) and
// standard error are files, with VORND_LOG set to `env` (unset when null). logging::init is
// process-wide and once-only, so each case gets its own process.
ChildOutput run_in_child(const char* env, const std::function<void()>& body, int stdout_fd = -1) {
  char out_name[] = "/tmp/vorn-log-out-XXXXXX";
  char err_name[] = "/tmp/vorn-log-err-XXXXXX";
  const int out = ::mkstemp(out_name);
  const int err = ::mkstemp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(stdout_fd >= 0 ? stdout_fd : out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (env != nullptr) {
      ::setenv(kFilterEnvVar, env, 1);
    } else {
      ::unsetenv(kFilterEnvVar);
    }
    body();
    ::_exit(0);
  }
  ChildOutput result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = slurp(out);
  result.err = slurp(err);
  ::close(out);
  ::close(err);
  return result;
}

void emit_each_level() {
  VORN_TRACE("vornd::node").message("trace event");
  VORN_DEBUG("vornd::node").message("debug event");
  VORN_INFO("vornd::node").message("info event");
  VORN_WARN("vornd::node").message("warn event");
  VORN_ERROR("vornd::node").message("error event");
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(LoggingInit, EnvironmentFilterWinsOverLogLevel) {
  const auto r = run_in_child("debug", [] {
    init(LogFormat::text, LogTarget::standard_output, "error");
    emit_each_level();
  });
  EXPECT_FALSE(has(r.out, "trace event"));
  EXPECT_TRUE(has(r.out, "DEBUG vornd::node: debug event\n"));
  EXPECT_TRUE(has(r.out, " INFO vornd::node: info event\n"));
  EXPECT_EQ(r.err, "");
}

TEST(LoggingInit, MalformedEnvironmentFallsToLogLevel) {
  const auto r = run_in_child("vornd=shouting", [] {
    init(LogFormat::text, LogTarget::standard_output, "warn");
    emit_each_level();
  });
  EXPECT_FALSE(has(r.out, "info event"));
  EXPECT_TRUE(has(r.out, " WARN vornd::node: warn event\n"));
  EXPECT_TRUE(has(r.out, "ERROR vornd::node: error event\n"));
  EXPECT_EQ(r.err, "");  // no message about the ignored variable
}

TEST(LoggingInit, BothMalformedGiveInfo) {
  const auto r = run_in_child("=", [] {
    init(LogFormat::text, LogTarget::standard_output, "loud");
    emit_each_level();
  });
  EXPECT_FALSE(has(r.out, "debug event"));
  EXPECT_TRUE(has(r.out, "info event"));
  EXPECT_EQ(r.err, "");
}

TEST(LoggingInit, DirectivesSelectTargets) {
  const auto r = run_in_child("vornd::node=debug,warn", [] {
    init(LogFormat::text, LogTarget::standard_output, "info");
    VORN_DEBUG("vornd::node::x").message("node detail");
    VORN_INFO("vornd::api").message("api chatter");
    VORN_WARN("vornd::api").message("api warning");
  });
  EXPECT_TRUE(has(r.out, "node detail"));
  EXPECT_FALSE(has(r.out, "api chatter"));
  EXPECT_TRUE(has(r.out, "api warning"));
}

TEST(LoggingInit, JsonLinesOnAFileHaveNoColourAndParse) {
  const auto r = run_in_child(nullptr, [] {
    init(LogFormat::json, LogTarget::standard_output, "info");
    const Span span("request", {{"method", "GET"}});
    VORN_INFO("vornd::api").in(span).field("status", 200).message("served\n{}", "twice");
    VORN_WARN("vornd::api").message("second");
  });
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  std::istringstream lines(r.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json["target"], "vornd::api");
    ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(has(r.out, "\"fields\":{\"message\":\"served\\ntwice\",\"status\":200}"));
}

TEST(LoggingInit, ColourOnATerminalOnly) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  run_in_child(
      nullptr,
      [] {
        init(LogFormat::text, LogTarget::standard_output, "info");
        VORN_INFO("t").message("on a terminal");
      },
      slave);
  ::close(slave);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    if (has(out, "on a terminal")) break;
  }
  ::close(master);
  EXPECT_TRUE(has(out, "\x1b[32m INFO\x1b[0m")) << out;

  const auto plain = run_in_child(nullptr, [] {
    init(LogFormat::text, LogTarget::standard_output, "info");
    VORN_INFO("t").message("to a file");
  });
  EXPECT_TRUE(has(plain.out, "  INFO t: to a file\n"));
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
}

TEST(LoggingInit, SecondInitReportsAndKeepsTheFirst) {
  const auto r = run_in_child(nullptr, [] {
    init(LogFormat::text, LogTarget::standard_output, "info");
    init(LogFormat::json, LogTarget::standard_output, "debug");
    VORN_INFO("t").message("still text");
    VORN_DEBUG("t").message("still filtered");
  });
  EXPECT_EQ(r.err,
            "vornd: cannot install the log subscriber: a process-wide event sink is already "
            "installed\n");
  EXPECT_TRUE(has(r.out, "  INFO t: still text\n"));
  EXPECT_FALSE(has(r.out, "still filtered"));
}

TEST(LoggingInit, SyslogWithoutADaemonFallsBackToStderr) {
  if (std::filesystem::is_socket(kSyslogSocket)) GTEST_SKIP() << "a syslog daemon listens here";
  const auto r = run_in_child(nullptr, [] {
    init(LogFormat::text, LogTarget::syslog, "info");
    VORN_ERROR("t").message("first");
    VORN_INFO("t").message("second");
  });
  EXPECT_EQ(r.out, "");
  // The first line is the notice, naming the socket path and the system's reason.
  const std::size_t eol = r.err.find('\n');
  ASSERT_NE(eol, std::string::npos) << r.err;
  const std::string notice = r.err.substr(0, eol + 1);
  EXPECT_EQ(notice.rfind("vornd: cannot write the log to syslog on /var/run/log: ", 0), 0U)
      << notice;
  EXPECT_TRUE(has(notice, ". Falling back to stderr, where daemon(8) -S may merge lines.\n"))
      << notice;
  const std::string rest = r.err.substr(eol + 1);
  EXPECT_TRUE(has(rest, "ERROR t: first\n"));
  EXPECT_TRUE(has(rest, " INFO t: second\n"));
  EXPECT_FALSE(has(rest, "cannot write"));  // the notice appears once
  EXPECT_EQ(rest.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vorn::logging
