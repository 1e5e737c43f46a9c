// Test support: a plain blocking client for the engine API's Unix socket, to send exact bytes and
// read the raw answer (head and body as they travelled); and what the socket tests share around
// it: the wait for a server's state and the run of an outside client (curl, a Python script).
#pragma once

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "vorn-base/testing/eventually.hpp"
#include "vorn-base/testing/shell.hpp"

namespace vorn::api::testing {

// A connected socket, or -1.
inline int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends everything, or stops quietly where the peer went away.
inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string read_to_end(int fd) {
  std::string raw;
  char buffer[65536];
  for (ssize_t r; (r = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, r);
  return raw;
}

// Reads until `marker` has arrived; what came with it is returned too.
inline std::string read_until(int fd, std::string_view marker) {
  std::string raw;
  char c;
  while (raw.find(marker) == std::string::npos && ::read(fd, &c, 1) == 1) raw.push_back(c);
  return raw;
}

// The body of a chunked message (everything after the head), decoded.
inline std::string unchunk(std::string_view body) {
  std::string out;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return out + "<truncated>";
    const auto size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) return out;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
}

// The head of a raw answer, through its blank line; all of it when it has no blank line.
inline std::string head_of(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? raw : raw.substr(0, end + 4);
}
// Everything after the head; nothing when the answer has no blank line.
inline std::string body_of(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

// How many times `needle` occurs in `text` (overlaps counted).
inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether `done` holds within `limit`, asked every 5 ms: for a state a server on the socket
// reaches on its own threads.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return vorn::testing::eventually(done, limit, std::chrono::milliseconds(5));
}

// Runs `command` with the shell and answers its standard output; the exit status goes to `status`.
inline std::string run(const std::string& command, int& status) {
  vorn::testing::ShellRun ran = vorn::testing::run_shell(command);
  status = ran.status;
  return std::move(ran.out);
}

}  // namespace vorn::api::testing
