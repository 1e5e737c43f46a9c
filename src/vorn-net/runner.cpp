#include "vorn-net/runner.hpp"

#include <fmt/format.h>

#include "vorn-base/command_failures.hpp"
#include "vorn-base/text.hpp"

namespace vorn::net {

std::string debug_string(const Failure& failure) {
  return fmt::format("Failure {{ argv: {}, exit_code: {}, stderr: {} }}",
                     vorn::quoted(failure.argv),
                     failure.exit_code ? fmt::format("Some({})", *failure.exit_code) : "None",
                     vorn::quoted(failure.err));
}

namespace {

// Counts and decodes one finished run of `program`.
CommandOutput judged_output(const std::string& program, CommandOutput output) {
  if (!output.success()) record_command_failure_for(program);
  output.out = to_valid_utf8(output.out);
  output.err = to_valid_utf8(output.err);
  return output;
}

}  // namespace

CommandOutput SystemRunner::run_sync(const CommandSpec& spec) {
  CommandOutput output;
  try {
    output = inner_.run_sync(spec);
  } catch (const RunError& e) {
    if (e.kind() == RunError::Kind::spawn) record_command_failure_for(spec.program);
    throw;
  }
  return judged_output(spec.program, std::move(output));
}

boost::asio::awaitable<CommandOutput> SystemRunner::run(CommandSpec spec) {
  const std::string program = spec.program;
  CommandOutput output;
  try {
    output = co_await inner_.run(std::move(spec));
  } catch (const RunError& e) {
    if (e.kind() == RunError::Kind::spawn) record_command_failure_for(program);
    throw;
  }
  co_return judged_output(program, std::move(output));
}

}  // namespace vorn::net
