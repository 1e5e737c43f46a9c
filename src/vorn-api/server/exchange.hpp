// One HTTP exchange as the engine API's services see it: a whole request in, one answer out
// (a buffered body, a chunked stream, or an upgrade to a raw connection). The server
// (server.hpp) speaks the wire protocol; services stay free of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/async/async_stream.hpp"
#include "vorn-base/async/cancel.hpp"

namespace vorn::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The newest engine API version this server speaks is 1.kNewestApiMinor.
inline constexpr std::uint32_t kNewestApiMinor = 43;

// Request bodies are buffered up to this size; a longer one is not read (see body_over_limit).
inline constexpr std::size_t kMaxBufferedBody = 2097152;

struct Request {
  std::string method;  // "GET", "POST", ... or an extension method as sent
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  // The body was longer than kMaxBufferedBody and was not read; `body` is empty then.
  bool body_over_limit = false;
  // Cancelled when the server shuts down: a handler that waits for an outside event (a container
  // to exit, the next event) stops waiting and answers.
  CancellationToken stopping;
  // The minor version of the engine API (1.N) the request asks for by its path prefix; a request
  // without a prefix asks for the newest this server speaks.
  std::uint32_t api_minor = kNewestApiMinor;

  // The path (before any '?'); "/" when empty.
  std::string_view path() const;
  // The query (after the first '?'); nullopt when the target has no '?'.
  std::optional<std::string_view> query() const;
  // The first value of a header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The query as a form: '+' is a blank, percent escapes are decoded, a key given twice keeps
  // its last value; no query gives an empty map. Nullopt when the query is malformed (a bad
  // percent escape, a character a query may not hold).
  std::optional<std::map<std::string, std::string>> query_map() const;
};

// The raw connection an upgraded exchange runs on. Reading and writing may run at the same time.
class RawConnection {
 public:
  virtual ~RawConnection() = default;
  // Reads what has arrived into `into`; 0 at the end of the client's input (it half-closed its
  // side or went away).
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> into) = 0;
  // Writes all of `bytes`; throws boost::system::system_error when the client is gone.
  virtual boost::asio::awaitable<void> write(std::string_view bytes) = 0;
  // Ends this side's output: the client reads the end of the stream.
  virtual void shutdown_send() = 0;
};

// A body sent in chunks as the stream yields them; the last chunk follows its end.
struct StreamAnswer {
  std::string content_type;
  AsyncStream<std::string> body;
};

// A 101 answer; once it is written, `task` owns the connection. `buffered` holds what the client
// sent after the request and the server had already read.
struct UpgradeAnswer {
  using Task =
      std::function<boost::asio::awaitable<void>(std::shared_ptr<RawConnection>, std::string)>;
  Task task;
};

struct Answer {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::optional<StreamAnswer> stream;    // set: `body` is ignored, the stream is sent chunked
  std::optional<UpgradeAnswer> upgrade;  // set: status 101, then the task runs

  // Sets `name` to `value`, replacing every earlier value of that header.
  void set_header(std::string_view name, std::string value);
  // The first value of a header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;

  // A JSON document (already written) with its status.
  static Answer json(unsigned status, std::string document);
  // No body.
  static Answer empty(unsigned status);
  // A plain text ("text/plain; charset=utf-8").
  static Answer text(unsigned status, std::string text);
  // The engine API's error body {"message": <message>}.
  static Answer json_error(unsigned status, std::string_view message);
  // A chunked stream of the given content type, status 200.
  static Answer streamed(std::string content_type, AsyncStream<std::string> body);
  // A 101 switching to `protocol` (the value of the Upgrade header).
  static Answer upgraded(std::string protocol, UpgradeAnswer::Task task);
};

// A service answers every request; many may run at once.
using HttpService = std::function<boost::asio::awaitable<Answer>(Request)>;

// Decodes percent escapes of a path segment ("%2F" is '/'); nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view segment);

}  // namespace vorn::api
