/*
 * Wraps another command runner and reports failed runs by program name, handing outputs and
 * exceptions on unchanged. The blocking and the coroutine path share one helper, which gets a null
 * output when the inner runner threw a RunError; an exception of another type passes through
 * uncounted.
 */
#include "vorn-base/process/counting_runner.hpp"

#include <string>
#include <utility>

#include "vorn-base/process/command_failures.hpp"

namespace vorn {

namespace {

// The one place a failed run is counted: `output` is absent when the run threw.
void count_if_failed(std::string_view program, const CommandOutput* output) noexcept {
  if (output == nullptr || !output->success()) record_command_failure_for(program);
}

}  // namespace

CommandOutput FailureCountingRunner::run_sync(const CommandSpec& spec) {
  CommandOutput output;
  try {
    output = inner_->run_sync(spec);
  } catch (const RunError&) {
    count_if_failed(spec.program, nullptr);
    throw;
  }
  count_if_failed(spec.program, &output);
  return output;
}

boost::asio::awaitable<CommandOutput> FailureCountingRunner::run(CommandSpec spec) {
  // Copied before `spec` is moved into the inner call, because the name is needed after the await.
  const std::string program = spec.program;
  CommandOutput output;
  try {
    output = co_await inner_->run(std::move(spec));
  } catch (const RunError&) {
    count_if_failed(program, nullptr);
    throw;
  }
  count_if_failed(program, &output);
  co_return output;
}

std::shared_ptr<CommandRunner> counted_system_runner(boost::asio::any_io_executor blocking_pool) {
  return std::make_shared<FailureCountingRunner>(
      std::make_shared<SystemRunner>(std::move(blocking_pool)));
}

}  // namespace vorn
