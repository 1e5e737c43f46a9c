/*
 * Builds the argument lists for ocijail, runs the captured commands and turns failed runs into
 * typed errors. Control goes from an argument builder to a run, and on failure to classify, which
 * picks an OcijailError factory by searching standard error for fixed phrases. When the child's
 * standard error goes to a descriptor or a caller's stream instead of being captured,
 * prepare_readback must be called before the run, because it records where the run's text will
 * begin; StderrReadback::read fetches that text afterwards for classify. The argument builders do
 * not check ids, so validate_id has to come first.
 */
#include "vorn-runtime/ocijail.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::runtime {

namespace {

// Standard output or error inside an error text: trailing white space trimmed, "(empty)" when
// nothing is left, else quoted.
std::string shown_output(std::string_view text) { return render_stderr(text); }

// Serves both the argument lists and the error texts, so a path in a message is spelled as it was
// on the command line.
std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

// Matched against ocijail's own wording, so both phrases must follow it. Ocijail::exec searches
// for this same text with a literal of its own; change the two together.
constexpr std::string_view kStateLockText = "opening state lock";
// Ends at the opening quote, so the match does not depend on which state name follows.
constexpr std::string_view kWrongStateMarker = "not in \"";

}  // namespace

OcijailError OcijailError::spawn(std::string command, std::string os_error) {
  // The message is formatted while the strings are still whole; only then are they moved into the
  // fields. The other factories keep this order too, since formatting after the move would print
  // emptied strings.
  OcijailError e(Kind::Spawn, fmt::format("failed to spawn `{}`: {}", command, os_error));
  e.command_ = std::move(command);
  return e;
}

OcijailError OcijailError::not_found(std::string id, std::string command) {
  OcijailError e(Kind::NotFound,
                 fmt::format("container '{}' is unknown to ocijail (state db entry missing; from "
                             "`{}`). Note: a jail named '{}' may still exist if vornd crashed "
                             "mid-create; startup reconciliation handles that",
                             id, command, id));
  e.id_ = std::move(id);
  e.command_ = std::move(command);
  return e;
}

OcijailError OcijailError::already_exists(std::string id, std::string command) {
  OcijailError e(
      Kind::AlreadyExists,
      fmt::format("container '{}' already exists in ocijail's state db (from `{}`)", id, command));
  e.id_ = std::move(id);
  e.command_ = std::move(command);
  return e;
}

OcijailError OcijailError::wrong_state(std::string id, std::string message, std::string command) {
  OcijailError e(Kind::WrongState,
                 fmt::format("container '{}': {} (from `{}`)", id, message, command));
  // The detail holds only ocijail's line, so a caller can show it without the id and command that
  // the message adds.
  e.id_ = std::move(id);
  e.detail_ = std::move(message);
  e.command_ = std::move(command);
  return e;
}

OcijailError OcijailError::failed(std::string id, std::string command, std::string err,
                                  std::optional<int> code) {
  OcijailError e(Kind::Failed, fmt::format("`{}` for container '{}' failed with {}; stderr: {}",
                                           command, id, render_exit(code), shown_output(err)));
  e.id_ = std::move(id);
  e.command_ = std::move(command);
  // Kept untrimmed, unlike the copy in the message, so callers can still search the full text.
  e.output_ = std::move(err);
  e.code_ = code;
  return e;
}

OcijailError OcijailError::usage_rejected(std::string command, std::string err,
                                          std::optional<int> code) {
  OcijailError e(Kind::UsageRejected,
                 fmt::format("`{}` was rejected by ocijail's CLI parser ({}). This is a "
                             "vorn-runtime bug, please report it; stderr: {}",
                             command, render_exit(code), shown_output(err)));
  e.command_ = std::move(command);
  e.output_ = std::move(err);
  e.code_ = code;
  return e;
}

OcijailError OcijailError::unexpected_output(std::string command, std::string reason,
                                             std::string out) {
  OcijailError e(Kind::UnexpectedOutput,
                 fmt::format("unexpected output from `{}`: {}; raw stdout: {}", command, reason,
                             shown_output(out)));
  e.command_ = std::move(command);
  e.detail_ = std::move(reason);
  e.output_ = std::move(out);
  return e;
}

OcijailError OcijailError::invalid_id(std::string id, std::string reason) {
  // The id is quoted because it failed the check: it may be empty or hold characters that would be
  // hard to see bare.
  OcijailError e(Kind::InvalidId, fmt::format("container id {} is not a valid jail name: {}",
                                              vorn::quoted(id), reason));
  e.id_ = std::move(id);
  e.detail_ = std::move(reason);
  return e;
}

OcijailError OcijailError::relative_bundle(const std::filesystem::path& bundle) {
  return OcijailError(Kind::RelativeBundle,
                      fmt::format("bundle path {} must be absolute (ocijail resolves it against "
                                  "its own cwd)",
                                  path_text(bundle)));
}

OcijailError OcijailError::io(const std::filesystem::path& path, std::string id, std::string action,
                              std::error_code error) {
  OcijailError e(Kind::Io, fmt::format("{} {} for container '{}': {}", action, path_text(path), id,
                                       error.message()));
  e.id_ = std::move(id);
  e.detail_ = std::move(action);
  return e;
}

OcijailError OcijailError::bad_pid_file(const std::filesystem::path& path, std::string id,
                                        std::string content) {
  OcijailError e(Kind::BadPidFile, fmt::format("pid file {} for container '{}' held {}, not a pid",
                                               path_text(path), id, vorn::quoted(content)));
  e.id_ = std::move(id);
  e.output_ = std::move(content);
  return e;
}

// The common prefix of the builders below. The option has to stand before the subcommand name, so
// each builder appends to this list.
std::vector<std::string> base_args(const std::filesystem::path& root) {
  return {"--root", path_text(root)};
}

std::vector<std::string> args_create(const std::filesystem::path& root,
                                     const std::filesystem::path& bundle,
                                     const std::filesystem::path& pid_file,
                                     const std::optional<std::filesystem::path>& console_socket,
                                     std::string_view id) {
  auto args = base_args(root);
  args.insert(args.end(), {"create", "-b", path_text(bundle), "--pid-file", path_text(pid_file)});
  if (console_socket) args.insert(args.end(), {"--console-socket", path_text(*console_socket)});
  args.emplace_back(id);
  return args;
}

std::vector<std::string> args_start(const std::filesystem::path& root, std::string_view id) {
  auto args = base_args(root);
  args.insert(args.end(), {"start", std::string(id)});
  return args;
}

std::vector<std::string> args_state(const std::filesystem::path& root, std::string_view id) {
  auto args = base_args(root);
  args.insert(args.end(), {"state", std::string(id)});
  return args;
}

std::vector<std::string> args_kill(const std::filesystem::path& root, std::string_view id,
                                   std::int32_t signal) {
  auto args = base_args(root);
  // The signal follows the id here: id "web" and signal 15 give `kill web 15` after the root
  // option.
  args.insert(args.end(), {"kill", std::string(id), std::to_string(signal)});
  return args;
}

std::vector<std::string> args_delete(const std::filesystem::path& root, std::string_view id,
                                     bool force) {
  auto args = base_args(root);
  args.emplace_back("delete");
  // The flag goes in before the id, which stays the last argument with or without it.
  if (force) args.emplace_back("--force");
  args.emplace_back(id);
  return args;
}

// `detach` and `pid_file` are independent here; Ocijail::run_process ties them together by
// detaching exactly when a pid file is given.
std::vector<std::string> args_exec(const std::filesystem::path& root, std::string_view id,
                                   const std::filesystem::path& process_file, bool detach,
                                   const std::optional<std::filesystem::path>& pid_file) {
  auto args = base_args(root);
  args.insert(args.end(), {"exec", "--process", path_text(process_file)});
  if (detach) args.emplace_back("--detach");
  if (pid_file) args.insert(args.end(), {"--pid-file", path_text(*pid_file)});
  args.emplace_back(id);
  return args;
}

std::vector<std::string> args_list(const std::filesystem::path& root) {
  auto args = base_args(root);
  args.insert(args.end(), {"list", "-f", "json"});
  return args;
}

void validate_id(std::string_view id) {
  if (id.empty()) throw OcijailError::invalid_id(std::string(id), "empty");
  // Checked apart from the loop, which accepts '-' in later places: "web-1" passes, "-web" does
  // not.
  if (id.front() == '-') {
    throw OcijailError::invalid_id(std::string(id), "leading '-' would parse as a flag");
  }
  // There is no step in the loop header because decode_utf8 moves `pos` on. Reading whole
  // characters rather than bytes lets the error name a non-ASCII letter as one character. For
  // "web.1" the loop passes 'w', 'e' and 'b', then throws on '.'.
  for (std::size_t pos = 0; pos < id.size();) {
    const char32_t c = decode_utf8(id, pos);
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) {
      throw OcijailError::invalid_id(
          std::string(id),
          fmt::format("character {} not in [A-Za-z0-9_-] ('.' means jail hierarchy)",
                      quoted_char(c)));
    }
  }
}

std::string_view strip_timestamp(std::string_view line) {
  const auto colon = line.find(": ");
  // A stamp such as "2024-05-01T12:34:56Z" is 20 characters long, so its colon is at index 20 or
  // later when fractions of a second follow. The colons inside the time are not matched, as no
  // space comes after them.
  if (colon == std::string_view::npos || colon < 20) return line;
  // Without a 'Z' before the colon and a digit at the front, the prefix is part of the message and
  // the line is returned whole.
  if (line[colon - 1] != 'Z' || line.front() < '0' || line.front() > '9') return line;
  return line.substr(colon + 2);
}

// The order of the tests decides the kind: known phrases win over the exit code, which counts only
// when no phrase matched.
OcijailError classify(std::string_view id, std::string_view command, const CommandOutput& output) {
  const std::string_view err = output.err;
  if (err.find(kStateLockText) != std::string_view::npos) {
    return OcijailError::not_found(std::string(id), std::string(command));
  }
  // An empty id would search for a phrase with a gap where the name belongs, so the test is
  // skipped. For "web" the phrase is "container web exists"; the full id must match.
  if (!id.empty() && err.find(fmt::format("container {} exists", id)) != std::string_view::npos) {
    return OcijailError::already_exists(std::string(id), std::string(command));
  }
  if (err.find(kWrongStateMarker) == std::string_view::npos) {
    // Exit code 2 or higher without a known phrase counts as a rejected command line, while 1
    // becomes Failed. A run with no exit code, such as one ended by a signal, also becomes Failed.
    if (output.exit_code && *output.exit_code >= 2) {
      return OcijailError::usage_rejected(std::string(command), std::string(err), output.exit_code);
    }
    return OcijailError::failed(id.empty() ? "-" : std::string(id), std::string(command),
                                std::string(err), output.exit_code);
  }
  // Standard error may hold several lines; only the first one with the marker becomes the detail.
  std::string_view rest = err;
  for (;;) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(kWrongStateMarker) != std::string_view::npos) {
      return OcijailError::wrong_state(std::string(id),
                                       std::string(trim_whitespace(strip_timestamp(line))),
                                       std::string(command));
    }
    rest = rest.substr(nl + 1);  // the marker is in a later line, so there is one
  }
}

// Call this before the descriptors in `stdio` are handed to the run, which closes them when it
// ends. The result is empty when there is nothing that can be read back, and the caller then has
// only the exit status to go by.
std::optional<StderrReadback> prepare_readback(const CreateStdio& stdio) {
  if (stdio.stderr_text) return StderrReadback(stdio.stderr_text);
  if (!stdio.stderr_fd) return std::nullopt;
  // The duplicate outlives the original but shares its file position, so the child's writes move
  // it as well. That is why the start is saved as a number now.
  UniqueFd copy(::fcntl(stdio.stderr_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::nullopt;
  const off_t offset = ::lseek(copy.get(), 0, SEEK_CUR);
  // Pipes and sockets cannot seek, so they end here without a readback.
  if (offset < 0) return std::nullopt;
  // A file opened for appending stands at its start until its first write, but the child's text
  // goes to its end: what was there before the run is not the run's.
  const int flags = ::fcntl(copy.get(), F_GETFL);
  // A failed F_GETFL gives -1, which has every bit set and would pass for O_APPEND without the
  // first test.
  if (flags >= 0 && (flags & O_APPEND) != 0) {
    struct stat st;
    if (::fstat(copy.get(), &st) != 0) return std::nullopt;
    // For a log that already holds 500 bytes, reading starts at 500 even though the position may
    // still be 0.
    return StderrReadback(std::move(copy), static_cast<std::uint64_t>(st.st_size));
  }
  return StderrReadback(std::move(copy), static_cast<std::uint64_t>(offset));
}

boost::asio::awaitable<std::string> StderrReadback::read() {
  // An unset `text_` marks the descriptor form; the two constructors each fill one source.
  if (!text_) co_return co_await read_file();
  std::string text = co_await text_();
  if (!is_valid_utf8(text)) text.clear();
  co_return text;
}

// Works once per object, since the descriptor is moved into the job.
boost::asio::awaitable<std::string> StderrReadback::read_file() {
  // The job holds the descriptor and a copy of the offset, so it does not use this object while it
  // runs on another thread.
  auto job = [fd = std::make_shared<UniqueFd>(std::move(fd_)), offset = offset_]() -> std::string {
    std::string text;
    // The shared position stands wherever the child stopped writing, so it must go back to the
    // run's start first.
    if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return text;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the end, or an error: what was read stands
      }
    }
    fd->reset();
    // Checked once the text is complete, because a character may be split between two reads of the
    // buffer.
    if (!is_valid_utf8(text)) text.clear();
    return text;
  };
  // The readback only adds detail to a failure already being reported, so a failed job yields
  // empty text instead of replacing that error.
  try {
    co_return co_await run_blocking(std::move(job), "ocijail stderr readback");
  } catch (const BlockingTaskError&) {
    co_return std::string();
  }
}

Ocijail Ocijail::with_runner(std::filesystem::path root, std::filesystem::path scratch_dir,
                             std::shared_ptr<CommandRunner> runner) {
  return Ocijail(platform::tool_path("/usr/local/bin/ocijail"), std::move(root),
                 std::move(scratch_dir), std::move(runner));
}

boost::asio::awaitable<Ocijail::Ran> Ocijail::exec_cmd(std::vector<std::string> args) const {
  Ran ran;
  // Rendered before `args` is moved into the spec below, and kept in the result so that callers
  // can name the command in their own errors.
  ran.command = render_argv(program_, args);
  VORN_DEBUG(kOcijailTarget).field("command", ran.command).message("running ocijail");
  try {
    ran.output = co_await runner_->run(jail_tool_spec(program_, std::move(args)));
  } catch (const RunError& e) {
    // Only a RunError becomes Spawn. A command that ran and exited with a failure is returned
    // normally, and the caller checks it, as Ocijail::state does.
    throw OcijailError::spawn(ran.command, run_error_text(e));
  }
  co_return ran;
}

}  // namespace vorn::runtime
