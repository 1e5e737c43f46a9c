// The engine API's Unix-socket server: binds the socket path, serves a router over HTTP/1.1
// (one coroutine per connection) until the shutdown future completes, drains the open
// connections and removes the socket file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "vorn-api/error.hpp"
#include "vorn-api/http.hpp"

namespace vorn::api {

inline constexpr std::string_view kServerTarget = "vorn_api::server";

// Removes a socket left at `path` by an earlier run. Nothing there: nothing to do. Anything that
// is not a socket (a symbolic link included) is left alone and refused. Throws ApiError.
boost::asio::awaitable<void> remove_stale_socket(std::filesystem::path path);

// Serves `router` on a Unix socket at `path` until `shutdown` completes, then stops accepting,
// lets the open requests finish and removes the socket file. The socket file is created with the
// permission bits 0660 and is never reachable by others, not even while it is being set up.
// Throws ApiError.
boost::asio::awaitable<void> serve_unix(std::filesystem::path path, Router router,
                                        boost::asio::awaitable<void> shutdown);

}  // namespace vorn::api
