// Test helper: a scripted HTTP server on 127.0.0.1 (Beast, on its own thread) that stands in for a
// registry. Each request is recorded and answered by the next scripted reply, or by the handler
// once the script is used up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::image::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of `name` (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Mode {
    Normal,
    Stall,     // the head goes out, the body never does (until the server stops)
    Cut,       // the head announces the whole body, half of it goes out, then the connection closes
    Close,     // the connection closes without an answer
    Trickle,   // the head goes out, then the body one byte every 10 ms
    Unframed,  // no Content-Length: the body goes out, then the connection closes
  };
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::Normal;
};

inline Reply make_reply(unsigned status, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        Reply::Mode mode = Reply::Mode::Normal) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  reply.mode = mode;
  return reply;
}

class FakeRegistry {
 public:
  // Listens on 127.0.0.1:`port` (a port reserved by the caller), or on a reserved port.
  explicit FakeRegistry(std::uint16_t port = 0);
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;
  ~FakeRegistry();

  std::uint16_t port() const noexcept { return port_; }
  // "127.0.0.1:<port>", the registry name of a reference to this server.
  std::string host() const;
  std::string url(std::string_view path) const;

  void script(std::vector<Reply> replies);
  // Answers every request once the script is used up (the default answers 404).
  void handle(std::function<Reply(const RecordedRequest&)> handler);
  // Holds every answer until `count` requests have arrived.
  void hold_until(std::size_t count);

  std::vector<RecordedRequest> requests() const;
  // Requests whose head went out with the body withheld (Stall) or trickling (Trickle).
  std::size_t stalled() const;

 private:
  struct Impl;
  std::uint16_t port_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::image::testing
