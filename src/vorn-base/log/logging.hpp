// The daemon's logging set-up: the one process-wide output of the event log, chosen by
// --log-format, --log-target and --log-level and the filter environment variable VORND_LOG.
#pragma once

#include <optional>
#include <string_view>

#include "vorn-base/log/log_filter.hpp"
#include "vorn-base/log/log_sink.hpp"

namespace vorn::logging {

// Where the log goes: the process's standard output, or the local syslog daemon (one datagram
// per line, falling back to standard error). On the command line: "stdout" and "syslog".
enum class LogTarget { standard_output, syslog };

// The target of the daemon's own lines (start-up, shutdown, what it found left over); its parts
// log under targets of their own ("vornd::<part>").
inline constexpr std::string_view kDaemonTarget = "vornd";

// The environment variable whose filter text, when set and well-formed, wins over --log-level.
inline constexpr const char* kFilterEnvVar = "VORND_LOG";

// The command-line names: "text"/"json" and "stdout"/"syslog".
std::string_view name(LogFormat format) noexcept;
std::string_view name(LogTarget target) noexcept;
std::optional<LogFormat> parse_log_format(std::string_view text) noexcept;
std::optional<LogTarget> parse_log_target(std::string_view text) noexcept;

// The filter that applies: the environment's text when it is given and parses, else the
// --log-level text when it parses, else "info". Malformed texts fall through silently.
Filter resolve_filter(std::optional<std::string_view> env_text, std::string_view log_level);

// Installs the process-wide output: the filter above (reading VORND_LOG once), the chosen
// format, and for `standard_output` the standard output with colour exactly when it is a
// terminal, for `syslog` a SyslogWriter on `syslog_socket` without colour. Each event is
// written with one write call. Never fails the process: if an output is already installed it
// prints "vornd: cannot install the log subscriber: <reason>" on standard error and returns.
void init(LogFormat format, LogTarget target, std::string_view log_level,
          std::string_view syslog_socket = "/var/run/log");

}  // namespace vorn::logging
