// The failure count of outside tools, kept in one place: a decorator over any command runner.
// Every failed run of a tool counts once through the process-wide failed-command hook under its
// program's name: a run that could not be started, fed or waited for, that passed its time
// limit, or that ended by a signal or a code other than 0. It never judges an exit code
// otherwise; the callers turn a failure into their own error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vorn-base/process/runner.hpp"

namespace vorn {

class FailureCountingRunner final : public CommandRunner {
 public:
  explicit FailureCountingRunner(std::shared_ptr<CommandRunner> inner) : inner_(std::move(inner)) {}
  // A run that throws counts and throws its RunError; an unsuccessful one counts and is answered.
  CommandOutput run_sync(const CommandSpec& spec) override;
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override;

 private:
  std::shared_ptr<CommandRunner> inner_;
};

// The runner the daemon's tools run through: real child processes (a SystemRunner on
// `blocking_pool`, by default the run time's pool) under the failure count.
std::shared_ptr<CommandRunner> counted_system_runner(
    boost::asio::any_io_executor blocking_pool = {});

}  // namespace vorn
