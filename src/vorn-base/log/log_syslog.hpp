// The syslog output of the daemon's event log: every line of an event becomes one datagram to
// the local syslog daemon's Unix datagram socket, "<29>vornd[<pid>]: " followed by the line
// (priority 29 is facility daemon, severity notice, whatever the event's level; the level is
// part of the line). When syslog cannot be reached the lines go to standard error, after a
// one-time notice.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "vorn-base/log/log_sink.hpp"
#include "vorn-base/unique_fd.hpp"

namespace vorn::logging {

inline constexpr std::string_view kSyslogSocket = "/var/run/log";

class SyslogWriter final : public Writer {
 public:
  // `socket_path`: the syslog daemon's socket. `fallback_fd`: where unsendable lines and the
  // notice go. `retry_window`: how long a send keeps retrying while the socket is congested.
  // The line prefix takes the process id at construction. No socket is opened until the first
  // line.
  explicit SyslogWriter(std::string socket_path = std::string(kSyslogSocket),
                        int fallback_fd = STDERR_FILENO,
                        std::chrono::milliseconds retry_window = std::chrono::seconds(2));
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends each non-empty line of `bytes` (one trailing carriage return removed) as a datagram.
  // Never fails: a line that cannot be sent goes to the fallback descriptor.
  void write(std::string_view bytes) noexcept override;

  const std::string& line_prefix() const noexcept { return line_prefix_; }

 private:
  // Sends one datagram; returns 0 or the errno of the failure.
  int send_line(const std::string& datagram) noexcept;

  std::string line_prefix_;
  std::string socket_path_;
  int fallback_fd_;
  std::chrono::milliseconds retry_window_;
  std::mutex mutex_;
  UniqueFd connection_;  // guarded by mutex_
  std::atomic<bool> fallback_warned_{false};
};

}  // namespace vorn::logging
