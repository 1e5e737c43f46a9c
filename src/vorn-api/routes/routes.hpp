// The engine API's route table: every method and path bound to its handler, the shared request
// readers the handlers use (query values, flags, the registry credentials header, JSON lines),
// the prune filter readers and the exec stream pump. `router` wraps the table in the layers of
// middleware.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/backend.hpp"
#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/exchange.hpp"
#include "vorn-base/codec/json_record.hpp"

namespace vorn::api::routes {

inline constexpr std::string_view kTarget = "vorn_api::routes";

using Query = std::map<std::string, std::string>;

// One method route of the table: the method ("*" for every method), the path pattern and the
// handler's name.
struct RouteEntry {
  std::string_view method;
  std::string_view path;
  std::string_view handler;
};

// The 62 method routes in table order.
std::span<const RouteEntry> route_table();

// The full engine API: the route table behind trace_http, server_header and version_prefix.
HttpService router(ApiState state);

// The value of `key`, trimmed; absent when missing or blank.
std::optional<std::string> param(const Query& query, std::string_view key);
// The value of `key` as a switch: absent, blank, "0", "no", "none" and "false" (any letter
// case) are false, every other value true.
bool flag(const Query& query, std::string_view key);
// The credentials of the first X-Registry-Auth header; absent without one or when it is blank.
// Throws BackendError (400) for a value outside tab and visible ASCII or one that does not
// decode.
std::optional<RegistryAuth> registry_auth(const HeaderList& headers);

// The fallback: 404 {"message":"page not found"}.
Answer not_found();

// The line that stands in for a record that could not be written; logs ERROR with `error`.
std::string unwritable_line(std::string_view error);

// One record of a JSON-lines stream: its compact JSON and `line_end`.
template <class T>
std::string json_line(const T& record, std::string_view line_end) {
  std::string out;
  out.reserve(128);
  try {
    json::JsonWriter writer(out);
    json::write(writer, record);
  } catch (const std::exception& e) {
    out = unwritable_line(e.what());
  }
  out.append(line_end);
  return out;
}

namespace prune {

// The values of the accepted filters of the `filters` query value; a filter name outside
// `accepted` is refused (400), naming it and the accepted names.
std::vector<std::string> reject_filters(const Query& query,
                                        std::span<const std::string_view> accepted);
// Whether the image prune removes dangling images only (the `dangling` filter, default true).
bool dangling_only(const Query& query);

}  // namespace prune

namespace exec {

// Whether the request asks for a connection upgrade: the first Connection header names
// "upgrade" and an Upgrade header is there.
bool wants_upgrade(const HeaderList& headers);

// Forwards the exec output to the upgraded connection in frames, then waits for the exit code
// and ends the connection's sending side. The client's input is read and dropped meanwhile.
boost::asio::awaitable<void> pump(std::shared_ptr<RawConnection> connection, ExecStream stream);

// Forwards a container's output to the upgraded connection in frames until it ends, then ends
// the connection's sending side. The client's input is read and dropped meanwhile.
boost::asio::awaitable<void> pump_output(std::shared_ptr<RawConnection> connection,
                                         AsyncStream<LogFrame> output);

}  // namespace exec

}  // namespace vorn::api::routes
