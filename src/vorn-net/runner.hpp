// The runner of the host network tools (ifconfig, pfctl, route, arp): vorn-base's runner plus the
// failed-command count and output decoded as text, and the failure record every wrapper error
// embeds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "vorn-base/runner.hpp"

namespace vorn::net {

// One unsuccessful run: the rendered command line, the exit code and the whole standard error.
// Its display text is CommandFailure::message().
using Failure = CommandFailure;

// "Failure { argv: \"…\", exit_code: Some(1), stderr: \"…\" }", the texts in quoted form.
std::string debug_string(const Failure& failure);

// Starts the tools as real child processes (vorn-base's SystemRunner), then counts a start
// failure and every run that did not exit with code 0 once for the tool's file name, and decodes
// both outputs as UTF-8 with every invalid sequence as U+FFFD. Pipe and wait errors are returned
// without counting.
class SystemRunner final : public CommandRunner {
 public:
  SystemRunner() = default;
  explicit SystemRunner(boost::asio::any_io_executor blocking_pool)
      : inner_(std::move(blocking_pool)) {}

  CommandOutput run_sync(const CommandSpec& spec) override;
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override;

 private:
  vorn::SystemRunner inner_;
};

}  // namespace vorn::net
