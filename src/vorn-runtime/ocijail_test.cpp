/*
 * These tests pin down the pure pieces around ocijail (id checks, error classification, argument
 * lists, message texts) by exact string comparison, so a reworded message or a reordered flag
 * fails here. The later tests do real work: one appends to files in a temporary directory and
 * reads back only the new part, and one starts shells through the counting runner. The
 * asynchronous steps are driven to their end on a local io_context by run_until_done. The failure
 * counter is process-wide state, which a scope object installs and removes around its test.
 */
#include "vorn-runtime/ocijail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <mutex>

#include "vorn-base/process/command_failures.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-runtime/testing/hooked_runner.hpp"
#include "vorn-runtime/testing/temp_dir.hpp"

namespace vorn::runtime {
namespace {

using testing::exited;
using testing::killed;
using testing::TempDir;
using vorn::testing::error_of;
using vorn::testing::run_until_done;

// An accepted id shows up as the text "ok", the last row. The row with bytes c3 a9 expects the
// whole two-byte character in the message, so a refusal must not cut a UTF-8 sequence in half.
TEST(OcijailValidateId, RefusesWhatCannotNameAJail) {
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"", "container id \"\" is not a valid jail name: empty"},
      {"-x", "container id \"-x\" is not a valid jail name: leading '-' would parse as a flag"},
      {"web.1",
       "container id \"web.1\" is not a valid jail name: character '.' not in [A-Za-z0-9_-] ('.' "
       "means jail hierarchy)"},
      {"web 1",
       "container id \"web 1\" is not a valid jail name: character ' ' not in [A-Za-z0-9_-] ('.' "
       "means jail hierarchy)"},
      {"caf\xc3\xa9",
       "container id \"caf\xc3\xa9\" is not a valid jail name: character '\xc3\xa9' not in "
       "[A-Za-z0-9_-] ('.' means jail hierarchy)"},
      {"Web_1-x", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { validate_id(c.id); }), c.error) << c.id;
}

// Rows that match several rules fix their precedence. The first carries both the lock text and the
// exists text and must come out as NotFound. The last has two lines and CRLF endings: its message
// keeps only the second line, with the timestamp and surrounding blanks removed.
TEST(OcijailClassify, DecidesByStandardErrorInOrder) {
  const std::string cmd = "/usr/local/bin/ocijail --root /r state web";
  struct Case {
    std::string id;
    CommandOutput output;
    OcijailError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      // The lock text wins over the exists text.
      {"web", exited(1, "", "opening state lock: x\ncontainer web exists\n"),
       OcijailError::Kind::NotFound,
       "container 'web' is unknown to ocijail (state db entry missing; from `" + cmd +
           "`). Note: a jail named 'web' may still exist if vornd crashed mid-create; startup "
           "reconciliation handles that"},
      {"web", exited(1, "", "error: container web exists\n"), OcijailError::Kind::AlreadyExists,
       "container 'web' already exists in ocijail's state db (from `" + cmd + "`)"},
      // Without an id there is no exists text to find; the id shows as "-".
      {"", exited(1, "", "container  exists\n"), OcijailError::Kind::Failed,
       "`" + cmd + "` for container '-' failed with exit code 1; stderr: \"container  exists\""},
      {"web", exited(2, "", "error: unexpected argument\n"), OcijailError::Kind::UsageRejected,
       "`" + cmd +
           "` was rejected by ocijail's CLI parser (exit code 2). This is a vorn-runtime bug, "
           "please report it; stderr: \"error: unexpected argument\""},
      {"web", exited(1, "", "\n"), OcijailError::Kind::Failed,
       "`" + cmd + "` for container 'web' failed with exit code 1; stderr: (empty)"},
      {"web", killed(9, "boom\n"), OcijailError::Kind::Failed,
       "`" + cmd + "` for container 'web' failed with termination by signal; stderr: \"boom\""},
      {"web",
       exited(1, "",
              "warning: slow\r\n2024-05-01T10:00:00.25Z:  web: not in \"created\" state \r\n"),
       OcijailError::Kind::WrongState,
       "container 'web': web: not in \"created\" state (from `" + cmd + "`)"},
  };
  for (const auto& c : cases) {
    const OcijailError e = classify(c.id, cmd, c.output);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(e.what(), c.text);
  }
  // The fields keep the whole standard error; only the text trims it.
  const auto failed = classify("web", cmd, exited(1, "", "boom \n"));
  EXPECT_EQ(failed.output(), "boom \n");
  EXPECT_EQ(failed.code(), 1);
}

// A stamp in whole seconds such as 2024-05-01T10:00:00Z is 20 characters long, so its ": " can't
// stand before index 20. In "2024-05-01: boom" it stands at index 10, and the line stays whole.
// Only the first separator ends the stamp: "boom: more" keeps its own.
TEST(OcijailStripTimestamp, RemovesOnlyALeadingUtcStamp) {
  struct Case {
    std::string line;
    std::string out;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z: boom", "boom"},
      {"2024-05-01T10:00:00.123456Z: boom: more", "boom: more"},
      {"2024-05-01: boom", "2024-05-01: boom"},                      // ": " before byte 20
      {"x024-05-01T10:00:00Z: boom", "x024-05-01T10:00:00Z: boom"},  // not a digit first
      {"2024-05-01T10:00:00+01:00: boom", "2024-05-01T10:00:00+01:00: boom"},  // no "Z"
      {"no separator at all", "no separator at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_timestamp(c.line), c.out) << c.line;
}

TEST(OcijailArgs, BuildTheFixedArgumentLists) {
  using V = std::vector<std::string>;
  // An absent console socket leaves out both the flag and its value; no empty argument takes their
  // place.
  EXPECT_EQ(args_create("/r", "/b", "/b/pid", std::nullopt, "web"),
            (V{"--root", "/r", "create", "-b", "/b", "--pid-file", "/b/pid", "web"}));
  EXPECT_EQ(args_create("/r", "/b", "/b/pid", std::filesystem::path("/s.sock"), "web"),
            (V{"--root", "/r", "create", "-b", "/b", "--pid-file", "/b/pid", "--console-socket",
               "/s.sock", "web"}));
  EXPECT_EQ(args_start("/r", "web"), (V{"--root", "/r", "start", "web"}));
  EXPECT_EQ(args_state("/r", "web"), (V{"--root", "/r", "state", "web"}));
  // The signal goes after the id and keeps its sign: -9 becomes the argument "-9".
  EXPECT_EQ(args_kill("/r", "web", -9), (V{"--root", "/r", "kill", "web", "-9"}));
  EXPECT_EQ(args_delete("/r", "web", true), (V{"--root", "/r", "delete", "--force", "web"}));
  EXPECT_EQ(args_delete("/r", "web", false), (V{"--root", "/r", "delete", "web"}));
  EXPECT_EQ(args_exec("/r", "web", "/s/p.json", true, std::filesystem::path("/h/probe.pid")),
            (V{"--root", "/r", "exec", "--process", "/s/p.json", "--detach", "--pid-file",
               "/h/probe.pid", "web"}));
  EXPECT_EQ(args_exec("/r", "web", "/s/p.json", false, std::nullopt),
            (V{"--root", "/r", "exec", "--process", "/s/p.json", "web"}));
  EXPECT_EQ(args_list("/r"), (V{"--root", "/r", "list", "-f", "json"}));
  // Quoting happens only where the plain text would mislead: "a b" has a space, the empty argument
  // would vanish, and the tab is shown as \t. The word plain stays bare.
  EXPECT_EQ(render_argv("/usr/local/bin/ocijail", {"a b", "", "x\ty", "plain"}),
            "/usr/local/bin/ocijail \"a b\" \"\" \"x\\ty\" plain");
}

// Each error is a temporary that lives until its full expression ends, so the pointer from what()
// is still valid while EXPECT_STREQ compares the characters.
TEST(OcijailErrors, TextsOfTheRemainingKinds) {
  EXPECT_STREQ(OcijailError::spawn("/o state web", "No such file or directory").what(),
               "failed to spawn `/o state web`: No such file or directory");
  EXPECT_STREQ(
      OcijailError::unexpected_output("/o list", "list JSON did not parse: x", "\n").what(),
      "unexpected output from `/o list`: list JSON did not parse: x; raw stdout: (empty)");
  EXPECT_STREQ(OcijailError::relative_bundle("b/web").what(),
               "bundle path b/web must be absolute (ocijail resolves it against its own cwd)");
  EXPECT_STREQ(OcijailError::io("/s/x.json", "web", "creating process.json",
                                std::make_error_code(std::errc::permission_denied))
                   .what(),
               "creating process.json /s/x.json for container 'web': Permission denied");
  EXPECT_STREQ(OcijailError::bad_pid_file("/b/pid", "web", "").what(),
               "pid file /b/pid for container 'web' held \"\", not a pid");
}

// A short write fails as well as an error. ASSERT_EQ needs a void function and returns only from
// this helper, so the calling test runs on after a failure.
void write_text(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(OcijailReadback, ReadsOnlyWhatTheRunAppended) {
  TempDir dir;
  boost::asio::io_context io;
  // The flags are part of the file name, so each round starts with a file of its own.
  for (const int flags : {O_RDWR | O_CREAT, O_RDWR | O_CREAT | O_APPEND}) {
    const auto path = dir.path() / ("log" + std::to_string(flags));
    {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
      write_text(fd.get(), "earlier text\n");
    }
    // A log opened for appending stands at offset 0 until its first write. The readback reads
    // through a duplicate, so the descriptor must be open for reading too.
    CreateStdio stdio;
    stdio.stderr_fd = UniqueFd(::open(path.c_str(), flags, 0600));
    // Without O_APPEND a fresh descriptor writes from offset 0, so the run's text would overwrite
    // the earlier text instead of following it.
    if ((flags & O_APPEND) == 0) ::lseek(stdio.stderr_fd.get(), 0, SEEK_END);
    auto readback = prepare_readback(stdio);
    ASSERT_TRUE(readback.has_value());
    // "earlier text\n" is 13 bytes long, so the run's own output begins at offset 13 in both
    // modes.
    EXPECT_EQ(readback->offset(), 13U);
    write_text(stdio.stderr_fd.get(), "the run's own\n");
    EXPECT_EQ(run_until_done(io, readback->read()), "the run's own\n");
  }
  // Without a standard error descriptor there is no file to read back from.
  EXPECT_FALSE(prepare_readback(CreateStdio{}).has_value());
}

// The recorder is installed as a plain function pointer and can't carry state, so its list lives
// at namespace scope. The mutex keeps concurrent appends apart.
std::mutex g_failures_mutex;
std::vector<std::string> g_failures;

void count_failure(std::string_view tool) noexcept {
  std::lock_guard lock(g_failures_mutex);
  g_failures.emplace_back(tool);
}

// The list is emptied before the recorder goes in, so a test sees only its own failures. The
// destructor also runs when an ASSERT leaves the test early, so later tests don't append to this
// list.
struct RecorderScope {
  RecorderScope() {
    g_failures.clear();
    install_command_failure_recorder(&count_failure);
  }
  ~RecorderScope() { install_command_failure_recorder(nullptr); }
};

TEST(RuntimeRunner, StdioRunsGetDevNullAndEveryFailedRunCountsOnce) {
  RecorderScope recorder;
  boost::asio::io_context io;
  const auto runner = counted_system_runner();
  // Exit code 4 means some stream was not /dev/null, and 3 means all three were, while still being
  // a failure to count. $$ stays the pid of the outer shell inside $(...), so readlink inspects
  // that shell's descriptors and not the pipe of the substitution.
  const std::vector<std::string> script{
      "-c",
      "for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || exit 4; done; exit 3"};
  const CreateStdio none;
  const auto out = run_until_done(io, runner->run(stdio_spec("/bin/sh", script, none)));
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.out, "");
  // The recorder gets the tool's base name: "/bin/sh" is counted as "sh".
  EXPECT_EQ(g_failures, std::vector<std::string>{"sh"});
  const CommandSpec tool = jail_tool_spec("/bin/sh", {"-c", "echo hi; exit 3"});
  EXPECT_EQ(tool.stdin_to.kind, Stdio::Kind::inherit);
  EXPECT_EQ(tool.cancel_grace, std::chrono::nanoseconds(kHostToolCancelGrace));
  const auto captured = run_until_done(io, runner->run(tool));
  EXPECT_EQ(captured.exit_code, 3);
  EXPECT_EQ(captured.out, "hi\n");
  EXPECT_EQ(g_failures, (std::vector<std::string>{"sh", "sh"})) << "a captured run counts too";

  // A start failure counts as well; the given descriptors close with the streams that hold them.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    // The inner scope ends the life of stdio, and with it the write end. Were that end still open,
    // the read below would block instead of returning 0.
    CreateStdio stdio;
    stdio.stdout_fd = UniqueFd(pipe_fds[1]);
    EXPECT_THROW(run_until_done(io, runner->run(stdio_spec("/nonexistent/tool", {}, stdio))),
                 RunError);
  }
  EXPECT_EQ(g_failures, (std::vector<std::string>{"sh", "sh", "tool"}));
  char byte;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0) << "the write end was closed";
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace vorn::runtime
