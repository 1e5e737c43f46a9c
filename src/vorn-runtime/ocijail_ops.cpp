// The container operations of the ocijail wrapper: create, state, exec and detached exec, with
// their process and pid files.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/codec/json.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-runtime/ocijail.hpp"

namespace vorn::runtime {

std::atomic<std::uint64_t> EXEC_FILE_SEQ{0};

namespace {

// Writes all of `text` to a new file (0600, refused when it exists). Answers the action that
// failed, or nothing.
std::optional<std::pair<std::string, std::error_code>> write_new_file(
    const std::filesystem::path& path, const std::string& text) {
  // In place and unflushed: the file lives as long as the exec it describes.
  const auto written = write_file(path, text, Durability::none, {.mode = 0600, .create_new = true});
  if (written) return std::nullopt;
  const bool created = written.error().at != WriteFailedAt::create;
  return std::pair{std::string(created ? "writing process.json" : "creating process.json"),
                   written.error().code};
}

}  // namespace

boost::asio::awaitable<CommandOutput> Ocijail::run_streams(
    const std::string& command, std::vector<std::string> args, CreateStdio stdio,
    std::optional<std::chrono::nanoseconds> cancel_grace) const {
  // `stdio` lives in this frame and closes its descriptors when the run is over, however it ends.
  CommandSpec spec = stdio_spec(program_, std::move(args), stdio);
  spec.cancel_grace = cancel_grace;
  try {
    co_return co_await runner_->run(std::move(spec));
  } catch (const RunError& e) {
    throw OcijailError::spawn(command, run_error_text(e));
  }
}

boost::asio::awaitable<std::int32_t> Ocijail::create(
    std::string id, std::filesystem::path bundle, std::filesystem::path pid_file,
    std::optional<std::filesystem::path> console_socket, CreateStdio stdio) const {
  validate_id(id);
  // ocijail would resolve a relative bundle against its own working directory.
  if (!bundle.is_absolute()) throw OcijailError::relative_bundle(bundle);
  auto args = args_create(root_, bundle, pid_file, console_socket, id);
  const std::string command = render_argv(program_, args);
  VORN_DEBUG(kOcijailTarget)
      .field("command", command)
      .field("jail_id", id)
      .message("running ocijail create");
  auto readback = prepare_readback(stdio);
  // A create given up on halfway would leave a jail that is neither made nor gone.
  const CommandOutput output =
      co_await run_streams(command, std::move(args), std::move(stdio), kHostToolCancelGrace);
  if (output.success()) co_return co_await read_pid_file(pid_file, id);
  // Named before the throw (docs/conventions.md).
  OcijailError error = co_await classify_readback(id, command, output, std::move(readback));
  throw error;
}

boost::asio::awaitable<RuntimeState> Ocijail::state(std::string id) const {
  validate_id(id);
  auto ran = co_await exec_cmd(args_state(root_, id));
  if (!ran.output.success()) throw classify(id, ran.command, ran.output);
  try {
    co_return parse_state_json(trim_whitespace(ran.output.out));
  } catch (const json::JsonError& e) {
    throw OcijailError::unexpected_output(
        ran.command, fmt::format("state JSON did not parse: {}", e.what()), ran.output.out);
  }
}

boost::asio::awaitable<Ocijail::ExecRun> Ocijail::run_process(
    std::string id, ProcessSpec process, std::optional<std::filesystem::path> pid_file,
    CreateStdio stdio) const {
  validate_id(id);
  const auto process_file = co_await write_process_file(id, std::move(process));
  const bool detach = pid_file.has_value();
  auto args = args_exec(root_, id, process_file, detach, pid_file);
  ExecRun ran;
  ran.command = render_argv(program_, args);
  VORN_DEBUG(kOcijailTarget)
      .field("command", ran.command)
      .field("jail_id", id)
      .message("{}", detach ? "running ocijail exec --detach" : "running ocijail exec");
  ran.readback = prepare_readback(stdio);
  std::exception_ptr spawn_failure;
  try {
    // A detached exec only starts the process and is let finish; an attached one runs it, and
    // giving up on the run ends the process.
    ran.output = co_await run_streams(
        ran.command, std::move(args), std::move(stdio),
        detach ? std::optional<std::chrono::nanoseconds>(kHostToolCancelGrace) : std::nullopt);
  } catch (const OcijailError&) {
    spawn_failure = std::current_exception();
  }
  // The process file served this one run, however it went.
  co_await remove_process_file(process_file);
  if (spawn_failure) std::rethrow_exception(spawn_failure);
  co_return ran;
}

boost::asio::awaitable<OcijailError> Ocijail::classify_readback(
    const std::string& id, const std::string& command, const CommandOutput& output,
    std::optional<StderrReadback> readback) const {
  CommandOutput failure;
  failure.exit_code = output.exit_code;
  failure.term_signal = output.term_signal;
  if (readback) failure.err = co_await readback->read();
  co_return classify(id, command, failure);
}

boost::asio::awaitable<std::optional<int>> Ocijail::exec(std::string id, ProcessSpec process,
                                                         CreateStdio stdio) const {
  auto ran = co_await run_process(id, std::move(process), std::nullopt, std::move(stdio));
  if (ran.output.success()) co_return 0;
  if (ran.readback) {
    const std::string err = co_await ran.readback->read();
    if (err.find("opening state lock") != std::string::npos) {
      throw OcijailError::not_found(id, ran.command);
    }
  }
  // Any other code is the code of the process run inside the jail, not a failure. ocijail ends
  // by the signal that ended the process: that end reads as a shell reports it, 128 + its number.
  if (!ran.output.exit_code && ran.output.term_signal) co_return 128 + *ran.output.term_signal;
  co_return ran.output.exit_code;
}

boost::asio::awaitable<std::int32_t> Ocijail::exec_detached(std::string id, ProcessSpec process,
                                                            std::filesystem::path pid_file,
                                                            CreateStdio stdio) const {
  auto ran = co_await run_process(id, std::move(process), pid_file, std::move(stdio));
  if (ran.output.success()) co_return co_await read_pid_file(pid_file, id);
  // Named before the throw (docs/conventions.md).
  OcijailError error =
      co_await classify_readback(id, ran.command, ran.output, std::move(ran.readback));
  throw error;
}

boost::asio::awaitable<std::filesystem::path> Ocijail::write_process_file(
    std::string id, ProcessSpec process) const {
  auto job = [scratch = scratch_dir_, id, process = std::move(process)]() {
    std::error_code ec;
    std::filesystem::create_directories(scratch, ec);
    if (ec) throw OcijailError::io(scratch, id, "creating exec scratch dir", ec);
    const std::uint64_t seq = EXEC_FILE_SEQ.fetch_add(1, std::memory_order_relaxed);
    const auto path = scratch / fmt::format("exec-{}-{}-{}.json", id, ::getpid(), seq);
    if (auto failure = write_new_file(path, process_json(process))) {
      throw OcijailError::io(path, id, failure->first, failure->second);
    }
    return path;
  };
  co_return co_await blocking_call(std::move(job), "writing an exec process file");
}

boost::asio::awaitable<void> Ocijail::remove_process_file(std::filesystem::path path) const {
  auto job = [path]() -> std::error_code {
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && !ec) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return ec;
  };
  std::string failure;
  try {
    if (const auto ec = co_await run_blocking(std::move(job), "removing an exec process file")) {
      failure = ec.message();
    }
  } catch (const BlockingTaskError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    VORN_WARN(kOcijailTarget)
        .field("path", to_valid_utf8(path.native()))
        .field("error", failure)
        .message("could not remove exec process.json");
  }
}

boost::asio::awaitable<std::int32_t> Ocijail::read_pid_file(std::filesystem::path path,
                                                            std::string id) const {
  auto job = [path, id]() {
    // A pid file holds one number: a file of more than 64 KiB is no pid file.
    auto text = read_file(path, 64 * 1024);
    if (!text) throw OcijailError::io(path, id, "reading pid file", text.error());
    return std::move(*text);
  };
  const std::string content = co_await blocking_call(std::move(job), "reading a pid file");
  const auto pid = parse_i32(trim_whitespace(content));
  if (!pid) throw OcijailError::bad_pid_file(path, id, content);
  co_return *pid;
}

}  // namespace vorn::runtime
