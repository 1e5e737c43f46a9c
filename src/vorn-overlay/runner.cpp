/*
 * Runs programs through an inner runner and decodes their output to UTF-8 before handing it back.
 * The plain run adds nothing else; the piped run also feeds standard input, applies a time limit
 * and records failures. An unsuccessful exit is returned as output rather than thrown here, and
 * failure_of turns such an output into a Failure.
 */
#include "vorn-overlay/runner.hpp"

#include <fmt/format.h>

#include "vorn-base/command_failures.hpp"
#include "vorn-base/text.hpp"
#include "vorn-base/time.hpp"

namespace vorn::overlay {

namespace {

CommandOutput decoded_output(CommandOutput output) {
  output.out = to_valid_utf8(output.out);
  output.err = to_valid_utf8(output.err);
  return output;
}

// The limit as messages write durations ("10s", "1.5s", "500ms").
std::string limit_text(std::chrono::nanoseconds timeout) {
  const auto d = Duration::from_chrono(timeout);
  // Where no Duration can be made of the limit, the bare nanosecond count is written, so the
  // message still names it.
  return d ? format_short(*d) : fmt::format("{}ns", timeout.count());
}

}  // namespace

Failure failure_of(std::string command, const CommandOutput& output) {
  return Failure{std::move(command), output.exit_code, output.err};
}

std::string render_raw(std::string_view text) { return vorn::render_stderr(text); }

ProcessRunner::ProcessRunner() : inner_(std::make_shared<vorn::SystemRunner>()) {}

boost::asio::awaitable<CommandOutput> ProcessRunner::run(std::string program,
                                                         std::vector<std::string> args) {
  CommandSpec spec(std::move(program), std::move(args));
  co_return decoded_output(co_await inner_->run(std::move(spec)));
}

boost::asio::awaitable<CommandOutput> ProcessRunner::run_piped(std::string program,
                                                               std::vector<std::string> args,
                                                               std::string input,
                                                               std::chrono::nanoseconds timeout) {
  // Copied here, unlike in the plain run, because the failure records below still need the name.
  CommandSpec spec(program, std::move(args));
  spec.stdin_data = std::move(input);
  // A limit too large to be a deadline is no limit.
  if (timeout < std::chrono::nanoseconds::max() / 2) spec.time_limit = timeout;
  CommandOutput output;
  try {
    output = co_await inner_->run(std::move(spec));
  } catch (const RunError& e) {
    if (e.kind() == RunError::Kind::timed_out) {
      record_command_failure_for(program);
      throw RunError(
          RunError::Kind::timed_out,
          fmt::format("the child did not finish within {} and was killed", limit_text(timeout)),
          std::make_error_code(std::errc::timed_out));
    }
    // A time-out has already left above and an unsuccessful exit is counted after the try block,
    // so one run is counted at most once. Other kinds of error pass on uncounted.
    if (e.kind() == RunError::Kind::spawn) record_command_failure_for(program);
    throw;
  }
  if (!output.success()) record_command_failure_for(program);
  co_return decoded_output(std::move(output));
}

}  // namespace vorn::overlay
