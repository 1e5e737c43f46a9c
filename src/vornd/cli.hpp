// The parsed command line of vornd.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vorn-base/log/logging.hpp"

namespace vorn::daemon {

struct Cli {
  std::filesystem::path config = "/usr/local/etc/vorn/vornd.toml";
  logging::LogFormat log_format = logging::LogFormat::text;
  logging::LogTarget log_target = logging::LogTarget::standard_output;
  std::string log_level = "info";
  std::optional<std::string> metrics_addr;
  bool skip_zfs_check = false;
};

}  // namespace vorn::daemon

#include <variant>

namespace vorn::daemon {

// Parses the command line. Answers the Cli, or the exit status after the parser printed help or
// the version (0, on standard output) or an error with the usage (2, on standard error).
std::variant<Cli, int> parse_cli(int argc, const char* const* argv);

}  // namespace vorn::daemon
