// How the jail runtime runs its tools (ocijail, mount, umount, jls, devfs, sysctl) over vorn-base's
// CommandRunner (counted_system_runner in production): the spec of a run whose output is decoded
// as text, and of one whose standard streams are the caller's own descriptors where a container's
// or a probe's streams must reach their files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/unique_fd.hpp"

namespace vorn::runtime {

// The text a run wrote to a standard error the caller takes in itself (a socket or a pipe, which
// cannot be read back): answered once all of it is in, so nothing the run wrote is still on its
// way.
using StderrText = std::function<boost::asio::awaitable<std::string>()>;

// The standard streams handed to a child. Moved into the run, which closes all three when it
// ends (the child keeps its own copies); an absent stream is /dev/null in the child. A failed
// run's text is read back from `stderr_fd`'s file, or asked of `stderr_text` where it is set.
struct CreateStdio {
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  StderrText stderr_text;
};

// A run of a jail tool: `tool_spec`, with the daemon's own standard input.
CommandSpec jail_tool_spec(std::string program, std::vector<std::string> args);

// A run of `program` with exactly the descriptors of `stdio` as its streams (an absent one is
// /dev/null); nothing is captured, so the answer's output texts are empty. The spec only names
// the descriptors: the caller keeps `stdio` until the run is over, and closes it then however the
// run ended.
CommandSpec stdio_spec(std::string program, std::vector<std::string> args,
                       const CreateStdio& stdio);

// The operating-system error of a failed run as error texts show it.
std::string run_error_text(const RunError& error);

// Runs file work `fn` on the blocking pool; an exception it throws reaches the caller as itself
// (run_blocking would wrap it as a panic).
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> blocking_call(Fn fn, std::string what) {
  using R = std::invoke_result_t<Fn&>;
  using Outcome = std::variant<R, std::exception_ptr>;
  auto job = [fn = std::move(fn)]() mutable -> Outcome {
    try {
      return Outcome(std::in_place_index<0>, fn());
    } catch (...) {
      return Outcome(std::in_place_index<1>, std::current_exception());
    }
  };
  Outcome outcome = co_await run_blocking(std::move(job), std::move(what));
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vorn::runtime
