// How the overlay data plane starts outside programs (ifconfig, kldload, sysctl, setkey and the
// daemon's own ARP child): two capabilities, a plain run and a run fed on standard input under a
// time limit, with the command-line and raw-output renderings its logs and errors share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/runner.hpp"

namespace vorn::overlay {

// What a finished tool run left: both outputs (decoded as UTF-8, invalid sequences as U+FFFD,
// never trimmed) and the exit code, absent when a signal ended the child. Successful when the
// code is 0; the runners never judge it.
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

// Runs a program with arguments, nothing on standard input, no time limit. Throws
// vorn::RunError when the program cannot be started or waited for.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual boost::asio::awaitable<CommandOutput> run(std::string program,
                                                    std::vector<std::string> args) = 0;
};

// Runs a program with `input` on its standard input, killing it when `timeout` passes. Throws
// vorn::RunError: spawn, io (a write error other than a broken pipe) or timed_out ("the child
// did not finish within <timeout> and was killed").
class PipedRunner {
 public:
  virtual ~PipedRunner() = default;
  virtual boost::asio::awaitable<CommandOutput> run_piped(std::string program,
                                                          std::vector<std::string> args,
                                                          std::string input,
                                                          std::chrono::nanoseconds timeout) = 0;
};

// Both capabilities over a vorn-base runner: the real processes in production, a scripted
// runner in tests. `run` counts nothing; `run_piped` counts a start failure, a time-out and every
// unsuccessful run once in the failed-command metric under the program's file name.
class ProcessRunner final : public CommandRunner, public PipedRunner {
 public:
  // Over vorn::SystemRunner.
  ProcessRunner();
  explicit ProcessRunner(std::shared_ptr<vorn::CommandRunner> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<CommandOutput> run(std::string program,
                                            std::vector<std::string> args) override;
  boost::asio::awaitable<CommandOutput> run_piped(std::string program,
                                                  std::vector<std::string> args, std::string input,
                                                  std::chrono::nanoseconds timeout) override;

 private:
  std::shared_ptr<vorn::CommandRunner> inner_;
};

// The production runner: real child processes.
using SystemRunner = ProcessRunner;

}  // namespace vorn::overlay
