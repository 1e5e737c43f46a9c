// The metrics endpoint: plain HTTP/1.1 on TCP, GET /metrics only, no authentication and no
// request logging. Anything that can reach the address can read the registry, so the daemon
// serves it only where an operator configured an address.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-metrics/metrics.hpp"

namespace vorn::metrics {

inline constexpr std::string_view kServerTarget = "vorn_metrics::server";
// The endpoint's failure is reported under the daemon's metrics target.
inline constexpr std::string_view kDaemonMetricsTarget = "vornd::metrics";
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to one request: 200 with the registry's text for GET /metrics, 405 for another
// method on that path, 404 for any other path.
HttpResponse metrics_handler(const Metrics& metrics, const HttpRequest& request);

// Binds `addr`, logs "metrics endpoint listening (unauthenticated)" and serves until `shutdown`
// is cancelled: then it stops accepting and lets the open requests finish. A bind or serve
// failure is logged at ERROR "metrics endpoint failed" and ends the task; nothing retries.
// `addr_text` is the address as configured, for the log lines.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::endpoint addr, std::string addr_text,
                                   Metrics metrics, CancellationToken shutdown);

// `serve` as a task of its own.
JoinHandle<void> spawn(const boost::asio::any_io_executor& executor,
                       boost::asio::ip::tcp::endpoint addr, std::string addr_text, Metrics metrics,
                       CancellationToken shutdown);

}  // namespace vorn::metrics
