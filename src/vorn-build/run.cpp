/*
 * Runs an outside command and turns its outcome into a plain return or a BuildError. Both run
 * overloads end in run_spec, which sets the streams, awaits the runner and sorts the result.
 */
#include "vorn-build/run.hpp"

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-build/error.hpp"

namespace vorn::build {

boost::asio::awaitable<void> run(std::vector<std::string> argv) {
  // Kept in this coroutine's frame, so it outlives the awaited call that uses it by reference.
  SystemRunner runner;
  co_await run(runner, std::move(argv));
}

boost::asio::awaitable<void> run(CommandRunner& runner, std::vector<std::string> argv) {
  std::string text;
  for (const auto& a : argv) {
    // No quoting is added: the arguments "cp" and "a b" read "cp a b", so the text is for display
    // only.
    if (!text.empty()) text += ' ';
    text += a;
  }
  VORN_DEBUG(kBuildTarget).field("command", text).message("build step");
  // Needs at least the program path in argv; front() on an empty vector is undefined.
  CommandSpec spec(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  co_await run_spec(runner, std::move(spec), std::move(text));
}

boost::asio::awaitable<void> run_spec(CommandRunner& runner, CommandSpec spec,
                                      std::string command_text) {
  // Replaces whatever streams the caller had set in the spec.
  spec.stdin_to = Stdio::null();
  // The tools' standard output is never reported, so it is not even read.
  spec.stdout_to = Stdio::null();
  spec.stderr_to = Stdio::pipe();
  CommandOutput out;
  try {
    out = co_await runner.run(std::move(spec));
  } catch (const RunError& e) {
    throw BuildError::io(e.code() ? os_error_text(e.code().value()) : std::string(e.what()));
  }
  if (out.success()) co_return;
  std::string status = out.exit_code ? fmt::format("exit code {}", *out.exit_code)
                                     : std::string("termination by signal");
  throw BuildError::command(std::move(command_text), std::move(status),
                            std::string(trim_trailing_whitespace(to_valid_utf8(out.err))));
}

}  // namespace vorn::build
