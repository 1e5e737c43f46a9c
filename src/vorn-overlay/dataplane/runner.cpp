/*
 * Builds the specs for the overlay's outside commands, runs them with standard input under a time
 * limit, and rewrites a timeout error so that it names the limit.
 */
#include "vorn-overlay/dataplane/runner.hpp"

#include <fmt/format.h>

#include "vorn-base/text/time.hpp"

namespace vorn::overlay {

namespace {

// The limit as messages write durations ("10s", "1.5s", "500ms").
std::string limit_text(std::chrono::nanoseconds timeout) {
  // A span that `Duration` can't represent yields no value; the text then falls back to raw
  // nanoseconds.
  const auto d = Duration::from_chrono(timeout);
  return d ? format_short(*d) : fmt::format("{}ns", timeout.count());
}

}  // namespace

CommandFailure failure_of(std::string command, const CommandOutput& output) {
  return CommandFailure{std::move(command), output.exit_code, output.err};
}

CommandSpec piped_spec(std::string program, std::vector<std::string> args, std::string input,
                       std::chrono::nanoseconds timeout) {
  // Half the nanosecond maximum is about 146 years; at or above it, the spec keeps whatever limit
  // `tool_spec` gave it.
  CommandSpec spec = tool_spec(std::move(program), std::move(args));
  spec.stdin_data = std::move(input);
  // A limit too large to be a deadline is no limit.
  if (timeout < std::chrono::nanoseconds::max() / 2) spec.time_limit = timeout;
  return spec;
}

boost::asio::awaitable<CommandOutput> run_piped(CommandRunner& runner, std::string program,
                                                std::vector<std::string> args, std::string input,
                                                std::chrono::nanoseconds timeout) {
  CommandSpec spec = piped_spec(std::move(program), std::move(args), std::move(input), timeout);
  try {
    co_return co_await runner.run(std::move(spec));
  } catch (const RunError& e) {
    // Other kinds already say what went wrong and pass through unchanged.
    if (e.kind() != RunError::Kind::timed_out) throw;
    throw RunError(
        RunError::Kind::timed_out,
        fmt::format("the child did not finish within {} and was killed", limit_text(timeout)),
        std::make_error_code(std::errc::timed_out));
  }
}

}  // namespace vorn::overlay
