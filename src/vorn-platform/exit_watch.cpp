#include "vorn-platform/exit_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "vorn-base/log/log.hpp"
#include "vorn-base/unique_fd.hpp"

#if defined(VORN_HOST_FREEBSD)
#include <sys/event.h>
#else
#include <sys/syscall.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/file.hpp"
#include "vorn-platform/platform.hpp"
#endif

namespace vorn::platform {

namespace asio = boost::asio;

namespace {

// Field values of the harvest event: the number, or "none".
logging::Value optional_field(const std::optional<std::int32_t>& value) {
  if (value) return logging::Value(*value);
  return logging::Value(logging::Display{"none"});
}

ExitStatus harvested(std::int32_t pid, ExitStatus status) {
  VORN_DEBUG(kExitWatchTarget)
      .field("pid", pid)
      .field("code", optional_field(status.code))
      .field("signal", optional_field(status.signal))
      .message("harvested container exit status");
  return status;
}

ExitStatus already_reaped(std::int32_t pid) {
  VORN_DEBUG(kExitWatchTarget)
      .field("pid", pid)
      .message("exit watch registration raced: process already reaped");
  return {};
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

// Waits until the watch descriptor is readable. The reactor reports readiness as an edge, and an
// edge that another run-time thread took before this wait was queued is not reported again: so
// once the wait is queued, readiness is looked at directly, and a descriptor already readable
// ends the wait at once (by cancelling it; the caller looks at readiness, not at the code).
// Once queued, the wait may complete on another thread and its waiter go on (and drop its
// reference) before the look, and with it the initiation object, which lives in the waiter's
// frame: the look holds a reference of its own, on this thread's stack.
template <typename Token>
auto async_wait_readable(std::shared_ptr<asio::posix::stream_descriptor> descriptor,
                         Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [descriptor](auto handler) {
        const std::shared_ptr<asio::posix::stream_descriptor> held = descriptor;
        const int fd = held->native_handle();
        held->async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
        if (readable_now(fd)) held->cancel();
      },
      token);
}

// Waits without a thread until `fd` (handed over) is readable.
asio::awaitable<void> await_readable(std::int32_t pid, int fd) {
  auto executor = co_await asio::this_coro::executor;
  const auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
  for (;;) {
    boost::system::error_code ec;
    co_await async_wait_readable(descriptor, asio::redirect_error(asio::use_awaitable, ec));
    if (readable_now(fd)) co_return;
    if (ec == asio::error::operation_aborted) throw ExitWatchError::cancelled(pid);
    if (ec) throw ExitWatchError::kevent(pid, ec.value());
  }
}

}  // namespace

namespace {

// The symbolic name of a system error number.
std::string errno_name(int error) {
#if defined(__GLIBC__)
  if (const char* name = ::strerrorname_np(error)) return name;
#else
  switch (error) {
#define VORN_ERRNO_NAME(e) \
  case e:                  \
    return #e;
    VORN_ERRNO_NAME(EPERM)
    VORN_ERRNO_NAME(ENOENT)
    VORN_ERRNO_NAME(ESRCH)
    VORN_ERRNO_NAME(EINTR)
    VORN_ERRNO_NAME(EIO)
    VORN_ERRNO_NAME(EBADF)
    VORN_ERRNO_NAME(ECHILD)
    VORN_ERRNO_NAME(EAGAIN)
    VORN_ERRNO_NAME(ENOMEM)
    VORN_ERRNO_NAME(EACCES)
    VORN_ERRNO_NAME(EFAULT)
    VORN_ERRNO_NAME(EBUSY)
    VORN_ERRNO_NAME(EEXIST)
    VORN_ERRNO_NAME(EINVAL)
    VORN_ERRNO_NAME(ENFILE)
    VORN_ERRNO_NAME(EMFILE)
    VORN_ERRNO_NAME(ENOSPC)
    VORN_ERRNO_NAME(ENOSYS)
    VORN_ERRNO_NAME(EOPNOTSUPP)
#undef VORN_ERRNO_NAME
    default:
      break;
  }
#endif
  return fmt::format("E{}", error);
}

}  // namespace

std::string errno_text(int error) {
  return fmt::format("{}: {}", errno_name(error),
                     std::error_code(error, std::system_category()).message());
}

ExitWatchError ExitWatchError::kqueue(std::int32_t pid, int error) {
  return ExitWatchError(
      Kind::Kqueue, pid, error,
      fmt::format("kqueue(2) failed while setting up the exit watch for pid {}: {}", pid,
                  errno_text(error)));
}

ExitWatchError ExitWatchError::kevent(std::int32_t pid, int error) {
  return ExitWatchError(
      Kind::Kevent, pid, error,
      fmt::format("kevent(2) failed while watching pid {} for exit: {}", pid, errno_text(error)));
}

ExitWatchError ExitWatchError::undecodable(std::int32_t pid, std::int64_t status) {
  return ExitWatchError(
      Kind::Undecodable, pid, 0,
      fmt::format("NOTE_EXIT for pid {} carried undecodable wait status {:#x}", pid, status));
}

ExitWatchError ExitWatchError::cancelled(std::int32_t pid) {
  return ExitWatchError(
      Kind::Cancelled, pid, 0,
      fmt::format("exit watch task for pid {} was cancelled before the process exited", pid));
}

#if defined(VORN_HOST_FREEBSD)

namespace {

ExitStatus decode_wait_status(std::int32_t pid, std::int64_t status) {
  const std::int64_t low = status & 0x7f;
  if (low == 0x7f) throw ExitWatchError::undecodable(pid, status);
  ExitStatus out;
  if (low == 0) {
    out.code = static_cast<std::int32_t>((status >> 8) & 0xff);
  } else {
    out.signal = static_cast<std::int32_t>(low);
  }
  return harvested(pid, out);
}

// A kqueue with the one-shot exit filter registered for `pid`; none when the process had already
// been reaped.
std::optional<UniqueFd> arm_watch(std::int32_t pid) {
  UniqueFd queue(::kqueue());
  if (queue.get() < 0) throw ExitWatchError::kqueue(pid, errno);
  if (pid < 0) throw ExitWatchError::kevent(pid, ESRCH);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) < 0) {
    if (errno == ESRCH) return std::nullopt;
    throw ExitWatchError::kevent(pid, errno);
  }
  return queue;
}

// One event from the queue, waiting at most `timeout` (null: without limit). Answers the status
// once the exit was reported, none when there was nothing (yet) to report.
std::optional<ExitStatus> take_exit_event(std::int32_t pid, int queue, const timespec* timeout) {
  struct kevent event;
  const int n = ::kevent(queue, nullptr, 0, &event, 1, timeout);
  if (n < 0) {
    if (errno == EINTR) return std::nullopt;
    throw ExitWatchError::kevent(pid, errno);
  }
  if (n == 0) return std::nullopt;
  if (event.flags & EV_ERROR) {
    if (event.data == ESRCH) return ExitStatus{};
    throw ExitWatchError::kevent(pid, static_cast<int>(event.data));
  }
  if ((event.fflags & NOTE_EXIT) == 0) return std::nullopt;
  return decode_wait_status(pid, static_cast<std::int64_t>(event.data));
}

}  // namespace

ExitStatus watch_exit_blocking(std::int32_t pid) {
  auto queue = arm_watch(pid);
  if (!queue) return already_reaped(pid);
  for (;;) {
    if (auto status = take_exit_event(pid, queue->get(), nullptr)) return *status;
  }
}

asio::awaitable<ExitStatus> wait_for_exit(std::int32_t pid) {
  auto queue = arm_watch(pid);
  if (!queue) co_return already_reaped(pid);
  const timespec zero{0, 0};
  for (;;) {
    // The descriptor wait owns its own duplicate; the queue stays ours to read.
    const int watched = ::dup(queue->get());
    if (watched < 0) throw ExitWatchError::kevent(pid, errno);
    co_await await_readable(pid, watched);
    if (auto status = take_exit_event(pid, queue->get(), &zero)) co_return *status;
  }
}

#else  // Linux

namespace {

// Blocks until `fd` is readable. Answers 0, or the error of poll.
int block_until_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

// Sleeps on a timer; cancellation of the awaiting coroutine ends the watch.
asio::awaitable<void> watch_pause(std::int32_t pid, std::chrono::milliseconds pause) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, pause);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw ExitWatchError::cancelled(pid);
}

// How long an exit record of the stand-ins' shim is waited for once the process is gone.
constexpr std::chrono::milliseconds kRecordWait{2000};
constexpr std::chrono::milliseconds kRecordPoll{20};

// The pauses between looks for an exit record: the shim writes it a moment after the end, so the
// first looks come after 1 ms, then twice as long each time up to kRecordPoll.
class RecordPauses {
 public:
  std::chrono::milliseconds next() {
    const auto pause = pause_;
    pause_ = std::min(2 * pause_, kRecordPoll);
    return pause;
  }

 private:
  std::chrono::milliseconds pause_{1};
};

struct ExitRecord {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
};

constexpr auto fields(rec::tag<ExitRecord>) {
  using T = ExitRecord;
  return rec::record("ExitRecord", rec::field("code", &T::code), rec::field("signal", &T::signal));
}

// The start time of `pid` (field 22 of /proc/PID/stat, clock ticks after boot), which tells the
// process apart from a later one that reuses its pid.
std::optional<std::uint64_t> process_start_time(std::int32_t pid) {
  // One line, of some hundred bytes.
  const auto text = read_file(fmt::format("/proc/{}/stat", pid), 64 * 1024);
  if (!text || text->empty()) return std::nullopt;
  const std::string line = text->substr(0, text->find('\n'));
  // The command name (field 2) is in parentheses and may itself hold blanks and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string word;
  for (int field = 3; field <= 22; ++field) {
    if (!(rest >> word)) return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

struct Armed {
  UniqueFd pidfd;
  std::optional<std::uint64_t> start;
};

// A pidfd for `pid` and its start time; none when the process had already been reaped.
std::optional<Armed> arm_watch(std::int32_t pid) {
  if (pid < 0) throw ExitWatchError::kevent(pid, ESRCH);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    if (errno == ESRCH) return std::nullopt;
    throw ExitWatchError::kevent(pid, errno);
  }
  auto start = process_start_time(pid);
  // The pid of the watched process is not reused before that process is reaped. Still there
  // (running or a zombie) after the read, it was the one read; gone, the pid may already name
  // another process.
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) start.reset();
  return Armed{std::move(pidfd), start};
}

enum class Collected { status, not_our_child, not_yet };

// The status of an ended child through its pidfd (and the child reaped).
Collected collect_child(std::int32_t pid, int pidfd, ExitStatus& out) {
  for (;;) {
    siginfo_t info;
    ::memset(&info, 0, sizeof info);
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                 WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return Collected::not_yet;
      if (info.si_code == CLD_EXITED) {
        out.code = info.si_status;
      } else {
        out.signal = info.si_status;
      }
      return Collected::status;
    }
    if (errno == EINTR) continue;
    if (errno == ECHILD) return Collected::not_our_child;
    throw ExitWatchError::kevent(pid, errno);
  }
}

std::optional<std::filesystem::path> exit_record_path(std::int32_t pid,
                                                      std::optional<std::uint64_t> start) {
  const char* root = std::getenv(kHostsimRootEnv);
  if (root == nullptr || *root == '\0' || !start) return std::nullopt;
  return std::filesystem::path(root) / "exits" / fmt::format("{}-{}.json", pid, *start);
}

// The record, when it is there and complete.
std::optional<ExitStatus> read_exit_record(const std::filesystem::path& path) {
  // {"code": n, "signal": n}: a record of more than 64 KiB is no exit record.
  const auto text = read_file(path, 64 * 1024);
  if (!text) return std::nullopt;
  try {
    const auto record = json::from_json<ExitRecord>(*text);
    if (!record.code && !record.signal) return std::nullopt;
    return ExitStatus{record.code, record.signal};
  } catch (const json::JsonError&) {
    return std::nullopt;  // still being written
  }
}

// A process that ended and was reaped before the watch could open it (a short probe started by
// `ocijail exec --detach` often is) left its exit record all the same, under a start time we
// can no longer read: the newest record of the pid, if it is recent, is that process's. Older
// ones belong to an earlier process that had the pid.
constexpr auto kReapedRecordAge = std::chrono::seconds(30);

bool hostsim_root_set() {
  const char* root = std::getenv(kHostsimRootEnv);
  return root != nullptr && *root != '\0';
}

std::optional<ExitStatus> reaped_record(std::int32_t pid) {
  const char* root = std::getenv(kHostsimRootEnv);
  if (root == nullptr || *root == '\0') return std::nullopt;
  const std::string prefix = fmt::format("{}-", pid);
  std::error_code ec;
  std::optional<std::filesystem::path> newest;
  std::filesystem::file_time_type newest_time;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(root) / "exits", ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    const auto written = entry.last_write_time(ec);
    if (ec) continue;
    if (!newest || written > newest_time) {
      newest = entry.path();
      newest_time = written;
    }
  }
  if (!newest || std::filesystem::file_time_type::clock::now() - newest_time > kReapedRecordAge) {
    return std::nullopt;
  }
  return read_exit_record(*newest);
}

// The record of a process gone before the watch attached, once its reaper wrote it.
ExitStatus reaped_before_watch(std::int32_t pid) {
  if (!hostsim_root_set()) return already_reaped(pid);
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  RecordPauses pauses;
  for (;;) {
    if (auto record = reaped_record(pid)) return harvested(pid, *record);
    if (std::chrono::steady_clock::now() >= deadline) return already_reaped(pid);
    std::this_thread::sleep_for(pauses.next());
  }
}

asio::awaitable<ExitStatus> reaped_before_watch_async(std::int32_t pid) {
  if (!hostsim_root_set()) co_return already_reaped(pid);
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  RecordPauses pauses;
  for (;;) {
    if (auto record = reaped_record(pid)) co_return harvested(pid, *record);
    if (std::chrono::steady_clock::now() >= deadline) co_return already_reaped(pid);
    co_await watch_pause(pid, pauses.next());
  }
}

ExitStatus not_recorded(std::int32_t pid) {
  VORN_DEBUG(kExitWatchTarget)
      .field("pid", pid)
      .message("the process ended without an exit status to collect");
  return {};
}

}  // namespace

ExitStatus watch_exit_blocking(std::int32_t pid) {
  auto armed = arm_watch(pid);
  if (!armed) return reaped_before_watch(pid);
  for (;;) {
    if (const int error = block_until_readable(armed->pidfd.get()); error != 0) {
      throw ExitWatchError::kevent(pid, error);
    }
    ExitStatus status;
    switch (collect_child(pid, armed->pidfd.get(), status)) {
      case Collected::status:
        return harvested(pid, status);
      case Collected::not_yet:
        continue;
      case Collected::not_our_child:
        break;
    }
    const auto path = exit_record_path(pid, armed->start);
    // Reaped by its parent between the pidfd's opening and the read of its start time: its
    // record is found as that of a process reaped before the watch.
    if (!path) return armed->start ? not_recorded(pid) : reaped_before_watch(pid);
    const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
    RecordPauses pauses;
    for (;;) {
      if (auto record = read_exit_record(*path)) return harvested(pid, *record);
      if (std::chrono::steady_clock::now() >= deadline) return not_recorded(pid);
      std::this_thread::sleep_for(pauses.next());
    }
  }
}

asio::awaitable<ExitStatus> wait_for_exit(std::int32_t pid) {
  auto armed = arm_watch(pid);
  if (!armed) co_return co_await reaped_before_watch_async(pid);
  for (;;) {
    // The descriptor wait owns its own duplicate; the pidfd stays ours for waitid.
    const int watched = ::fcntl(armed->pidfd.get(), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) throw ExitWatchError::kevent(pid, errno);
    co_await await_readable(pid, watched);
    ExitStatus status;
    const Collected collected = collect_child(pid, armed->pidfd.get(), status);
    if (collected == Collected::status) co_return harvested(pid, status);
    if (collected == Collected::not_our_child) break;
  }
  const auto path = exit_record_path(pid, armed->start);
  if (!path) {
    if (!armed->start) co_return co_await reaped_before_watch_async(pid);
    co_return not_recorded(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  RecordPauses pauses;
  for (;;) {
    if (auto record = read_exit_record(*path)) co_return harvested(pid, *record);
    if (std::chrono::steady_clock::now() >= deadline) co_return not_recorded(pid);
    co_await watch_pause(pid, pauses.next());
  }
}

#endif

}  // namespace vorn::platform
