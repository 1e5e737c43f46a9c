// How the overlay data plane starts outside programs (ifconfig, kldload, sysctl, setkey and the
// daemon's own ARP child) over vorn-base's CommandRunner (counted_system_runner in production):
// the specs of a plain run and of a run fed on standard input under a time limit, and the
// command-line and raw-output renderings its logs and errors share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/process/runner.hpp"

namespace vorn::overlay {

// The failure record of an unsuccessful run: `command` (its rendered command line) and the
// output's code and standard error.
CommandFailure failure_of(std::string command, const CommandOutput& output);

// A run of `tool_spec` with `input` on standard input, killed when `timeout` passes (a limit too
// large to be a deadline is no limit), both outputs decoded.
CommandSpec piped_spec(std::string program, std::vector<std::string> args, std::string input,
                       std::chrono::nanoseconds timeout);

// Runs piped_spec(...) through `runner`. Throws vorn::RunError: spawn, io (a write error other
// than a broken pipe) or timed_out ("the child did not finish within <timeout> and was killed").
boost::asio::awaitable<CommandOutput> run_piped(CommandRunner& runner, std::string program,
                                                std::vector<std::string> args, std::string input,
                                                std::chrono::nanoseconds timeout);

}  // namespace vorn::overlay
