#include "vorn-base/log/logging.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "vorn-base/log/log_syslog.hpp"

namespace vorn::logging {

std::string_view name(LogFormat format) noexcept {
  return format == LogFormat::json ? "json" : "text";
}

std::string_view name(LogTarget target) noexcept {
  return target == LogTarget::syslog ? "syslog" : "stdout";
}

std::optional<LogFormat> parse_log_format(std::string_view text) noexcept {
  if (text == "text") return LogFormat::text;
  if (text == "json") return LogFormat::json;
  return std::nullopt;
}

std::optional<LogTarget> parse_log_target(std::string_view text) noexcept {
  if (text == "stdout") return LogTarget::standard_output;
  if (text == "syslog") return LogTarget::syslog;
  return std::nullopt;
}

Filter resolve_filter(std::optional<std::string_view> env_text, std::string_view log_level) {
  if (env_text) {
    if (auto f = Filter::parse(*env_text)) return *std::move(f);
  }
  if (auto f = Filter::parse(log_level)) return *std::move(f);
  return Filter(LevelFilter::info);
}

void init(LogFormat format, LogTarget target, std::string_view log_level,
          std::string_view syslog_socket) {
  std::optional<std::string_view> env;
  if (const char* value = std::getenv(kFilterEnvVar)) env = value;
  Filter filter = resolve_filter(env, log_level);

  std::shared_ptr<Writer> writer;
  bool ansi = false;
  if (target == LogTarget::syslog) {
    writer = std::make_shared<SyslogWriter>(std::string(syslog_socket));
  } else {
    ansi = ::isatty(STDOUT_FILENO) == 1;
    writer = std::make_shared<FdWriter>(STDOUT_FILENO);
  }
  auto sink = std::make_shared<FormatSink>(format, ansi, std::move(writer));
  if (auto installed = set_global_default(std::move(filter), std::move(sink)); !installed) {
    const std::string notice =
        fmt::format("vornd: cannot install the log subscriber: {}\n", installed.error());
    [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
  }
}

}  // namespace vorn::logging
