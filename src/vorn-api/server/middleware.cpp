/*
 * Wraps a route service in layers that each take a request and hand it on to the next. From the
 * outside in they are tracing, the Server header, the version prefix and error conversion, so an
 * answer passes them in reverse. A refused version therefore never reaches the routes, yet is
 * still logged and carries the header. Each layer is a coroutine lambda that reads its captures
 * from the closure, so the composed service must stay alive until its awaitable completes.
 */
#include "vorn-api/server/middleware.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <limits>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/routes/extract.hpp"
#include "vorn-api/server/observe.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::api {

namespace {

// A non-empty run of ASCII digits as an unsigned 64-bit number; nullopt otherwise or on
// overflow.
std::optional<std::uint64_t> parse_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: value * 10 + digit fits exactly when value is at most (max -
    // digit) / 10.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Sorts a target by its "/v<major>.<minor>" prefix. "/v1.40/containers/json?all=1" is Supported
// with the text "/containers/json?all=1" and minor 40; "/v1.23/info" is TooOld with the text
// "1.23". Anything that does not parse as two numbers is None, so the target goes on unchanged.
VersionPrefix inspect_version_prefix(std::string_view target) {
  const auto mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  if (path.empty()) path = "/";
  if (path.size() < 2 || path.substr(0, 2) != "/v") return {};
  const std::string_view after = path.substr(2);
  const auto slash = after.find('/');
  const std::string_view segment = after.substr(0, slash);
  // A bare "/v1.43" has nothing after the version and becomes "/".
  const std::string_view remainder =
      slash == std::string_view::npos ? std::string_view("/") : after.substr(slash);
  const auto dot = segment.find('.');
  // Keeps ordinary paths that begin with "/v" out: "/volumes/x" gives the segment "olumes", which
  // has no dot.
  if (dot == std::string_view::npos) return {};
  const auto major = parse_number(segment.substr(0, dot));
  // Everything after the first dot must be digits, so "1.4.1" fails here on "4.1".
  const auto minor = parse_number(segment.substr(dot + 1));
  if (!major || !minor) return {};
  if (*major == 0 || (*major == 1 && *minor < 24)) {
    return {VersionPrefix::Kind::TooOld, std::string(segment)};
  }
  if (*major == 1 && *minor <= kNewestApiMinor) {
    std::string rewritten(remainder);
    // Tests for the mark, not for a non-empty query, so a trailing '?' survives the rewrite.
    if (mark != std::string_view::npos) {
      rewritten.push_back('?');
      rewritten.append(target.substr(mark + 1));
    }
    // A rewritten target that is not a valid path and query counts as no prefix, leaving the
    // original in place.
    if (!boost::urls::parse_origin_form(rewritten)) return {};
    return {VersionPrefix::Kind::Supported, std::move(rewritten),
            static_cast<std::uint32_t>(*minor)};
  }
  // Reached by 1.44 and up and by any major from 2.
  return {VersionPrefix::Kind::TooNew, std::string(segment)};
}

HttpService version_prefix(HttpService next) {
  return [next = std::move(next)](Request request) -> boost::asio::awaitable<Answer> {
    auto prefix = inspect_version_prefix(request.target);
    switch (prefix.kind) {
      case VersionPrefix::Kind::None:
        break;
      case VersionPrefix::Kind::Supported:
        request.target = std::move(prefix.text);
        request.api_minor = prefix.minor;
        break;
      case VersionPrefix::Kind::TooOld:
        co_return Answer::json_error(
            400, fmt::format("client version {} is too old. Minimum supported API version is {}",
                             prefix.text, kMinApiVersion));
      case VersionPrefix::Kind::TooNew:
        co_return Answer::json_error(
            400, fmt::format("client version {} is too new. Maximum supported API version is {}",
                             prefix.text, kMaxApiVersion));
    }
    co_return co_await next(std::move(request));
  };
}

HttpService server_header(ApiState state, HttpService next) {
  return [state = std::move(state),
          next = std::move(next)](Request request) -> boost::asio::awaitable<Answer> {
    Answer answer = co_await next(std::move(request));
    // Set after the inner call, so it replaces a Server value that a route chose itself.
    answer.set_header("Server", state.server_header());
    co_return answer;
  };
}

HttpService trace_http(HttpService next) {
  return [next = std::move(next)](Request request) -> boost::asio::awaitable<Answer> {
    const auto started = std::chrono::steady_clock::now();
    // Copied before the request is moved on. As the outermost layer this sees the path as sent,
    // version prefix included but without the query.
    std::string method = request.method;
    std::string path(request.path());
    Answer answer = co_await next(std::move(request));
    // Measures the time until the answer exists; a streamed body or an upgrade task runs later and
    // is not counted. An exception from `next` skips both the log line and the observation.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    VORN_DEBUG(kMiddlewareTarget)
        .field("method", method)
        .field("path", path)
        .field("status", static_cast<std::uint64_t>(answer.status))
        .field("latency_us", static_cast<std::uint64_t>(micros < 0 ? 0 : micros))
        .message("http request");
    observe_http_request(method, static_cast<std::uint16_t>(answer.status),
                         std::chrono::duration<double>(elapsed).count());
    co_return answer;
  };
}

HttpService answer_errors(HttpService next) {
  return [next = std::move(next)](Request request) -> boost::asio::awaitable<Answer> {
    try {
      // The co_await has to stay inside the try: a failure in the awaited coroutine is rethrown
      // here, not at the call. Exceptions of other types pass on to the outer layers.
      co_return co_await next(std::move(request));
    } catch (const BackendError& e) {
      co_return e.to_answer();
    } catch (const Rejection& e) {
      co_return e.to_answer();
    }
  };
}

// Error conversion sits innermost so that failures become plain answers before the outer layers
// add the header and read the status.
HttpService with_layers(ApiState state, HttpService routes) {
  return trace_http(
      server_header(std::move(state), version_prefix(answer_errors(std::move(routes)))));
}

}  // namespace vorn::api
