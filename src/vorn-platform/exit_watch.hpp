// The exit watch: how a process the daemon did not start as its own child ended.
//
// A container's main process is started by ocijail and a health probe by `ocijail exec
// --detach`; the daemon knows only their pids. FreeBSD reports the end of any process with its
// wait status through kqueue (EVFILT_PROC, NOTE_EXIT). Linux has no such report for a process
// that is not our child: the watch waits on a pidfd, takes the status with waitid when the
// process is our child, and otherwise reads the exit record the host stand-ins' shim leaves at
// $VORN_HOSTSIM_ROOT/exits/<pid>-<start time>.json.
//
// The awaitable form holds no thread while it waits: the kqueue or pidfd descriptor is awaited
// through Asio. A node may watch hundreds of containers and probes at once; parking one blocking
// worker per watch would leave none for disk, database and tool work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "vorn-base/error.hpp"

namespace vorn::platform {

inline constexpr const char* kExitWatchTarget = "vorn_runtime::exit_watch";

// How a process ended. Both absent: the end was seen but its status could not be collected (the
// process had already been reaped by someone else).
struct ExitStatus {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ExitWatchError : public Error {
 public:
  enum class Kind { Kqueue, Kevent, Undecodable, Cancelled };

  // "kqueue(2) failed while setting up the exit watch for pid {}: {}"
  static ExitWatchError kqueue(std::int32_t pid, int error);
  // "kevent(2) failed while watching pid {} for exit: {}"
  static ExitWatchError kevent(std::int32_t pid, int error);
  // "NOTE_EXIT for pid {} carried undecodable wait status 0x{:x}"
  static ExitWatchError undecodable(std::int32_t pid, std::int64_t status);
  // "exit watch task for pid {} was cancelled before the process exited"
  static ExitWatchError cancelled(std::int32_t pid);

  Kind kind() const noexcept { return kind_; }
  std::int32_t pid() const noexcept { return pid_; }
  // The system error number (Kqueue, Kevent), else 0.
  int error_number() const noexcept { return errno_; }

 private:
  ExitWatchError(Kind kind, std::int32_t pid, int error, std::string message)
      : Error(std::move(message)), kind_(kind), pid_(pid), errno_(error) {}
  Kind kind_;
  std::int32_t pid_;
  int errno_;
};

// A system error as messages show it: its symbolic name, ": " and its description
// ("ESRCH: No such process").
std::string errno_text(int error);

// Blocks the calling thread until process `pid` has ended. Only for callers already on a thread
// that may block; everyone else awaits wait_for_exit. Throws ExitWatchError.
ExitStatus watch_exit_blocking(std::int32_t pid);

// Waits for the end of process `pid` without holding a thread. No time limit of its own: put one
// around it. Cancelling the awaiting coroutine ends the watch with ExitWatchError Cancelled.
// Throws ExitWatchError.
boost::asio::awaitable<ExitStatus> wait_for_exit(std::int32_t pid);

}  // namespace vorn::platform
