// The layers every request of the full engine API passes: trace_http (the request's log line
// and metrics), server_header (the Server header on every answer) and version_prefix (the
// optional "/v1.NN" prefix of the path). The locked-mode router is served without them.
#pragma once

#include <string>
#include <string_view>

#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/exchange.hpp"

namespace vorn::api {

inline constexpr std::string_view kMiddlewareTarget = "vorn_api::middleware";
inline constexpr std::string_view kMinApiVersion = "1.24";
inline constexpr std::string_view kMaxApiVersion = "1.43";

// The outcome of inspecting a request target for a version prefix.
struct VersionPrefix {
  enum class Kind { None, Supported, TooOld, TooNew };
  Kind kind = Kind::None;
  // Supported: the target without the prefix; TooOld, TooNew: the version as written.
  std::string text;
  // Supported: the minor version asked for (1.N).
  std::uint32_t minor = 0;
  bool operator==(const VersionPrefix&) const = default;
};

// Pure: reads the prefix of `target` (path and query).
VersionPrefix inspect_version_prefix(std::string_view target);

// Strips a supported prefix (the request keeps its minor version); answers 400 for a version
// outside 1.24 to 1.43.
HttpService version_prefix(HttpService next);
// Sets the state's Server header on every answer, replacing any other value.
HttpService server_header(ApiState state, HttpService next);
// Logs DEBUG "http request" and reports the request's metrics.
HttpService trace_http(HttpService next);
// Turns a thrown BackendError or Rejection into its answer.
HttpService answer_errors(HttpService next);

// The full layering around a route table: trace_http, then server_header, then version_prefix,
// then `routes` (whose thrown errors become their answers).
HttpService with_layers(ApiState state, HttpService routes);

}  // namespace vorn::api
