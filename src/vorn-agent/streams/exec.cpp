#include "vorn-agent/streams/exec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "vorn-base/assert.hpp"
#include "vorn-base/async/async_stream.hpp"
#include "vorn-base/async/oneshot.hpp"
#include "vorn-base/async/race.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/container.hpp"
#include "vorn-node/process.hpp"
#include "vorn-runtime/oci.hpp"
#include "vorn-runtime/runner.hpp"

namespace vorn::agent::exec {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using node::ExecError;

namespace {

// The process member of a bundle's config.json (the rest is not read).
struct ExecBundleProcess {
  runtime::ProcessSpec process;
};

constexpr auto fields(rec::tag<ExecBundleProcess>) {
  using T = ExecBundleProcess;
  return rec::record("ExecBundleProcess", rec::field("process", &T::process).required());
}

std::string_view exec_trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// One or more decimal digits, after at most one '+', that fit 32 bits unsigned.
ExecError unsupported_id(std::string_view word, std::string_view part) {
  return ExecError(
      ExecError::Kind::Invalid,
      fmt::format("unsupported {} {}: Vorn resolves numeric ids only (use `1001` or `1001:1001`)",
                  word, quoted(part)));
}

// Reads at most one frame of `path` from `offset`; empty at its end, and when it cannot be read
// (unreadable output counts as none).
std::string read_exec_chunk(const fs::path& path, std::uint64_t offset) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out(kFrameBytes, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n =
        ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

void remove_exec_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    VORN_DEBUG(kExecTarget)
        .field("path", logging::display(path.string()))
        .field("error", logging::display(ec.message()))
        .message("cannot remove exec scratch file");
  }
}

UniqueFd open_exec_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw ExecError(ExecError::Kind::Internal,
                    fmt::format("cannot open the exec output file {}: {}", path.string(),
                                std::strerror(errno)));
  }
  return UniqueFd(fd);
}

// How long the output of an exec whose process has ended is still taken in: what it wrote is
// in the socket already, so this only bounds a background process of the jail that keeps the
// stream open (its later writes are not the exec's).
constexpr std::chrono::seconds kOutputDrainGrace{2};

// One output stream of an exec: the file only the daemon holds, the daemon's end of the socket
// pair the process writes into, and the process's end. The process gets a socket rather than
// the file because a file's descriptor can be opened anew, writable, through
// /proc/PID/fd/N by any process of the jail, while a socket's cannot.
struct CapturedStream {
  UniqueFd file;
  UniqueFd ours;
  UniqueFd theirs;
};

CapturedStream open_captured_stream(const fs::path& path) {
  CapturedStream stream;
  stream.file = open_exec_file(path);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw ExecError(ExecError::Kind::Internal,
                    fmt::format("cannot make the exec output socket: {}", std::strerror(errno)));
  }
  stream.ours = UniqueFd(ends[0]);
  stream.theirs = UniqueFd(ends[1]);
  return stream;
}

// Copies what comes on `socket` into `file` until its end, or until reading is shut down. A file
// that cannot be written any more costs the rest of the output, not the run: reading goes on, so
// the process never waits on a full socket. The sender goes when the copy is over.
asio::awaitable<void> drain_stream(std::shared_ptr<asio::posix::stream_descriptor> socket,
                                   std::shared_ptr<UniqueFd> file, OneShot<bool>::Sender done) {
  std::string buffer(64 * 1024, '\0');
  bool writable = true;
  try {
    for (;;) {
      const auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer),
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      if (!writable) continue;
      auto write = [file, chunk = buffer.substr(0, n)]() { return write_all(file->get(), chunk); };
      if (const std::error_code error =
              co_await run_blocking(std::move(write), "writing exec output")) {
        writable = false;
        VORN_WARN(kExecTarget)
            .field("error", logging::display(error.message()))
            .message("cannot write the exec output file");
      }
    }
  } catch (const std::exception& e) {
    VORN_WARN(kExecTarget)
        .field("error", logging::display(e.what()))
        .message("cannot take the exec output in");
  }
  done.send(true);
}

// A running copy of one stream into its file.
struct Drain {
  std::shared_ptr<asio::posix::stream_descriptor> socket;
  OneShot<bool>::Receiver done;

  // Stops the copy at what was read (safe from any thread: the pending read sees the end).
  void stop_reading() const { ::shutdown(socket->native_handle(), SHUT_RD); }
};

Drain start_drain(const asio::any_io_executor& executor, UniqueFd ours, UniqueFd file) {
  auto socket = std::make_shared<asio::posix::stream_descriptor>(executor, ours.release());
  auto [sender, receiver] = OneShot<bool>::channel();
  asio::co_spawn(
      executor,
      drain_stream(socket, std::make_shared<UniqueFd>(std::move(file)), std::move(sender)),
      asio::detached);
  return Drain{std::move(socket), std::move(receiver)};
}

// The copies of both streams of a run.
struct Drains {
  Drain out;
  Drain err;

  // Waits for both copies once the process has ended and its ends are closed; a stream still
  // held open after the grace is read no further. Once finished, at once.
  asio::awaitable<void> finish(Clock& clock) {
    auto both = [this]() -> asio::awaitable<void> {
      co_await out.done.ready();
      co_await err.done.ready();
    };
    const auto first = co_await race(both(), clock.sleep(kOutputDrainGrace));
    if (first.index() == 0) co_return;
    stop_reading();
    co_await both();
  }
  void stop_reading() const {
    out.stop_reading();
    err.stop_reading();
  }
};

// What the run wrote to standard error, as far as the runtime needs it to tell a failure of its
// own (the jail tool writes its text before the process runs, so the first frame holds it):
// read once the copies are through, so none of it is still in the socket.
asio::awaitable<std::string> taken_in_stderr(Drains& drains, Clock& clock, fs::path path) {
  co_await drains.finish(clock);
  auto read = [path = std::move(path)]() { return read_exec_chunk(path, 0); };
  co_return co_await run_blocking(std::move(read), "reading exec standard error");
}

using FrameSink = AsyncStream<node::ExecFrame>::Sink;

// What a run owns: its entry, its two output streams and their files' paths, the output's
// sending side and the exit code's sender.
struct ExecRun {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<ExecEntry> entry;
  std::shared_ptr<Clock> clock;
  std::string exec_id;
  fs::path out_path;
  fs::path err_path;
  CapturedStream out;
  CapturedStream err;
  FrameSink sink;
  OneShot<std::int64_t>::Sender exit_code;
};

// Hands the captured output of one stream on in frames (when attached and the reader is still
// there), then removes its file.
asio::awaitable<void> hand_on_output(const fs::path& path, std::uint8_t stream, bool attached,
                                     const FrameSink& sink, const Clock& clock, bool& reader_gone) {
  std::uint64_t offset = 0;
  while (attached && !reader_gone) {
    auto read = [path, offset]() { return read_exec_chunk(path, offset); };
    std::string chunk = co_await run_blocking(std::move(read), "reading exec output");
    if (chunk.empty()) break;
    offset += chunk.size();
    node::ExecFrame frame;
    frame.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
    frame.data = std::move(chunk);
    frame.stream = stream;
    // A reader that went away ends the reading; the file still goes.
    if (!co_await sink.send(std::move(frame))) reader_gone = true;
  }
  auto remove = [path]() { remove_exec_file(path); };
  co_await run_blocking(std::move(remove), "removing exec output");
}

asio::awaitable<void> run_exec(ExecRun run) {
  const logging::Span span("exec_run",
                           {{"exec_id", run.exec_id}, {"task_id", run.entry->task_id.str()}});
  std::int64_t code = 255;
  std::optional<std::string> failure;
  // Taken in while the process runs, so a process that writes more than a socket holds goes on.
  const auto executor = co_await asio::this_coro::executor;
  Drains drains{start_drain(executor, std::move(run.out.ours), std::move(run.out.file)),
                start_drain(executor, std::move(run.err.ours), std::move(run.err.file))};
  try {
    runtime::CreateStdio stdio;
    stdio.stdin_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    stdio.stdout_fd = std::move(run.out.theirs);
    stdio.stderr_fd = std::move(run.err.theirs);
    // Asked for only within the call, while `drains` stands.
    stdio.stderr_text = [&drains, clock = run.clock, path = run.err_path]() {
      return taken_in_stderr(drains, *clock, path);
    };
    const auto status =
        co_await run.runtime->exec(run.entry->task_id.str(), run.entry->process, std::move(stdio));
    code = status ? *status : 255;  // none: its end could not be told
  } catch (const boost::system::system_error& e) {
    // The daemon's stop ends the run here: nothing is handed on or recorded, and the output
    // files go with it.
    if (e.code() == asio::error::operation_aborted) {
      drains.stop_reading();
      std::error_code ignored;
      fs::remove(run.out_path, ignored);
      fs::remove(run.err_path, ignored);
      throw;
    }
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    VORN_WARN(kExecTarget)
        .in(span)
        .field("error", logging::display(*failure))
        .message("exec failed");
  }
  // The runtime has closed the process's ends by now (they went with the call).
  co_await drains.finish(*run.clock);
  bool reader_gone = false;
  try {
    co_await hand_on_output(run.out_path, 1, run.entry->config.attach_stdout, run.sink, *run.clock,
                            reader_gone);
    co_await hand_on_output(run.err_path, 2, run.entry->config.attach_stderr, run.sink, *run.clock,
                            reader_gone);
  } catch (const std::exception& e) {
    VORN_WARN(kExecTarget)
        .in(span)
        .field("error", logging::display(e.what()))
        .message("cannot hand the exec output on");
  }
  if (failure) {
    VORN_DEBUG(kExecTarget)
        .in(span)
        .field("error", logging::display(*failure))
        .message("exec error detail");
  }
  {
    std::lock_guard lock(run.entry->mutex);
    run.entry->state.running = false;
    run.entry->state.exit_code = code;
  }
  VORN_INFO(kExecTarget).in(span).field("exit_code", code).message("exec instance finished");
  run.exit_code.send(code);
  // The sink goes with the run's frame: the output stream ends after the exit code is out.
}

}  // namespace

std::optional<runtime::JailUser> parse_user(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = exec_trimmed(*text);
  if (trimmed.empty()) return std::nullopt;
  const auto colon = trimmed.find(':');
  const std::string_view user_part = trimmed.substr(0, colon);
  const auto uid = core::parse_numeric_id(user_part);
  if (!uid) throw unsupported_id("user", user_part);
  runtime::JailUser user{*uid, *uid, {}};
  if (colon != std::string_view::npos) {
    const std::string_view group_part = trimmed.substr(colon + 1);
    const auto gid = core::parse_numeric_id(group_part);
    if (!gid) throw unsupported_id("group", group_part);
    user.gid = *gid;
  }
  return user;
}

std::optional<runtime::ProcessSpec> bundle_process(const fs::path& bundle_dir) {
  const auto text = read_file(bundle_dir / "config.json", runtime::kBundleConfigFileBytes);
  if (!text) return std::nullopt;
  try {
    return json::from_json<ExecBundleProcess>(*text).process;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

runtime::ProcessSpec build_process(const core::Task& task, const node::ExecSpec& config,
                                   const std::optional<runtime::ProcessSpec>& container_process) {
  if (config.cmd.empty()) throw ExecError(ExecError::Kind::Invalid, "no command specified");
  // The run's standard input is the null device: a client that means to feed it would see its
  // command run on nothing and succeed.
  if (config.attach_stdin) throw ExecError(ExecError::Kind::Invalid, "stdin not supported yet");
  const auto& container = task.spec.container;
  runtime::ProcessSpec process;
  process.terminal = false;
  process.args = config.cmd;
  if (container_process) {
    process.env = node::merged_env(container_process->env, config.env);
  } else {
    // Without the bundle the spec's environment is all there is to go by, with the search path
    // the container's process would have had.
    process.env = node::merged_env(container.env, config.env);
    node::add_default_path(process.env);
  }
  if (config.working_dir && !config.working_dir->empty()) {
    process.cwd = *config.working_dir;
  } else if (container_process && !container_process->cwd.empty()) {
    process.cwd = container_process->cwd;
  } else if (container.dir && !container.dir->empty()) {
    process.cwd = *container.dir;
  } else {
    process.cwd = "/";
  }
  process.user = parse_user(config.user);
  // Without a user of its own the command runs as the container's process does, not as root;
  // with one it keeps the container's supplementary groups.
  const auto& container_user = container_process ? container_process->user : std::nullopt;
  if (!process.user) {
    process.user = container_user;
  } else if (container_user) {
    process.user->additional_gids = container_user->additional_gids;
  }
  return process;
}

ExecRegistry::ExecRegistry(std::shared_ptr<runtime::Runtime> runtime, BundleDirOf bundle_dir_of,
                           std::shared_ptr<TaskGroup> runs, std::shared_ptr<Clock> clock)
    : runtime_(std::move(runtime)),
      bundle_dir_of_(std::move(bundle_dir_of)),
      runs_(std::move(runs)),
      clock_(std::move(clock)) {
  VORN_ASSERT(runs_ != nullptr, "an exec registry needs the task group of its runs");
}

std::string ExecRegistry::create(const core::Task& task, node::ExecSpec config) const {
  std::optional<runtime::ProcessSpec> container_process;
  if (const auto dir = bundle_dir_of_ ? bundle_dir_of_(task.id) : std::nullopt) {
    container_process = bundle_process(*dir);
  }
  auto entry = std::make_shared<ExecEntry>();
  entry->process = build_process(task, config, container_process);
  entry->task_id = task.id;
  entry->config = std::move(config);
  const std::string id = core::Id::generate().str();
  {
    std::lock_guard lock(mutex_);
    entries_[id] = std::move(entry);
  }
  VORN_INFO(kExecTarget)
      .field("exec_id", logging::display(id))
      .field("task_id", logging::display(task.id.str()))
      .message("exec instance registered");
  return id;
}

std::shared_ptr<ExecEntry> ExecRegistry::get(std::string_view exec_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(exec_id);
  if (it == entries_.end()) {
    throw ExecError(ExecError::Kind::NotFound, fmt::format("No such exec instance: {}", exec_id));
  }
  return it->second;
}

asio::awaitable<node::ExecStream> ExecRegistry::start(std::string exec_id, fs::path scratch) const {
  auto entry = get(exec_id);
  {
    std::lock_guard lock(entry->mutex);
    if (entry->state.started) {
      throw ExecError(ExecError::Kind::Conflict,
                      fmt::format("exec instance {} has already been started", exec_id));
    }
    entry->state.started = true;
    entry->state.running = true;
  }
  fs::path out_path = scratch / fmt::format("exec-{}.out", exec_id);
  fs::path err_path = scratch / fmt::format("exec-{}.err", exec_id);
  CapturedStream out;
  CapturedStream err;
  try {
    std::error_code ec;
    fs::create_directories(scratch, ec);
    if (ec) {
      throw ExecError(ExecError::Kind::Internal,
                      fmt::format("cannot create the exec scratch directory {}: {}",
                                  scratch.string(), ec.message()));
    }
    out = open_captured_stream(out_path);
    err = open_captured_stream(err_path);
  } catch (const ExecError&) {
    // Nothing ran: the instance is created again, and may be started again.
    std::lock_guard lock(entry->mutex);
    entry->state.started = false;
    entry->state.running = false;
    throw;
  }
  auto [sink, output] = AsyncStream<node::ExecFrame>::channel(kQueuedFrames);
  auto [exit_sender, exit_receiver] = OneShot<std::int64_t>::channel();
  ExecRun run{runtime_,
              std::move(entry),
              clock_,
              exec_id,
              std::move(out_path),
              std::move(err_path),
              std::move(out),
              std::move(err),
              std::move(sink),
              std::move(exit_sender)};
  spawn_until_stopped(*runs_, run_exec(std::move(run)));
  co_return node::ExecStream{std::move(output), std::move(exit_receiver)};
}

node::ExecInstance ExecRegistry::inspect(std::string_view exec_id) const {
  const auto entry = get(exec_id);
  node::ExecInstance out;
  {
    std::lock_guard lock(entry->mutex);
    out.running = entry->state.running;
    out.exit_code = entry->state.exit_code;
  }
  out.id = std::string(exec_id);
  out.container_id = entry->task_id.str();
  out.command = entry->config.cmd;
  out.attach_stdin = entry->config.attach_stdin;
  out.attach_stdout = entry->config.attach_stdout;
  out.attach_stderr = entry->config.attach_stderr;
  return out;
}

void ExecRegistry::forget_container(const core::Id& task_id) const {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& item) { return item.second->task_id == task_id; });
}

}  // namespace vorn::agent::exec
