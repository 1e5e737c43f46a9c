// Test support: one HTTP/1.1 request to the daemon's engine API socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace vorn::daemon::testing {

struct HttpAnswer {
  int status = 0;    // 0 when nothing came back
  std::string head;  // status line and headers
  std::string body;  // a chunked body's data only
};

// The data of a chunked body.
inline std::string dechunk(const std::string& body) {
  std::string data;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto line_end = body.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) break;
    data += body.substr(line_end + 2, size);
    pos = line_end + 2 + size + 2;
  }
  return data;
}

// One request over the Unix socket with Connection: close, read to the end.
inline HttpAnswer http(const std::filesystem::path& socket_path, const std::string& method,
                       const std::string& target, const std::string& body = "") {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  HttpAnswer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  request += "\r\n" + body;
  // A server that closes the connection first (a router handing over) must not end the test
  // with SIGPIPE.
  [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, n);
  ::close(fd);
  if (raw.rfind("HTTP/1.1 ", 0) != 0) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  const auto end = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, end);
  if (end == std::string::npos) return answer;
  answer.body = raw.substr(end + 4);
  if (answer.head.find("\r\nTransfer-Encoding: chunked") != std::string::npos) {
    answer.body = dechunk(answer.body);
  }
  return answer;
}

}  // namespace vorn::daemon::testing
