#include "vorn-cli/cmd/exec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "vorn-base/text/text.hpp"
#include "vorn-cli/api/frames.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/cmd/each.hpp"
#include "vorn-cli/cmd/logs.hpp"
#include "vorn-cli/cmd/run.hpp"

namespace vorn::cli::cmd::exec {

namespace asio = boost::asio;

namespace {

std::string exec_path(const std::string& id) { return each::object_path("/exec", id); }

// Copies the upgraded connection's frames out until the daemon closes it.
asio::awaitable<void> pump(UpgradedStream& connection, Streams& streams) {
  FrameDecoder decoder;
  for (;;) {
    std::string chunk;
    try {
      chunk = co_await connection.read_some(kBufferSize);
    } catch (...) {
      throw Error("reading the daemon stream failed", std::current_exception());
    }
    if (chunk.empty()) co_return;
    decoder.push(chunk);
    logs::drain(decoder, streams);
  }
}

}  // namespace

api::ExecCreateBody create_body(const ExecArgs& args, const EnvLookup& lookup) {
  api::ExecCreateBody body;
  body.attach_stdin = args.interactive;
  body.attach_stdout = true;
  body.attach_stderr = true;
  body.tty = false;
  for (const auto& entry : args.env) {
    if (auto kept = parse_env(entry, lookup)) body.env.push_back(std::move(*kept));
  }
  body.working_dir = args.workdir.value_or("");
  body.user = args.user.value_or("");
  body.cmd = args.command;
  return body;
}

std::optional<std::string> lookup_env(std::string_view name) { return run::lookup_env(name); }

InputForwarder::InputForwarder(int input_fd, int socket_fd) : input_(input_fd), socket_(socket_fd) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw Error("could not create the input forwarder's pipe");
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  thread_ = std::thread([this] { copy(); });
}

InputForwarder::~InputForwarder() { stop(); }

void InputForwarder::stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  wake_read_.reset();
  wake_write_.reset();
}

InputForwarder::Ready InputForwarder::wait_for(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_read_.get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A failed poll leaves nothing to wait with: the read or write that follows reports it.
    if (n < 0) return Ready::Yes;
    if (fds[1].revents != 0) return Ready::Stopped;
    if (fds[0].revents != 0) return Ready::Yes;
  }
}

bool InputForwarder::send_all(const char* data, std::size_t size) {
  while (size > 0) {
    // The socket belongs to the run time, which keeps it non-blocking: wait for room here.
    const ssize_t n = ::send(socket_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(socket_, POLLOUT) == Ready::Stopped) return false;
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void InputForwarder::copy() {
  char buffer[kBufferSize];
  for (;;) {
    if (wait_for(input_, POLLIN) == Ready::Stopped) return;
    const ssize_t n = ::read(input_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the input (an unreadable input ends it too): every byte read has been
      // written, so tell the command there is no more.
      ::shutdown(socket_, SHUT_WR);
      return;
    }
    if (!send_all(buffer, static_cast<std::size_t>(n))) return;
  }
}

std::unique_ptr<InputForwarder> forward_stdin(UpgradedStream& connection) {
  return std::make_unique<InputForwarder>(STDIN_FILENO, connection.native_handle());
}

asio::awaitable<std::int64_t> exit_code(const Host& host, const std::string& id, Clock& clock) {
  const std::string path = exec_path(id) + "/json";
  for (int attempt = 0; attempt < kExitPolls; ++attempt) {
    const auto inspect = co_await get_json<api::ExecInspect>(host, path);
    if (inspect.exit_code && !inspect.running) co_return *inspect.exit_code;
    co_await clock.sleep(kExitPollPause);
  }
  throw Error::format("the daemon never reported an exit code for exec {}", id);
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams, const ExecArgs& args,
                                      Clock& clock) {
  if (args.tty) throw Error(std::string(run::kTtyRefused));
  const api::ExecCreateBody body = create_body(args, lookup_env);
  const std::string create_path = each::object_path("/containers", args.container) + "/exec";
  const auto created = co_await post_json<api::ExecCreateResponse>(host, create_path, &body);
  if (created.id.empty()) throw Error("the daemon did not return an exec instance ID");
  const api::ExecStartBody start;
  const std::string start_path = exec_path(created.id) + "/start";
  UpgradedStream connection = co_await hijack(host, start_path, start);

  std::exception_ptr failure;
  {
    // Without -i nothing is ever written to the connection.
    std::unique_ptr<InputForwarder> input;
    if (args.interactive) input = forward_stdin(connection);
    try {
      co_await pump(connection, streams);
    } catch (...) {
      failure = std::current_exception();
    }
    // The command has ended: input it never read is dropped.
    if (input) input->stop();
  }
  if (failure) std::rethrow_exception(failure);
  const std::int64_t code = co_await exit_code(host, created.id, clock);
  co_return cli::exit_code(code);
}

}  // namespace vorn::cli::cmd::exec
