// The daemon client: HTTP/1.1 over the daemon's Unix socket, one new connection per exchange,
// buffered, streamed and upgraded replies, typed JSON helpers, query strings, and the error of a
// reply that reports a failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/error.hpp"
#include "vorn-cli/api/json_stream.hpp"

namespace vorn::cli {

// The daemon address: the Unix socket path after "unix://".
struct Host {
  std::string path;

  // Refuses anything but "unix://" followed by a path.
  static Host parse(std::string_view text);
  // "unix://{path}", as messages show the address.
  std::string url() const;
};

// A daemon reply whose status is not a success. Shown as "Error response from daemon: {}".
class DaemonError : public Error {
 public:
  DaemonError(std::uint16_t status, std::string message);

  std::uint16_t status() const noexcept { return status_; }
  const std::string& daemon_message() const noexcept { return message_; }

 private:
  std::uint16_t status_;
  std::string message_;
};

// The DaemonError in an error or its chain of causes, if any.
const DaemonError* find_daemon_error(const std::exception_ptr& error);

// The error of a failed reply: the body's JSON "message", else its trimmed text, else
// "unexpected status {code} {reason}".
DaemonError daemon_error(std::uint16_t status, std::string_view body);

enum class Method { Get, Post, Delete };

std::string_view method_name(Method method);

// A buffered reply: whatever status the daemon gave and the whole body.
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;

  // The response itself for a 2xx status; throws daemon_error otherwise.
  HttpResponse ensure_success() &&;
};

// A reply whose body is still arriving. Dropping it closes the connection.
class BodyStream {
 public:
  struct State;
  explicit BodyStream(std::unique_ptr<State> state);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  // The next bytes of the body as they arrive, or nothing at the end of the body (trailers are
  // read and dropped).
  boost::asio::awaitable<std::optional<std::string>> next_chunk();

 private:
  std::unique_ptr<State> state_;
};

// A connection after a 101 answer: a raw byte stream in both directions, starting with any bytes
// the daemon sent after the switch that were already read. Dropping it closes the connection.
class UpgradedStream {
 public:
  struct State;
  explicit UpgradedStream(std::unique_ptr<State> state);
  UpgradedStream(UpgradedStream&&) noexcept;
  UpgradedStream& operator=(UpgradedStream&&) noexcept;
  ~UpgradedStream();

  // Some bytes (at most `max`), or the empty text at the end of the stream. Throws on a read
  // error.
  boost::asio::awaitable<std::string> read_some(std::size_t max = 65536);
  boost::asio::awaitable<void> write_all(std::string_view bytes);
  // Half-closes the connection: the daemon reads the end of input, the reading side stays open.
  void shutdown_write();
  // The socket's descriptor, for a writer that works outside the run time (it stays owned here).
  int native_handle();

 private:
  std::unique_ptr<State> state_;
};

// One exchange with whatever status the daemon gives.
boost::asio::awaitable<HttpResponse> request(const Host& host, Method method, std::string path,
                                             std::optional<std::string> body);

// A 2xx reply as a stream; any other status is read whole and thrown as daemon_error.
boost::asio::awaitable<BodyStream> stream(const Host& host, Method method, std::string path,
                                          std::optional<std::string> body);

// POST with the JSON body and the upgrade headers; a 101 answer gives the raw connection, any
// other status is thrown as daemon_error.
boost::asio::awaitable<UpgradedStream> hijack_bytes(const Host& host, std::string path,
                                                    std::string json_body);

// "?key=value&..." with the values percent-encoded (all but A-Z a-z 0-9 - . _ ~), or the empty
// text for no pairs.
std::string query(std::span<const std::pair<std::string, std::string>> pairs);

// A name to put into a request path as one segment: every byte but A-Z a-z 0-9 - . _ ~ is
// percent-encoded, so no name can reach into the query or another path. The daemon decodes path
// values, so plain names go out unchanged.
std::string path_segment(std::string_view name);

// An image reference in a request path: encoded like a name, except that "/", ":" and "@" stay
// as they are (a reference's own separators, which the daemon's image routes expect).
std::string image_path(std::string_view reference);

// The compact JSON text of a request record.
template <class T>
std::string encode_json(const T& record) {
  try {
    return json::to_json(record);
  } catch (...) {
    throw Error("failed to encode request body as JSON", std::current_exception());
  }
}

// A reply body read as one JSON value of type T.
template <class T>
T decode_json(std::string_view body, std::string_view path) {
  try {
    return json::from_json<T, json::Cli>(body);
  } catch (...) {
    throw Error(fmt::format("failed to decode the daemon's response to {}", path),
                std::current_exception());
  }
}

// Reads a JSON array of `T` one element at a time, handing each to `each` before the next is
// read, so that a long answer is never held as a list of records. The same reading, and the
// same failure, as decode_json of std::vector<T>; the elements handed over before a failure
// stay handed over.
template <class T, class Each>
void decode_json_each(std::string_view body, std::string_view path, Each&& each) {
  try {
    json::JsonReader r(body);
    if (r.peek_value() != '[') r.fail_invalid_type("a sequence");
    r.begin_array();
    bool first = true;
    while (r.next_element(first)) each(json::read<T, json::Cli>(r));
    r.end_array();
    r.finish();
  } catch (...) {
    throw Error(fmt::format("failed to decode the daemon's response to {}", path),
                std::current_exception());
  }
}

// GET `path`, its 2xx answer's body written into `stream` as it arrives: `arrived(false)` after
// each piece, `arrived(true)` once it is whole. `sized`, when given, is told the body's length
// before any of it. Any other status is read whole and thrown as daemon_error.
boost::asio::awaitable<void> get_streamed(const Host& host, std::string path,
                                          JsonArrayStream& stream,
                                          const std::function<void(std::size_t)>& sized,
                                          const std::function<void(bool complete)>& arrived);

// GET `path`, its JSON array answer handed to `each` an element at a time as the answer arrives
// (the reading and the failure of decode_json_each; the elements handed over before a failure
// stay handed over). `sized`, when given, is told the answer's length before the first element,
// so that a caller building a long text from the elements can make room for it once instead of
// growing it.
template <class T, class Each>
boost::asio::awaitable<void> get_json_each(const Host& host, std::string path, Each each,
                                           std::function<void(std::size_t)> sized = nullptr) {
  JsonArrayStream stream;
  const auto read = [&](bool complete) {
    try {
      stream.read<T>(each, complete);
    } catch (...) {
      throw Error(fmt::format("failed to decode the daemon's response to {}", path),
                  std::current_exception());
    }
  };
  co_await get_streamed(host, path, stream, sized, read);
}

template <class T>
boost::asio::awaitable<UpgradedStream> hijack(const Host& host, std::string path, const T& record) {
  std::string body = encode_json(record);
  co_return co_await hijack_bytes(host, std::move(path), std::move(body));
}

template <class T>
boost::asio::awaitable<T> get_json(const Host& host, std::string path) {
  HttpResponse response = co_await request(host, Method::Get, path, std::nullopt);
  response = std::move(response).ensure_success();
  co_return decode_json<T>(response.body, path);
}

template <class T, class Body>
boost::asio::awaitable<T> post_json(const Host& host, std::string path, const Body* record) {
  std::optional<std::string> body;
  if (record != nullptr) body = encode_json(*record);
  HttpResponse response = co_await request(host, Method::Post, path, std::move(body));
  response = std::move(response).ensure_success();
  co_return decode_json<T>(response.body, path);
}

template <class T>
boost::asio::awaitable<T> post_empty_json(const Host& host, std::string path) {
  HttpResponse response = co_await request(host, Method::Post, path, std::nullopt);
  response = std::move(response).ensure_success();
  co_return decode_json<T>(response.body, path);
}

template <class Body>
boost::asio::awaitable<void> post_ok(const Host& host, std::string path, const Body* record) {
  std::optional<std::string> body;
  if (record != nullptr) body = encode_json(*record);
  HttpResponse response = co_await request(host, Method::Post, std::move(path), std::move(body));
  std::move(response).ensure_success();
}

boost::asio::awaitable<void> post_empty_ok(const Host& host, std::string path);
boost::asio::awaitable<void> delete_ok(const Host& host, std::string path);

}  // namespace vorn::cli
