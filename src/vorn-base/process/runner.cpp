#include "vorn-base/process/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>
#include <variant>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-base/unique_fd.hpp"

extern char** environ;

namespace vorn {

std::string render_argv(std::string_view program, const std::vector<std::string>& args) {
  std::string out(program);
  for (const auto& arg : args) {
    out.push_back(' ');
    if (arg.empty() || contains_whitespace(arg)) {
      append_quoted(out, arg);
    } else {
      out += arg;
    }
  }
  return out;
}

CommandSpec tool_spec(std::string program, std::vector<std::string> args) {
  CommandSpec spec(std::move(program), std::move(args));
  spec.decode_utf8 = true;
  spec.cancel_grace = kHostToolCancelGrace;
  return spec;
}

std::string render_exit(std::optional<int> exit_code) {
  if (exit_code) return fmt::format("exit code {}", *exit_code);
  return "termination by signal";
}

std::string_view trim_trailing_whitespace(std::string_view text) noexcept {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = decode_utf8(text, pos);
    if (!is_whitespace(c)) end = pos;
  }
  return text.substr(0, end);
}

std::string render_stderr(std::string_view err) {
  std::string_view trimmed = trim_trailing_whitespace(err);
  if (trimmed.empty()) return "(empty)";
  return quoted(trimmed);
}

CommandFailure CommandFailure::of(const CommandSpec& spec, const CommandOutput& output) {
  return CommandFailure{render_argv(spec.program, spec.args), output.exit_code, output.err};
}

std::string CommandFailure::message() const {
  return fmt::format("`{}` failed with {}; stderr: {}", argv, render_exit(exit_code),
                     render_stderr(err));
}

namespace {

std::string os_error_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

// A duration as "10s", "1.5s", "500ms", "20µs" or "7ns".
std::string duration_text(std::chrono::nanoseconds d) {
  struct Unit {
    std::int64_t ns;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1000000000, "s"}, {1000000, "ms"}, {1000, "µs"}, {1, "ns"}};
  std::int64_t n = d.count();
  for (const auto& unit : kUnits) {
    if (n >= unit.ns || unit.ns == 1) {
      std::int64_t whole = n / unit.ns;
      std::int64_t frac = n % unit.ns;
      std::string text = std::to_string(whole);
      if (frac != 0) {
        std::string digits = std::to_string(frac);
        std::size_t width = std::to_string(unit.ns).size() - 1;
        digits.insert(0, width - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        text += "." + digits;
      }
      return text + unit.name;
    }
  }
  return "0ns";
}

// Moves a descriptor above the standard ones, so that dup2 onto 0/1/2 never meets itself (dup2
// of a descriptor onto itself would keep its close-on-exec flag).
int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe(const std::string& rendered) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    throw RunError(RunError::Kind::spawn,
                   fmt::format("failed to spawn `{}`: {}", rendered, os_error_text(err)),
                   std::error_code(err, std::system_category()));
  }
  Pipe p{UniqueFd(lift(fds[0])), UniqueFd(lift(fds[1]))};
  if (!p.read || !p.write) {
    int err = errno;
    throw RunError(RunError::Kind::spawn,
                   fmt::format("failed to spawn `{}`: {}", rendered, os_error_text(err)),
                   std::error_code(err, std::system_category()));
  }
  return p;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Kills and reaps the child unless the run reaped it, so no path leaves a zombie or a stray.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (reaped_) return;
    kill_group();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  // Waits for the child without limit. Returns 0 or an errno value.
  int wait(int& status) {
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) {
        reaped_ = true;
        return 0;
      }
      if (r < 0 && errno == EINTR) continue;
      int err = errno;
      reaped_ = true;  // nothing left to reap (ECHILD)
      return err;
    }
  }
  // Polls for the child's exit. Returns 1 when it exited, 0 when still running, or -errno.
  int try_wait(int& status) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return 1;
    }
    if (r == 0) return 0;
    if (errno == EINTR) return 0;
    int err = errno;
    reaped_ = true;
    return -err;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Blocks SIGPIPE on this thread while standard input is written, and discards a SIGPIPE raised
// by a write to a child that stopped reading.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (raised_ && !was_pending_) {
      struct timespec zero = {0, 0};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

// Whether the stop descriptor (the read end of a run's stop pipe) says the run was cancelled.
bool stop_requested(int stop_fd) {
  if (stop_fd < 0) return false;
  pollfd fd{stop_fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&fd, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// A started child: its pid (not yet guarded) and the parent's ends of its piped streams.
struct Spawned {
  pid_t pid = -1;
  UniqueFd stdin_write, stdout_read, stderr_read;
};

RunError spawn_error(const std::string& rendered, int err) {
  return RunError(RunError::Kind::spawn,
                  fmt::format("failed to spawn `{}`: {}", rendered, os_error_text(err)),
                  std::error_code(err, std::system_category()));
}

// Starts the child of `spec` with its standard streams as the spec routes them, unless the run
// was cancelled first. The child's ends of the pipes are closed here once it has them.
Spawned spawn_child(const CommandSpec& spec, const std::string& rendered, int stop_fd) {
  // Tools are named by absolute path: a relative one would be looked up in whatever the working
  // directory happens to be.
  if (spec.program.empty() || spec.program.front() != '/') {
    throw RunError(
        RunError::Kind::spawn,
        fmt::format("failed to spawn `{}`: the program must be given by an absolute path",
                    rendered),
        std::make_error_code(std::errc::invalid_argument));
  }

  Spawned spawned;
  FileActions actions;
  // The child's ends, closed in the parent after the spawn.
  UniqueFd child_in, child_out, child_err;

  auto plan = [&](int target, Stdio to, bool input, UniqueFd& parent_end, UniqueFd& child_end) {
    switch (to.kind) {
      case Stdio::Kind::pipe: {
        Pipe p = make_pipe(rendered);
        if (input) {
          child_end = std::move(p.read);
          parent_end = std::move(p.write);
        } else {
          child_end = std::move(p.write);
          parent_end = std::move(p.read);
        }
        ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
        break;
      }
      case Stdio::Kind::null:
        ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                           input ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::fd:
        if (to.fd != target) {
          ::posix_spawn_file_actions_adddup2(actions.get(), to.fd, target);
        } else {
          // Already in place: make sure it survives the exec.
          int flags = ::fcntl(to.fd, F_GETFD);
          if (flags >= 0 && (flags & FD_CLOEXEC)) ::fcntl(to.fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        break;
    }
  };
  Stdio in_to = spec.stdin_data ? Stdio::pipe() : spec.stdin_to;
  if (!spec.stdin_data && in_to.kind == Stdio::Kind::pipe) in_to = Stdio::null();
  plan(0, in_to, true, spawned.stdin_write, child_in);
  plan(1, spec.stdout_to, false, spawned.stdout_read, child_out);
  plan(2, spec.stderr_to, false, spawned.stderr_read, child_err);
  // The child keeps only its standard streams: a descriptor the daemon opened without
  // close-on-exec (or another thread opened between pipe and spawn) must not reach a tool.
  // The dup2 actions above run first, so their sources may go.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (spec.environment) {
    envp.reserve(spec.environment->size() + 1);
    for (const auto& e : *spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  if (stop_requested(stop_fd)) {
    throw RunError(RunError::Kind::cancelled,
                   fmt::format("`{}` was not started: its run was cancelled", rendered),
                   std::make_error_code(std::errc::operation_canceled));
  }
  // The parent's ends are open file descriptions of their own: making them non-blocking leaves
  // the child's ends as they are.
  for (UniqueFd* fd : {&spawned.stdin_write, &spawned.stdout_read, &spawned.stderr_read}) {
    if (*fd) set_nonblocking(fd->get());
  }
  int rc = ::posix_spawn(&spawned.pid, spec.program.c_str(), actions.get(), attr.get(), argv.data(),
                         spec.environment ? envp.data() : environ);
  if (rc != 0) throw spawn_error(rendered, rc);
  return spawned;
}

// Writes what it can of the rest of `input` to the child's standard input, closing it once all
// is written or the child stopped reading.
void write_input(UniqueFd& stdin_write, std::string_view& input, SigpipeBlock& sigpipe,
                 int& write_error) {
  ssize_t w = ::write(stdin_write.get(), input.data(), input.size());
  if (w > 0) {
    input.remove_prefix(static_cast<std::size_t>(w));
    if (input.empty()) stdin_write.reset();
  } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
    // A child that exits or closes its input early is not an error: its output counts.
    if (errno == EPIPE) {
      sigpipe.raised();
    } else {
      write_error = errno;
    }
    stdin_write.reset();
  } else if (w == 0) {
    write_error = EIO;
    stdin_write.reset();
  }
}

// Reads what the child wrote to one of its output pipes, closing it at its end.
void read_output(UniqueFd& fd, std::string& sink, int& read_error) {
  char buf[16384];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r > 0) {
      sink.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r == 0) {
      fd.reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      read_error = errno;
      fd.reset();
    }
    return;
  }
}

// The output of a child that ran to its end, or the error that its run's i/o met.
CommandOutput finished(CommandOutput output, const std::string& rendered, int status,
                       int read_error, int write_error) {
  if (read_error != 0) {
    throw RunError(
        RunError::Kind::io,
        fmt::format("i/o error while running `{}`: {}", rendered, os_error_text(read_error)),
        std::error_code(read_error, std::system_category()));
  }
  if (write_error != 0) {
    throw RunError(RunError::Kind::io,
                   fmt::format("could not write the standard input of `{}`: {}", rendered,
                               os_error_text(write_error)),
                   std::error_code(write_error, std::system_category()));
  }
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.term_signal = WTERMSIG(status);
  }
  return output;
}

// A descriptor that becomes readable when the child exits, where the system has one.
UniqueFd exit_descriptor([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return UniqueFd();
#endif
}

// When a run of `spec` must have finished, if it has a time limit that can be reached.
std::optional<std::chrono::steady_clock::time_point> deadline_of(const CommandSpec& spec) {
  using Clock = std::chrono::steady_clock;
  if (!spec.time_limit) return std::nullopt;
  auto now = Clock::now();
  if (*spec.time_limit < Clock::time_point::max() - now) return now + *spec.time_limit;
  return std::nullopt;
}

// Runs one child to its end. `stop_fd`, when not -1, becomes readable when the run is cancelled:
// a child not started yet is not started, a running one is killed at once or after the spec's
// cancel grace (RunError kind cancelled), unless it finishes within that grace.
CommandOutput run_process(const CommandSpec& spec, int stop_fd = -1) {
  const std::string rendered = render_argv(spec.program, spec.args);
  Spawned spawned = spawn_child(spec, rendered, stop_fd);
  ChildGuard child(spawned.pid);
  auto& [pid, stdin_write, stdout_read, stderr_read] = spawned;

  const UniqueFd pidfd = exit_descriptor(pid);
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline = deadline_of(spec);

  SigpipeBlock sigpipe;
  CommandOutput output;
  std::string_view input = spec.stdin_data ? std::string_view(*spec.stdin_data) : "";
  if (stdin_write && input.empty()) stdin_write.reset();
  int write_error = 0;
  int read_error = 0;
  bool exited = false;
  int status = 0;
  // Set once the run was cancelled and the child is let finish: when it must be gone.
  std::optional<Clock::time_point> stop_deadline;
  auto kill_cancelled = [&](std::string_view how) {
    child.kill_group();
    child.wait(status);
    return RunError(RunError::Kind::cancelled,
                    fmt::format("`{}` was killed: its run was cancelled{}", rendered, how),
                    std::make_error_code(std::errc::operation_canceled));
  };

  while (!exited || stdout_read || stderr_read) {
    pollfd fds[5];
    nfds_t n = 0;
    int in_i = -1, out_i = -1, err_i = -1, pid_i = -1, stop_i = -1;
    if (stdin_write) fds[in_i = n++] = {stdin_write.get(), POLLOUT, 0};
    if (stdout_read) fds[out_i = n++] = {stdout_read.get(), POLLIN, 0};
    if (stderr_read) fds[err_i = n++] = {stderr_read.get(), POLLIN, 0};
    if (!exited && pidfd) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    if (stop_fd >= 0 && !stop_deadline) fds[stop_i = n++] = {stop_fd, POLLIN, 0};

    int timeout_ms = -1;
    if (!exited && !pidfd) timeout_ms = 10;  // no exit notification: look again shortly
    if (stop_deadline && exited) break;
    if (stop_deadline) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*stop_deadline - Clock::now()).count();
      if (left <= 0) {
        throw kill_cancelled(
            fmt::format(" and it did not finish within {}", duration_text(*spec.cancel_grace)));
      }
      if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
    }
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        child.kill_group();
        child.wait(status);
        throw RunError(RunError::Kind::timed_out,
                       fmt::format("`{}` did not finish within {} and was killed", rendered,
                                   duration_text(*spec.time_limit)));
      }
      if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
    }

    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }

    if (stop_i >= 0 && fds[stop_i].revents != 0) {
      // The child is gone and nobody wants its output any more: a process it left behind that
      // still holds the output open does not hold up the cancelled run.
      if (exited) break;
      if (!spec.cancel_grace) throw kill_cancelled("");
      const auto now = Clock::now();
      stop_deadline = *spec.cancel_grace < Clock::time_point::max() - now
                          ? now + *spec.cancel_grace
                          : Clock::time_point::max();
    }

    if (in_i >= 0 && fds[in_i].revents != 0) write_input(stdin_write, input, sigpipe, write_error);
    if (out_i >= 0 && fds[out_i].revents != 0) read_output(stdout_read, output.out, read_error);
    if (err_i >= 0 && fds[err_i].revents != 0) read_output(stderr_read, output.err, read_error);

    if (!exited && (pid_i < 0 || fds[pid_i].revents != 0)) {
      int r = child.try_wait(status);
      if (r == 1) {
        exited = true;
        stdin_write.reset();
      } else if (r < 0) {
        read_error = -r;
        break;
      }
    }
  }

  return finished(std::move(output), rendered, status, read_error, write_error);
}

}  // namespace

CommandOutput as_requested(const CommandSpec& spec, CommandOutput output) {
  if (spec.decode_utf8) {
    output.out = to_valid_utf8(output.out);
    output.err = to_valid_utf8(output.err);
  }
  return output;
}

CommandOutput SystemRunner::run_sync(const CommandSpec& spec) {
  return as_requested(spec, run_process(spec));
}

namespace {

using Outcome = std::variant<CommandOutput, std::exception_ptr>;

boost::asio::awaitable<CommandOutput> run_on_pool(boost::asio::any_io_executor pool,
                                                  std::shared_ptr<const CommandSpec> spec) {
  if (!pool) {
    auto executor = co_await boost::asio::this_coro::executor;
    pool = blocking_pool_for(boost::asio::query(executor, boost::asio::execution::context));
  }
  // A cancelled run stops its child through this pipe and waits until the job is over.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    throw RunError(RunError::Kind::spawn,
                   fmt::format("failed to spawn `{}`: {}", render_argv(spec->program, spec->args),
                               os_error_text(err)),
                   std::error_code(err, std::system_category()));
  }
  auto stop_read = std::make_shared<UniqueFd>(ends[0]);
  auto stop_write = std::make_shared<UniqueFd>(ends[1]);
  // Named, not written inside the co_await (docs/conventions.md).
  auto job = [spec, stop_read]() -> Outcome {
    try {
      return as_requested(*spec, run_process(*spec, stop_read->get()));
    } catch (...) {
      return std::current_exception();
    }
  };
  auto stop = [stop_write] {
    const char byte = 1;
    while (::write(stop_write->get(), &byte, 1) < 0 && errno == EINTR) {
    }
  };
  Outcome outcome = co_await run_blocking_stoppable(std::move(pool), std::move(job),
                                                    std::move(stop), "command runner");
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  co_return std::move(std::get<CommandOutput>(outcome));
}

}  // namespace

boost::asio::awaitable<CommandOutput> SystemRunner::run(CommandSpec spec) {
  return run_on_pool(pool_, std::make_shared<const CommandSpec>(std::move(spec)));
}

}  // namespace vorn
