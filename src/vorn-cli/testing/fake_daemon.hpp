// Test doubles for the daemon and the program: a scripted daemon on a Unix socket that records
// every request's raw bytes and answers each connection from a script, and a runner of the real
// `vorn` binary that captures its output and exit status.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::cli::testing {

// Appended to a ReadToEnd input whose end never came: a client that does not half-close fails
// its test instead of hanging it.
inline constexpr std::string_view kNoEndOfInput = "<no end of input within 10 s>";

// One thing the daemon does on a connection after it has read the request.
struct Step {
  enum class Kind {
    Write,          // send `bytes` as they are
    Hold,           // wait until the test calls release(gate)
    ReadToEnd,      // read what the client sends until it half-closes; kept as its input (with
                    // kNoEndOfInput appended when no end came within 10 s)
    ShutdownWrite,  // half-close: the client reads the end of the stream
  };
  Kind kind = Kind::Write;
  std::string bytes;
  int gate = 0;
  // Write: how many times `bytes` is sent, one after another.
  std::size_t repeat = 1;
};

// What the daemon does on one connection. With `close_at_once` it closes the connection as soon
// as it is accepted, without reading the request.
struct Exchange {
  std::vector<Step> steps;
  bool close_at_once = false;
};

// A reply with a fixed body: status line (with the standard phrase, or "Whatever" for codes
// without one), content-type and content-length, body.
Exchange reply(unsigned status, std::string body);
// A chunked reply: each chunk as its own write, then the last chunk with the given trailers.
Exchange chunked(unsigned status, const std::vector<std::string>& chunks,
                 const std::vector<std::pair<std::string, std::string>>& trailers = {});
// The raw text of a status line and headers ending with the blank line.
std::string head(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers);
// One frame of the multiplexed stdio framing.
std::string frame(unsigned char stream, std::string_view payload);
// The text of a request without a body as the client sends it.
std::string request(std::string_view method, std::string_view path);
// The text of a request with a JSON body as the client sends it.
std::string request(std::string_view method, std::string_view path, std::string_view json_body);

class FakeDaemon {
 public:
  // Listens on "daemon.sock" in a fresh temporary directory.
  FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  ~FakeDaemon();

  const std::string& path() const { return path_; }
  std::string url() const { return "unix://" + path_; }

  // The script of the next connection not yet scripted. A connection without a script is closed.
  void push(Exchange exchange);
  void release(int gate);

  // The raw bytes of every request read so far (head and body), in arrival order.
  std::vector<std::string> requests() const;
  // What clients sent after their requests, by ReadToEnd steps, in order.
  std::vector<std::string> inputs() const;
  // Waits until `n` connections have been fully served (at most 10 s); false on time-out.
  bool wait_served(std::size_t n) const;
  // Waits until `n` requests have been read (at most 10 s); false on time-out.
  bool wait_requests(std::size_t n) const;

 private:
  void accept_loop();
  void serve(int fd, std::optional<Exchange> exchange);
  void wait_gate(int gate);

  // Below /tmp: the socket's path must fit its 108 bytes.
  vorn::testing::TempDir dir_{"vorn-fake-daemon", "/tmp"};
  std::string path_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Exchange> script_;
  std::vector<std::string> requests_;
  std::vector<std::string> inputs_;
  std::map<int, bool> released_;
  std::size_t served_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
};

struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1;
};

// How the program's standard output is connected.
enum class StdoutTo { Pipe, ClosedPipe, File };

// Runs the real `vorn` binary with `args`; DOCKER_HOST is removed from its environment unless
// `docker_host` is given. With StdoutTo::File the output goes to `stdout_file` and `out` stays
// empty. With `stdin_file` the program's standard input is that file, else the test's own.
// A `vorn` process still running: the test can signal it, then collect what it wrote.
struct RunningProgram {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts the real `vorn` binary as run_vorn does, without waiting for it.
RunningProgram start_vorn(const std::vector<std::string>& args,
                          std::optional<std::string> docker_host = std::nullopt,
                          StdoutTo stdout_to = StdoutTo::Pipe, const std::string& stdout_file = {},
                          const std::string& stdin_file = {});
// Reads the program's output to its end and waits for it to exit.
ProgramResult finish_vorn(RunningProgram program);

ProgramResult run_vorn(const std::vector<std::string>& args,
                       std::optional<std::string> docker_host = std::nullopt,
                       StdoutTo stdout_to = StdoutTo::Pipe, const std::string& stdout_file = {},
                       const std::string& stdin_file = {});

}  // namespace vorn::cli::testing
