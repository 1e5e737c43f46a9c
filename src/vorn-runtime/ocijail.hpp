// The command layer over ocijail, the outside OCI runtime that turns a bundle into a jail: the
// fixed argument list of every command, the check of container ids before they reach ocijail,
// the logging of every command line, the classification of a failed run by what ocijail wrote
// to standard error, and the container operations built on them.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-runtime/oci.hpp"
#include "vorn-runtime/runner.hpp"
#include "vorn-runtime/runtime_state.hpp"

namespace vorn::runtime {

inline constexpr std::string_view kOcijailTarget = "vorn_runtime::ocijail";

class OcijailError : public Error {
 public:
  enum class Kind {
    Spawn,
    NotFound,
    AlreadyExists,
    WrongState,
    Failed,
    UsageRejected,
    UnexpectedOutput,
    InvalidId,
    RelativeBundle,
    Io,
    BadPidFile,
  };

  static OcijailError spawn(std::string command, std::string os_error);
  static OcijailError not_found(std::string id, std::string command);
  static OcijailError already_exists(std::string id, std::string command);
  static OcijailError wrong_state(std::string id, std::string message, std::string command);
  static OcijailError failed(std::string id, std::string command, std::string err,
                             std::optional<int> code);
  static OcijailError usage_rejected(std::string command, std::string err, std::optional<int> code);
  static OcijailError unexpected_output(std::string command, std::string reason, std::string out);
  static OcijailError invalid_id(std::string id, std::string reason);
  static OcijailError relative_bundle(const std::filesystem::path& bundle);
  static OcijailError io(const std::filesystem::path& path, std::string id, std::string action,
                         std::error_code error);
  static OcijailError bad_pid_file(const std::filesystem::path& path, std::string id,
                                   std::string content);

  Kind kind() const noexcept { return kind_; }
  // The container id ("-" for a failed run without one), where the kind has one.
  const std::string& id() const noexcept { return id_; }
  const std::string& command() const noexcept { return command_; }
  // WrongState: ocijail's cleaned line; UnexpectedOutput and InvalidId: the reason.
  const std::string& detail() const noexcept { return detail_; }
  // Failed and UsageRejected: the whole standard error; UnexpectedOutput: standard output;
  // BadPidFile: the file's text.
  const std::string& output() const noexcept { return output_; }
  const std::optional<int>& code() const noexcept { return code_; }

 private:
  OcijailError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::string id_;
  std::string command_;
  std::string detail_;
  std::string output_;
  std::optional<int> code_;
};

// The argument lists, each starting with "--root" and ocijail's state directory; the container
// id is always last.
std::vector<std::string> base_args(const std::filesystem::path& root);
std::vector<std::string> args_create(const std::filesystem::path& root,
                                     const std::filesystem::path& bundle,
                                     const std::filesystem::path& pid_file,
                                     const std::optional<std::filesystem::path>& console_socket,
                                     std::string_view id);
std::vector<std::string> args_start(const std::filesystem::path& root, std::string_view id);
std::vector<std::string> args_state(const std::filesystem::path& root, std::string_view id);
std::vector<std::string> args_kill(const std::filesystem::path& root, std::string_view id,
                                   std::int32_t signal);
std::vector<std::string> args_delete(const std::filesystem::path& root, std::string_view id,
                                     bool force);
std::vector<std::string> args_exec(const std::filesystem::path& root, std::string_view id,
                                   const std::filesystem::path& process_file, bool detach,
                                   const std::optional<std::filesystem::path>& pid_file);
std::vector<std::string> args_list(const std::filesystem::path& root);

// Throws OcijailError InvalidId unless `id` can name a jail: not empty, no leading "-" (it would
// read as an option), only ASCII letters, digits, "-" and "_" ("." would nest jails).
void validate_id(std::string_view id);

// The error of an ocijail run that did not succeed, by what it wrote to standard error. `id` may
// be empty (the listing names no container).
OcijailError classify(std::string_view id, std::string_view command, const CommandOutput& output);

// `line` without a leading UTC time stamp and its ": ".
std::string_view strip_timestamp(std::string_view line);

// Where a child's standard error went: a file (a duplicate of its descriptor and the offset at
// which the run began writing), or a stream the caller takes in and tells the text of.
class StderrReadback {
 public:
  StderrReadback(UniqueFd fd, std::uint64_t offset) : fd_(std::move(fd)), offset_(offset) {}
  explicit StderrReadback(StderrText text) : text_(std::move(text)) {}
  std::uint64_t offset() const noexcept { return offset_; }
  // The text written from the offset to the end of the file (on the blocking pool), or the
  // caller's text once all of it is in (what the caller's text throws comes through); empty
  // when the file cannot be read or the text is not UTF-8. Closes the duplicate.
  boost::asio::awaitable<std::string> read();

 private:
  boost::asio::awaitable<std::string> read_file();
  UniqueFd fd_;
  std::uint64_t offset_ = 0;
  StderrText text_;
};

// The readback of `stdio`'s standard error, taken before the run; none without one. Its
// `stderr_text` when set; else the text is read through a duplicate of the descriptor, so open a
// log for reading and writing (O_RDWR | O_APPEND) for its failure text to be read back; a
// write-only one, a socket or a pipe reads back empty.
std::optional<StderrReadback> prepare_readback(const CreateStdio& stdio);

// The wrapper of ocijail itself.
class Ocijail {
 public:
  // ocijail at its fixed path (through platform::tool_path), with `root` given after "--root"
  // and exec process files written to `scratch_dir`.
  static Ocijail with_runner(std::filesystem::path root, std::filesystem::path scratch_dir,
                             std::shared_ptr<CommandRunner> runner);

  const std::string& program() const noexcept { return program_; }
  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& scratch_dir() const noexcept { return scratch_dir_; }
  CommandRunner& runner() const noexcept { return *runner_; }

  struct Ran {
    std::string command;
    CommandOutput output;
  };
  // Logs and runs one command whose output is captured; never judges the exit code. Throws
  // OcijailError Spawn.
  boost::asio::awaitable<Ran> exec_cmd(std::vector<std::string> args) const;

  // Creates the container from `bundle` (absolute) and answers the pid ocijail wrote to
  // `pid_file`. The child's streams are `stdio`'s.
  boost::asio::awaitable<std::int32_t> create(std::string id, std::filesystem::path bundle,
                                              std::filesystem::path pid_file,
                                              std::optional<std::filesystem::path> console_socket,
                                              CreateStdio stdio) const;
  boost::asio::awaitable<RuntimeState> state(std::string id) const;
  // Runs `process` inside the container in the foreground; answers its exit code, 128 + the
  // signal's number when a signal ended it (none when ocijail's end tells neither).
  boost::asio::awaitable<std::optional<int>> exec(std::string id, ProcessSpec process,
                                                  CreateStdio stdio) const;
  // Starts `process` inside the container and answers its pid; it runs on after ocijail returned.
  boost::asio::awaitable<std::int32_t> exec_detached(std::string id, ProcessSpec process,
                                                     std::filesystem::path pid_file,
                                                     CreateStdio stdio) const;

  // A new process file "exec-<id>-<daemon pid>-<sequence>.json" in the scratch directory.
  boost::asio::awaitable<std::filesystem::path> write_process_file(std::string id,
                                                                   ProcessSpec process) const;
  // Removes a process file; a failure is only logged.
  boost::asio::awaitable<void> remove_process_file(std::filesystem::path path) const;
  boost::asio::awaitable<std::int32_t> read_pid_file(std::filesystem::path path,
                                                     std::string id) const;

 private:
  Ocijail(std::string program, std::filesystem::path root, std::filesystem::path scratch_dir,
          std::shared_ptr<CommandRunner> runner)
      : program_(std::move(program)),
        root_(std::move(root)),
        scratch_dir_(std::move(scratch_dir)),
        runner_(std::move(runner)) {}

  struct ExecRun {
    std::string command;
    CommandOutput output;
    std::optional<StderrReadback> readback;
  };
  // Writes the process file, runs `ocijail exec` (detached when a pid file is given) and removes
  // the file again.
  boost::asio::awaitable<ExecRun> run_process(std::string id, ProcessSpec process,
                                              std::optional<std::filesystem::path> pid_file,
                                              CreateStdio stdio) const;
  // The classified error of a failed run whose standard error went to a file.
  boost::asio::awaitable<OcijailError> classify_readback(
      const std::string& id, const std::string& command, const CommandOutput& output,
      std::optional<StderrReadback> readback) const;
  // stdio_spec; a start failure becomes Spawn. `cancel_grace` is the spec's: set for a command
  // that changes the jail and is let finish when its run is given up on, unset for one that runs
  // a process of the container (killed then).
  boost::asio::awaitable<CommandOutput> run_streams(
      const std::string& command, std::vector<std::string> args, CreateStdio stdio,
      std::optional<std::chrono::nanoseconds> cancel_grace) const;

  std::string program_;
  std::filesystem::path root_;
  std::filesystem::path scratch_dir_;
  std::shared_ptr<CommandRunner> runner_;
};

// The sequence of exec process file names, process-wide.
extern std::atomic<std::uint64_t> EXEC_FILE_SEQ;

}  // namespace vorn::runtime
