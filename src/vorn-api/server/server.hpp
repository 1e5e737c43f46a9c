// The engine API's Unix-socket server: binds the socket path, serves an HTTP service over
// HTTP/1.1 (one coroutine per connection, keep-alive, chunked streams, connection upgrades)
// until the shutdown future completes, drains the open connections and removes the socket file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "vorn-api/server/error.hpp"
#include "vorn-api/server/exchange.hpp"

namespace vorn::api {

inline constexpr std::string_view kServerTarget = "vorn_api::server";

// The largest request head (request line and headers).
inline constexpr std::size_t kMaxRequestHead = 65536;

struct ServeOptions {
  // How long a shutdown waits for open exchanges before it closes every connection, upgraded
  // ones included.
  std::chrono::milliseconds drain_limit{10'000};
  // Connections open at once. Unset: `default_connection_limit` of the descriptor limit in force
  // when serving starts.
  std::optional<std::size_t> max_connections{};
  // How long a connection may send nothing while a request head (or the wait for one) or a
  // request body is read. Streams and upgraded connections have no such limit.
  std::chrono::milliseconds read_silence_limit{std::chrono::minutes(5)};
};

// A quarter of the open-descriptor limit, between 16 and 4,096: the rest stays for the cluster
// port, the stores and what requests open.
std::size_t default_connection_limit(std::uint64_t open_file_limit);

// Removes a socket left at `path` by an earlier run. Nothing there: nothing to do. Anything that
// is not a socket (a symbolic link included) is left alone and refused. Throws ApiError.
boost::asio::awaitable<void> remove_stale_socket(std::filesystem::path path);

// Serves `service` on a Unix socket at `path` until `shutdown` completes. The socket file is
// created with the permission bits 0660 and is never reachable by others, not even while it is
// being set up.
//
// While a handler runs or a stream is sent, the connection keeps reading: when the client goes
// away the handler is cancelled or the stream dropped (bytes that arrive are kept for the next
// request).
//
// At `max_connections` open connections, a new one is served by closing the oldest connection
// that waits for a request; when every one is busy, the new one is closed at once. Either is
// counted in a WARN at most once a minute. A connection silent for `read_silence_limit` in the
// middle of a request head or body is closed.
//
// On shutdown: no connection is accepted any more, idle connections are closed, requests in
// flight are answered (their Request::stopping token is cancelled, so that waits end), streams
// end with their last chunk; whatever is still open after `options.drain_limit` is closed. Then
// the socket file is removed. Throws ApiError.
boost::asio::awaitable<void> serve_unix(std::filesystem::path path, HttpService service,
                                        boost::asio::awaitable<void> shutdown,
                                        ServeOptions options = {});

}  // namespace vorn::api
