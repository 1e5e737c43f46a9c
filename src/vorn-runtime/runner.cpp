#include "vorn-runtime/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::runtime {

CommandSpec jail_tool_spec(std::string program, std::vector<std::string> args) {
  CommandSpec spec = tool_spec(std::move(program), std::move(args));
  spec.stdin_to = Stdio::inherit();
  return spec;
}

namespace {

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

std::error_code read_whole_file(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::error_code(errno, std::system_category());
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return std::error_code(errno, std::system_category());
    }
  }
}

}  // namespace vorn::runtime
