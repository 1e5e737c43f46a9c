// How the node agent runs its own tools (rctl, sysctl): a CommandRunner wrapper that counts
// every unsuccessful run per tool and hands both outputs back as valid UTF-8. It never judges an
// exit code itself; the callers turn a failure into their own error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vorn-base/counting_runner.hpp"
#include "vorn-base/runner.hpp"

namespace vorn::agent {

class AgentRunner final : public CommandRunner {
 public:
  // Runs through `inner` (a SystemRunner in production, a scripted one in tests).
  explicit AgentRunner(std::shared_ptr<CommandRunner> inner) : counting_(std::move(inner)) {}
  // Over a SystemRunner.
  static std::shared_ptr<AgentRunner> system();

  // A run that cannot be started or waited for counts one failure and throws its RunError; a
  // run that ends by a signal or a code other than 0 counts one failure and is answered.
  CommandOutput run_sync(const CommandSpec& spec) override;
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override;

 private:
  FailureCountingRunner counting_;
};

}  // namespace vorn::agent
