/*
 * Builds the command specs for jail tools and for runs on the caller's own descriptors, and words
 * a run's error.
 */
#include "vorn-runtime/runner.hpp"

namespace vorn::runtime {

CommandSpec jail_tool_spec(std::string program, std::vector<std::string> args) {
  CommandSpec spec = tool_spec(std::move(program), std::move(args));
  spec.stdin_to = Stdio::inherit();
  return spec;
}

namespace {

// Only the descriptor's number is lent here; ownership stays with the UniqueFd, which must outlive
// the run.
Stdio stream_of(const UniqueFd& fd) { return fd ? Stdio::descriptor(fd.get()) : Stdio::null(); }

}  // namespace

CommandSpec stdio_spec(std::string program, std::vector<std::string> args,
                       const CreateStdio& stdio) {
  CommandSpec spec(std::move(program), std::move(args));
  spec.stdin_to = stream_of(stdio.stdin_fd);
  spec.stdout_to = stream_of(stdio.stdout_fd);
  spec.stderr_to = stream_of(stdio.stderr_fd);
  return spec;
}

std::string run_error_text(const RunError& error) {
  return error.code() ? error.code().message() : std::string(error.what());
}

}  // namespace vorn::runtime
