// The runner of the builder's outside tools.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace vorn {
class CommandRunner;
struct CommandSpec;
}  // namespace vorn

namespace vorn::build {

// The log target of the whole builder.
inline constexpr const char* kBuildTarget = "vorn_build";

// Runs `argv` (program path first): standard input and output on the null device, standard
// error captured. The command text (the arguments joined by single spaces) is logged at DEBUG
// as "build step". Throws BuildError: Io when the tool cannot be started or waited for,
// Command for a non-zero status or a signal.
boost::asio::awaitable<void> run(std::vector<std::string> argv);
boost::asio::awaitable<void> run(CommandRunner& runner, std::vector<std::string> argv);

// Runs a prepared command whose failure is reported under `command_text`.
boost::asio::awaitable<void> run_spec(CommandRunner& runner, CommandSpec spec,
                                      std::string command_text);

}  // namespace vorn::build
