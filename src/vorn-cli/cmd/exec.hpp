// `vorn exec`: run a command in a running container over an upgraded connection, copy its output
// (and with -i this program's standard input), and end with the command's exit code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/container.hpp"
#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::exec {

// How often, and how far apart, the exit code is asked for once the output has ended.
inline constexpr int kExitPolls = 40;
inline constexpr Clock::duration kExitPollPause = std::chrono::milliseconds(50);
// The size of each read of the daemon's stream and of standard input.
inline constexpr std::size_t kBufferSize = 8192;

// The exec-create body; an invalid environment entry is thrown.
api::ExecCreateBody create_body(const ExecArgs& args, const EnvLookup& lookup);

// The variable's value in this program's environment; nothing when unset or not valid UTF-8.
std::optional<std::string> lookup_env(std::string_view name);

// Copies an input descriptor into a connected socket on its own thread, with blocking reads of
// 8,192 bytes (the input may be a regular file, which readiness interfaces refuse). At the end of
// the input every byte has been written and the socket's write direction is shut down, so the
// command reading it sees its end; the reading direction is left alone. A failed write ends the
// copy silently. stop() ends it early (unsent input is dropped) and joins the thread.
class InputForwarder {
 public:
  InputForwarder(int input_fd, int socket_fd);
  InputForwarder(const InputForwarder&) = delete;
  InputForwarder& operator=(const InputForwarder&) = delete;
  ~InputForwarder();

  void stop();

 private:
  enum class Ready { Yes, Stopped };
  Ready wait_for(int fd, short events);
  bool send_all(const char* data, std::size_t size);
  void copy();

  int input_;
  int socket_;
  UniqueFd wake_read_;  // the wake pipe, written by stop()
  UniqueFd wake_write_;
  std::thread thread_;
};

// Starts copying this program's standard input into the connection's write direction.
std::unique_ptr<InputForwarder> forward_stdin(UpgradedStream& connection);

// Asks GET /exec/{id}/json up to 40 times, 50 ms apart, until the command has stopped with an
// exit code.
boost::asio::awaitable<std::int64_t> exit_code(const Host& host, const std::string& id,
                                               Clock& clock);

// The whole verb: the command's exit status (clamped to 0..255), or the error thrown.
boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const ExecArgs& args, Clock& clock);

}  // namespace vorn::cli::cmd::exec
