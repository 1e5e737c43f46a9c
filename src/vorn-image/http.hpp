// The registry client's HTTP engine: libcurl transfers driven through its multi-socket interface
// on the Asio run time, so a slow registry holds a socket wait and a timer, never a thread.
//
// One HttpClient is one connection pool (one CURLM). Header values are checked here before
// anything is sent; a transfer that receives nothing for the read limit while someone waits for
// it ends as a time-out, and so does one slower than the low-speed floor. Bodies are handed out
// chunk by chunk, and the transfer is paused while the caller holds a chunk, so memory stays
// bounded by one chunk.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/unique_fd.hpp"

namespace vorn::image::http {

// Why a transfer failed, as the registry client needs to tell it apart.
enum class FailureKind : std::uint8_t {
  Connect,     // resolving, connecting, the TLS handshake, the peer's certificate
  Timeout,     // a time limit: connecting, or no data for the read limit
  Send,        // while the request was being sent
  Receive,     // while the answer was being read (a cut body included)
  BadRequest,  // the request could not be built: a malformed URL, a refused header value
  Redirect,    // too many redirects, or a redirect to a refused scheme
  Decode,      // the answer could not be decoded
  Other,
};

// A transport failure of the HTTP client; its text is libcurl's description (or ours for the
// failures found before sending) and never holds a header value.
class TransportError : public Error {
 public:
  TransportError(FailureKind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  FailureKind kind() const noexcept { return kind_; }
  // Failures worth another attempt: connecting, time-outs, sending and receiving.
  bool transient() const noexcept;

 private:
  FailureKind kind_;
};

struct Header {
  std::string name;
  std::string value;
};

// A request body read from an open file, a chunk at a time on the blocking pool; every transfer
// that sends it reads it again from its start, so a repeated request sends it whole.
class BodyFile {
 public:
  // Opens `path` for reading and takes its size; the system's error when it cannot.
  static std::shared_ptr<const BodyFile> open(const std::filesystem::path& path,
                                              std::error_code& error);
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int descriptor() const noexcept { return fd_.get(); }
  std::uint64_t size() const noexcept { return size_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  BodyFile(UniqueFd fd, std::uint64_t size, std::filesystem::path path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  UniqueFd fd_;
  std::uint64_t size_;
  std::filesystem::path path_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Sent as the body instead of `body` when set.
  std::shared_ptr<const BodyFile> body_file;
};

struct Settings {
  std::string user_agent = "vorn/0.1.0";
  std::chrono::milliseconds connect_limit{10'000};
  // The longest wait for any byte of an answer, head or body.
  Clock::duration read_limit = std::chrono::seconds(60);
  // A transfer that moves fewer than `low_speed_limit` bytes per second (sent and received)
  // averaged over `low_speed_window` has stalled as well: a trickle is ended like silence. Time
  // the transfer is paused for its reader does not count. 0 switches the floor off.
  std::uint64_t low_speed_limit = 1024;
  Clock::duration low_speed_window = std::chrono::seconds(60);
  long max_redirects = 10;
  // Largest chunk handed out by next_chunk().
  std::size_t chunk_size = 1024 * 1024;
};

namespace detail {
struct Transfer;
struct Engine;
}  // namespace detail

// The answer of a transfer whose head has arrived; its body is read with next_chunk(). Dropping
// it ends the transfer.
class Response {
 public:
  explicit Response(std::shared_ptr<detail::Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const;
  // Header fields of the final answer, in order, names as received.
  const std::vector<Header>& headers() const;
  // The first value of the header `name` (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body, or none at its end; throws TransportError.
  boost::asio::awaitable<std::optional<std::string>> next_chunk();
  // The whole body, at most `limit` bytes; more than that throws TransportError (Receive)
  // unless `truncate` is set, which keeps the first `limit` bytes and ends the transfer.
  boost::asio::awaitable<std::string> read_all(std::size_t limit, bool truncate = false);

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

class HttpClient {
 public:
  // Throws TransportError (Other) when libcurl cannot make its handles.
  HttpClient(boost::asio::any_io_executor executor, std::shared_ptr<Clock> clock,
             Settings settings = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and waits for the head of the final answer (redirects followed). Throws
  // TransportError.
  boost::asio::awaitable<Response> send(Request request);

  const Settings& settings() const noexcept;

 private:
  std::shared_ptr<detail::Engine> engine_;
};

// Equal under ASCII case folding (header names, scheme words).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Why a header value may not be sent (a control character), or none when it may.
std::optional<std::string> header_value_refusal(std::string_view value);

}  // namespace vorn::image::http
