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

// What a finished tool run left: both outputs (decoded as UTF-8, invalid sequences as U+FFFD,
// never trimmed) and the exit code, absent when a signal ended the child. Successful when the
// code is 0; the runner never judges it.
using CommandOutput = vorn::CommandOutput;

// The record of one unsuccessful run: the rendered command line, the code and standard error.
// Its text is "`<command>` failed with <render_exit>; stderr: <render_raw>".
using Failure = vorn::CommandFailure;

// Failure::new: the rendered command line and the output's code and standard error.
Failure failure_of(std::string command, const CommandOutput& output);

// The one-line command form of logs and errors: the program verbatim, then each argument after
// a blank, quoted when it is empty or holds white space.
using vorn::render_argv;
// "exit code N" or "termination by signal".
using vorn::render_exit;
// Raw tool output in an error text: trailing white space dropped, then quoted; "(empty)".
std::string render_raw(std::string_view text);

// A plain run: `program` with `args`, nothing on standard input, no time limit, both outputs
// decoded; a cancelled run lets the tool finish (kHostToolCancelGrace).
CommandSpec tool_spec(std::string program, std::vector<std::string> args);

// A run with `input` on standard input, killed when `timeout` passes (a limit too large to be a
// deadline is no limit), both outputs decoded.
CommandSpec piped_spec(std::string program, std::vector<std::string> args, std::string input,
                       std::chrono::nanoseconds timeout);

// Runs piped_spec(...) through `runner`. Throws vorn::RunError: spawn, io (a write error other
// than a broken pipe) or timed_out ("the child did not finish within <timeout> and was killed").
boost::asio::awaitable<CommandOutput> run_piped(CommandRunner& runner, std::string program,
                                                std::vector<std::string> args, std::string input,
                                                std::chrono::nanoseconds timeout);

}  // namespace vorn::overlay
