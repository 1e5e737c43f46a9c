#include "vorn-base/counting_runner.hpp"

#include <string>
#include <utility>

#include "vorn-base/command_failures.hpp"

namespace vorn {

CommandOutput FailureCountingRunner::run_sync(const CommandSpec& spec) {
  CommandOutput output;
  try {
    output = inner_->run_sync(spec);
  } catch (const RunError&) {
    record_command_failure_for(spec.program);
    throw;
  }
  if (!output.success()) record_command_failure_for(spec.program);
  return output;
}

boost::asio::awaitable<CommandOutput> FailureCountingRunner::run(CommandSpec spec) {
  const std::string program = spec.program;
  CommandOutput output;
  try {
    output = co_await inner_->run(std::move(spec));
  } catch (const RunError&) {
    record_command_failure_for(program);
    throw;
  }
  if (!output.success()) record_command_failure_for(program);
  co_return output;
}

std::shared_ptr<CommandRunner> counted_system_runner(boost::asio::any_io_executor blocking_pool) {
  return std::make_shared<FailureCountingRunner>(
      std::make_shared<SystemRunner>(std::move(blocking_pool)));
}

}  // namespace vorn
