// Test support: attaching to an exec session over the engine API's Unix socket as the stock docker
// CLI does: the start request with the connection upgrade, the head of the 101 answer, then the
// raw multiplexed stream, read after the client has half-closed its side.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "vorn-api/testing/raw_socket.hpp"

namespace vorn::api::testing {

// What an attach read: the answer's head (through its blank line), and every byte the server sent
// after it until it closed the connection.
struct Attached {
  std::string head;
  std::string stream;
};

// The start of exec `exec` with the upgrade the stock CLI asks for, `body` its JSON body.
inline std::string exec_upgrade_request(std::string_view exec, std::string_view body) {
  return fmt::format(
      "POST /v1.43/exec/{}/start HTTP/1.1\r\nHost: x\r\n"
      "Connection: keep-alive, Upgrade\r\nUpgrade: tcp\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      exec, body.size(), body);
}

// Starts exec `exec` attached over the socket at `path`: sends the upgrade request, reads the
// answer's head, half-closes the client's side (its standard input ends) and reads the stream to
// the server's end.
inline Attached attach_exec(const std::filesystem::path& path, std::string_view exec,
                            std::string_view body = R"({"Detach":false,"Tty":false})") {
  const int fd = connect_to(path);
  send_all(fd, exec_upgrade_request(exec, body));
  Attached attached;
  attached.head = read_until(fd, "\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  attached.stream = read_to_end(fd);
  ::close(fd);
  return attached;
}

}  // namespace vorn::api::testing
