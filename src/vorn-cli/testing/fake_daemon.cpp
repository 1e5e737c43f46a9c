/*
 * Plays a daemon on a Unix socket from a script, and runs the real program against it. The
 * acceptor thread takes one scripted exchange for each connection and gives it to a thread of its
 * own, which reads the request, records it and carries out the steps. The script, the records, the
 * gates and the stop flag are shared under mutex_, and changed_ wakes whoever waits for them. The
 * program is started with its output on pipes or in a file, then both streams are drained before
 * its exit status is collected.
 */
#include "vorn-cli/testing/fake_daemon.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace vorn::cli::testing {
namespace {

// The reason phrase of `status`; "Whatever" for a status Beast does not know.
std::string_view phrase(unsigned status) {
  const auto known = boost::beast::http::int_to_status(status);
  if (known == boost::beast::http::status::unknown) return "Whatever";
  const auto text = boost::beast::http::obsolete_reason(known);
  return {text.data(), text.size()};
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return; SIGPIPE would end the
    // whole test program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one request: its head, then as many body bytes as its content-length says.
std::string read_request(int fd) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      // The search covers all data so far, since the blank line may be split between two reads.
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head_end += 4;
        // The lowered copy serves the header search alone; the request is returned with its case
        // as sent.
        const std::string head = lower(data.substr(0, head_end));
        const auto at = head.find("\r\ncontent-length:");
        // 17 is the length of the searched text, its leading line break included; strtoul skips
        // the space after it and stops at the next line break.
        if (at != std::string::npos) need = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + need) return data;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A client that hangs up early leaves a partial request, which is returned as it is.
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_to_end(int fd) {
  std::string data;
  char buf[4096];
  // The limit is for the whole read, not for each piece, so a client that trickles bytes cannot
  // extend it. When it passes, kNoEndOfInput is appended to mark that the end never came.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return data + std::string(kNoEndOfInput);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return data + std::string(kNoEndOfInput);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string head(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, phrase(status));
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  return out + "\r\n";
}

Exchange reply(unsigned status, std::string body) {
  Exchange e;
  e.steps.push_back({Step::Kind::Write,
                     head(status, {{"content-type", "application/json"},
                                   {"content-length", std::to_string(body.size())}}) +
                         body,
                     0});
  return e;
}

Exchange chunked(unsigned status, const std::vector<std::string>& chunks,
                 const std::vector<std::pair<std::string, std::string>>& trailers) {
  Exchange e;
  std::vector<std::pair<std::string, std::string>> headers = {{"transfer-encoding", "chunked"}};
  // Only the first trailer is announced in the header, though all of them are sent after the last
  // chunk.
  if (!trailers.empty()) headers.emplace_back("trailer", trailers.front().first);
  e.steps.push_back({Step::Kind::Write, head(status, headers), 0});
  // Each chunk is its own step, so it goes out in a separate send. Sizes are hexadecimal: 26 bytes
  // give "1a". An empty chunk would be written as size 0, which ends the body.
  for (const auto& chunk : chunks)
    e.steps.push_back({Step::Kind::Write, fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk), 0});
  std::string last = "0\r\n";
  for (const auto& [name, value] : trailers) last += fmt::format("{}: {}\r\n", name, value);
  e.steps.push_back({Step::Kind::Write, last + "\r\n", 0});
  return e;
}

std::string frame(unsigned char stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  const auto n = payload.size();
  // Fills bytes 4 to 7 with the length, highest byte first; bytes 1 to 3 stay zero. A payload of
  // 258 bytes gives 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) f[7 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return f + std::string(payload);
}

// The exact text a request without a body is expected to have, for comparison with requests().
std::string request(std::string_view method, std::string_view path) {
  return fmt::format("{} {} HTTP/1.1\r\nhost: localhost\r\n\r\n", method, path);
}

std::string request(std::string_view method, std::string_view path, std::string_view json_body) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
      "content-length: {}\r\n\r\n{}",
      method, path, json_body.size(), json_body);
}

FakeDaemon::FakeDaemon() : path_((dir_ / "daemon.sock").string()) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never copied over, so the path stays
  // terminated; a longer one is cut.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake daemon cannot listen");
  // Started last: the socket already listens, so a client may connect as soon as the constructor
  // returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDaemon::~FakeDaemon() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that a thread about to wait at a gate cannot miss the change.
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor goes first, because it alone adds to connections_; after this the vector is
  // stable and can be walked without the lock.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

void FakeDaemon::push(Exchange exchange) {
  std::lock_guard lock(mutex_);
  // Push before the client connects: a connection that finds the script empty is closed without an
  // answer.
  script_.push_back(std::move(exchange));
}

void FakeDaemon::release(int gate) {
  {
    std::lock_guard lock(mutex_);
    // A released gate stays open, so releasing it before the exchange gets there works too.
    released_[gate] = true;
  }
  changed_.notify_all();
}

std::vector<std::string> FakeDaemon::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeDaemon::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

bool FakeDaemon::wait_served(std::size_t n) const {
  std::unique_lock lock(mutex_);
  // Counts finished connections, including those closed without an answer. False means that 10
  // seconds passed first.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return served_ >= n; });
}

bool FakeDaemon::wait_requests(std::size_t n) const {
  std::unique_lock lock(mutex_);
  // A request is recorded before its steps run, so a test can wait here for an exchange that is
  // still held at a gate.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

void FakeDaemon::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout is what lets the loop see stopping_, since a notification does not wake
    // poll.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::optional<Exchange> exchange;
    {
      std::lock_guard lock(mutex_);
      if (!script_.empty()) {
        exchange = std::move(script_.front());
        script_.pop_front();
      }
      connections_.emplace_back(
          [this, fd, exchange = std::move(exchange)]() mutable { serve(fd, std::move(exchange)); });
    }
  }
}

void FakeDaemon::wait_gate(int gate) {
  std::unique_lock lock(mutex_);
  // stopping_ opens every gate, otherwise the destructor would wait forever for a held connection.
  changed_.wait(lock, [&] { return stopping_ || released_[gate]; });
}

void FakeDaemon::serve(int fd, std::optional<Exchange> exchange) {
  // Without an exchange, or with close_at_once, the socket is closed unread and no request is
  // recorded.
  if (exchange && !exchange->close_at_once) {
    std::string request = read_request(fd);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();
    for (const auto& step : exchange->steps) {
      switch (step.kind) {
        case Step::Kind::Write:
          for (std::size_t i = 0; i < step.repeat; ++i) write_all(fd, step.bytes);
          break;
        case Step::Kind::Hold:
          wait_gate(step.gate);
          break;
        case Step::Kind::ShutdownWrite:
          ::shutdown(fd, SHUT_WR);
          break;
        case Step::Kind::ReadToEnd: {
          // Read before taking the lock, as this may last 10 seconds and would block the other
          // threads.
          std::string input = read_to_end(fd);
          std::lock_guard lock(mutex_);
          inputs_.push_back(std::move(input));
          break;
        }
      }
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mutex_);
    // Counted after the close, so wait_served returns once the connection is really over.
    ++served_;
  }
  changed_.notify_all();
}

RunningProgram start_vorn(const std::vector<std::string>& args,
                          std::optional<std::string> docker_host, StdoutTo stdout_to,
                          const std::string& stdout_file, const std::string& stdin_file) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited DOCKER_HOST is left out, so the tester's own setting cannot reach the program.
    if (std::strncmp(*e, "DOCKER_HOST=", 12) != 0) env.emplace_back(*e);
  }
  if (docker_host) env.push_back("DOCKER_HOST=" + *docker_host);
  std::vector<char*> envp;
  // Pointers are taken once env is complete, because a growing vector moves its strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {VORN_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1};
  int err[2];
  // Close-on-exec keeps the original ends out of the program; the copies that dup2 makes as 1 and
  // 2 do not carry the flag.
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int file_fd = -1;
  if (stdout_to == StdoutTo::File) {
    file_fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_adddup2(&actions, file_fd, 1);
  } else {
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (stdout_to == StdoutTo::ClosedPipe) {
      // Nobody will ever read: every write of the program fails with EPIPE.
      ::close(out[0]);
      out[0] = -1;
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!stdin_file.empty())
    posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or finish_vorn would never see the end of the streams.
  if (out[1] >= 0) ::close(out[1]);
  ::close(err[1]);
  if (file_fd >= 0) ::close(file_fd);
  if (spawned != 0) throw std::runtime_error("cannot start vorn");
  // out_fd is -1 when output goes to a file or a closed pipe, and finish_vorn then reads standard
  // error alone.
  return RunningProgram{pid, out[0], err[0]};
}

ProgramResult finish_vorn(RunningProgram program) {
  ProgramResult result;
  std::vector<pollfd> fds;
  if (program.out_fd >= 0) fds.push_back({program.out_fd, POLLIN, 0});
  fds.push_back({program.err_fd, POLLIN, 0});
  // Both pipes are read as data comes; draining one first could leave the program stuck on the
  // other once that is full.
  while (!fds.empty()) {
    ::poll(fds.data(), fds.size(), -1);
    for (auto it = fds.begin(); it != fds.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(it->fd, buf, sizeof buf);
      if (n > 0) {
        (it->fd == program.err_fd ? result.err : result.out)
            .append(buf, static_cast<std::size_t>(n));
        ++it;
      } else {
        ::close(it->fd);
        it = fds.erase(it);
      }
    }
  }
  int wstatus = 0;
  ::waitpid(program.pid, &wstatus, 0);
  // Death by a signal is reported the shell's way: signal 9 gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

ProgramResult run_vorn(const std::vector<std::string>& args, std::optional<std::string> docker_host,
                       StdoutTo stdout_to, const std::string& stdout_file,
                       const std::string& stdin_file) {
  return finish_vorn(start_vorn(args, std::move(docker_host), stdout_to, stdout_file, stdin_file));
}

}  // namespace vorn::cli::testing
