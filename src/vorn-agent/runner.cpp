#include "vorn-agent/runner.hpp"

#include "vorn-base/command_failures.hpp"
#include "vorn-base/text.hpp"

namespace vorn::agent {

namespace {

CommandOutput counted_output(const std::string& program, CommandOutput output) {
  if (!output.success()) record_command_failure_for(program);
  output.out = to_valid_utf8(output.out);
  output.err = to_valid_utf8(output.err);
  return output;
}

}  // namespace

std::shared_ptr<AgentRunner> AgentRunner::system() {
  return std::make_shared<AgentRunner>(std::make_shared<SystemRunner>());
}

CommandOutput AgentRunner::run_sync(const CommandSpec& spec) {
  CommandOutput output;
  try {
    output = inner_->run_sync(spec);
  } catch (const RunError&) {
    record_command_failure_for(spec.program);
    throw;
  }
  return counted_output(spec.program, std::move(output));
}

boost::asio::awaitable<CommandOutput> AgentRunner::run(CommandSpec spec) {
  const std::string program = spec.program;
  CommandOutput output;
  try {
    output = co_await inner_->run(std::move(spec));
  } catch (const RunError&) {
    record_command_failure_for(program);
    throw;
  }
  co_return counted_output(program, std::move(output));
}

}  // namespace vorn::agent
