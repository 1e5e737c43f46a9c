// A command runner that counts failed runs: each run that could not be started or waited for,
// or ended by a signal or a code other than 0, is counted once through the process-wide
// failed-command hook under its program's name. It never judges an exit code otherwise; the
// callers turn a failure into their own error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vorn-base/runner.hpp"

namespace vorn {

class FailureCountingRunner final : public CommandRunner {
 public:
  explicit FailureCountingRunner(std::shared_ptr<CommandRunner> inner) : inner_(std::move(inner)) {}
  // An unstartable run counts and throws its RunError; an unsuccessful one counts and is answered.
  CommandOutput run_sync(const CommandSpec& spec) override;
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override;

 private:
  std::shared_ptr<CommandRunner> inner_;
};

}  // namespace vorn
