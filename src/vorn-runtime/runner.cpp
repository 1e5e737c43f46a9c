#include "vorn-runtime/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vorn-base/command_failures.hpp"
#include "vorn-base/text.hpp"

namespace vorn::runtime {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

boost::asio::awaitable<CommandOutput> run(CommandRunner& runner, std::string program,
                                          std::vector<std::string> args) {
  CommandSpec spec(std::move(program), std::move(args));
  spec.stdin_to = Stdio::inherit();
  CommandOutput output = co_await runner.run(std::move(spec));
  output.out = to_valid_utf8(output.out);
  output.err = to_valid_utf8(output.err);
  co_return output;
}

namespace {

Stdio stream_of(const UniqueFd& fd) { return fd ? Stdio::descriptor(fd.get()) : Stdio::null(); }

}  // namespace

boost::asio::awaitable<CommandOutput> run_with_stdio(CommandRunner& runner, std::string program,
                                                     std::vector<std::string> args,
                                                     CreateStdio stdio) {
  // `stdio` lives in this frame and closes its descriptors when the run is over, however it ends.
  CommandSpec spec(program, std::move(args));
  spec.stdin_to = stream_of(stdio.stdin_fd);
  spec.stdout_to = stream_of(stdio.stdout_fd);
  spec.stderr_to = stream_of(stdio.stderr_fd);
  CommandOutput output;
  try {
    output = co_await runner.run(std::move(spec));
  } catch (const RunError& e) {
    if (e.kind() == RunError::Kind::spawn) record_command_failure_for(program);
    throw;
  }
  if (!output.success()) record_command_failure_for(program);
  output.out.clear();
  output.err.clear();
  co_return output;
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
