// Command runners: how vorn starts outside tools.
//
// A tool is started directly by its absolute path (posix_spawn, no shell, no PATH search), in its
// own process group with default signal dispositions and an empty signal mask. Standard output
// and standard error are captured (or sent elsewhere), optional bytes are fed to standard input,
// and an optional time limit kills the whole process group. Each component wraps a runner in its
// One interface serves every tool: a component builds the CommandSpec of its tool (arguments,
// streams, time limit, decoding) and turns the answer into its own error; the failure count is
// kept by one decorator (counting_runner.hpp). This layer gives the mechanism and the failure
// record (the scripted runner of tests is vorn-base/testing/scripted_runner.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-base/error.hpp"

namespace vorn {

// Where a standard stream of the child goes.
struct Stdio {
  enum class Kind {
    pipe,     // stdin: fed from CommandSpec::stdin_data; stdout/stderr: captured
    null,     // /dev/null
    inherit,  // the parent's own stream
    fd,       // a descriptor of the caller (not closed by the runner)
  };
  Kind kind = Kind::null;
  int fd = -1;

  static Stdio pipe() { return {Kind::pipe, -1}; }
  static Stdio null() { return {Kind::null, -1}; }
  static Stdio inherit() { return {Kind::inherit, -1}; }
  static Stdio descriptor(int fd) { return {Kind::fd, fd}; }
};

struct CommandSpec {
  std::string program;            // absolute path of the tool
  std::vector<std::string> args;  // the arguments after the program, each passed as is
  // Bytes written to the child's standard input, which is then closed. Setting this makes the
  // child's stdin a pipe (also for an empty text); otherwise `stdin_to` decides.
  std::optional<std::string> stdin_data;
  Stdio stdin_to = Stdio::null();
  Stdio stdout_to = Stdio::pipe();
  Stdio stderr_to = Stdio::pipe();
  // When set, a child still running after this long is killed (its whole process group) and the
  // run fails with RunError kind timed_out.
  std::optional<std::chrono::nanoseconds> time_limit;
  // What a cancelled `run` does with a child that still runs. Unset: kills its whole process
  // group at once. Set: lets it go on for up to this long (and within its time limit), then
  // kills it; a tool that changes the host is better let finish than cut off halfway. Either
  // way the cancelled run returns only once the child has ended and was reaped.
  std::optional<std::chrono::nanoseconds> cancel_grace;
  // When set, the child's whole environment ("NAME=value" entries); otherwise it inherits ours.
  std::optional<std::vector<std::string>> environment;
  // When set, both captured outputs come back as text: valid UTF-8, every invalid byte sequence
  // replaced by U+FFFD, never trimmed. Otherwise they are the bytes the child wrote.
  bool decode_utf8 = false;

  CommandSpec() = default;
  CommandSpec(std::string program_, std::vector<std::string> args_)
      : program(std::move(program_)), args(std::move(args_)) {}
};

// The captured result of a run that finished (whatever its exit status).
struct CommandOutput {
  std::string out;                 // standard output bytes (empty unless captured)
  std::string err;                 // standard error bytes (empty unless captured)
  std::optional<int> exit_code;    // the code when the child exited; absent when a signal ended it
  std::optional<int> term_signal;  // the signal that ended the child

  bool success() const noexcept { return exit_code == 0; }
  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// A run that did not produce a CommandOutput.
class RunError : public Error {
 public:
  enum class Kind {
    spawn,       // the program could not be started (missing, not executable, no resources)
    io,          // a pipe or the wait for the child failed
    timed_out,   // the time limit passed; the child was killed
    unexpected,  // ScriptedRunner: a command nobody expected
    cancelled    // the run was cancelled; its child was killed, or never started
  };
  RunError(Kind kind, std::string message, std::error_code code = {})
      : Error(std::move(message)), kind_(kind), code_(code) {}
  Kind kind() const noexcept { return kind_; }
  // The operating-system error, when there is one.
  std::error_code code() const noexcept { return code_; }

 private:
  Kind kind_;
  std::error_code code_;
};

// How long a cancelled run lets a tool that changes the host (datasets, interfaces, mounts,
// jails) finish before it is killed: long enough for any such tool that is not stuck.
inline constexpr std::chrono::seconds kHostToolCancelGrace{30};

// A run of a host tool: `program` with `args`, nothing on standard input, both outputs captured
// and decoded as UTF-8 (invalid sequences as U+FFFD), no time limit; a cancelled run lets the tool
// finish (kHostToolCancelGrace), so that no interface, rule, key, jail or mount change is cut off
// half done.
CommandSpec tool_spec(std::string program, std::vector<std::string> args);

// The command line as one text for logs and messages: the program verbatim, then each argument
// after one blank, in its quoted form when it is empty or holds white space, verbatim otherwise.
std::string render_argv(std::string_view program, const std::vector<std::string>& args);

// "exit code N", or "termination by signal" when there is no code.
std::string render_exit(std::optional<int> exit_code);

// Standard error as shown in failure texts: trailing white space removed, then in quoted form;
// "(empty)" when nothing is left.
std::string render_stderr(std::string_view err);

// `text` without trailing Unicode white space (leading white space and inner line breaks stay).
std::string_view trim_trailing_whitespace(std::string_view text) noexcept;

// The record of one unsuccessful run: the rendered command line, the exit code (absent: ended by
// a signal) and standard error exactly as captured.
struct CommandFailure {
  std::string argv;
  std::optional<int> exit_code;
  std::string err;

  static CommandFailure of(const CommandSpec& spec, const CommandOutput& output);
  // "`<argv>` failed with <exit code N | termination by signal>; stderr: <render_stderr(err)>"
  std::string message() const;
  friend bool operator==(const CommandFailure&, const CommandFailure&) = default;
};

// `output` as `spec` asks for it: both texts decoded (CommandSpec::decode_utf8) or left as bytes.
// Every runner hands its answer back through this.
CommandOutput as_requested(const CommandSpec& spec, CommandOutput output);

// The runner seam. Both forms run one command to its end; `run` does not hold up the awaiting
// io_context thread.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Blocks the calling thread until the command ended. Throws RunError.
  virtual CommandOutput run_sync(const CommandSpec& spec) = 0;
  // Awaitable form. Throws RunError. When the awaiting coroutine is cancelled the run ends
  // with operation_aborted, but only once no child of it is left: a child that has not started
  // is not started, a running one is killed at once or given its CommandSpec::cancel_grace
  // first. So a command that was given up on never runs beside the one that retries it.
  virtual boost::asio::awaitable<CommandOutput> run(CommandSpec spec) = 0;
};

// Starts real child processes. The awaitable form runs the blocking form on a blocking pool:
// the given one, or by default the pool of the awaiting coroutine's run time
// (blocking_pool_for in runtime.hpp). Holds no other state; copies share nothing.
class SystemRunner final : public CommandRunner {
 public:
  SystemRunner() = default;
  explicit SystemRunner(boost::asio::any_io_executor blocking_pool)
      : pool_(std::move(blocking_pool)) {}

  CommandOutput run_sync(const CommandSpec& spec) override;
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override;

 private:
  boost::asio::any_io_executor pool_;  // empty: the run time's pool
};

}  // namespace vorn
