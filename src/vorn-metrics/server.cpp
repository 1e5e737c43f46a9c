/*
 * Accepts connections in one coroutine and answers each in a task of its own, so a slow client
 * doesn't hold up the next. Every connection task works on a copy of the same metrics handle and
 * the same shutdown token. Cancelling the token ends the accept loop and the waits for further
 * requests, after which the accept coroutine joins the connection tasks before it ends.
 */
#include "vorn-metrics/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "vorn-base/log/log.hpp"

namespace vorn::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scraper that sends nothing for this long is dropped.
constexpr auto kIdleLimit = std::chrono::seconds(60);

// Takes its arguments by value: the coroutine keeps them in its own frame and runs on after the
// accept loop has moved to the next socket.
asio::awaitable<void> serve_connection(tcp::socket socket, Metrics metrics,
                                       CancellationToken shutdown) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in bytes of the following request; the next
  // turn parses them from here.
  beast::flat_buffer buffer;
  for (;;) {
    HttpRequest request;
    // The limit covers one operation, so it is set anew before each read and each write. When it
    // runs out, the operation ends with an error in `ec`.
    stream.expires_after(kIdleLimit);
    boost::system::error_code ec;
    try {
      // Waiting for the next request ends with the shutdown; a request already read is answered.
      std::tie(ec, std::ignore) = co_await with_cancellation(
          shutdown, http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable)));
    } catch (const boost::system::system_error&) {
      break;
    }
    if (ec) break;
    HttpResponse response = metrics_handler(metrics, request);
    // Once the shutdown has begun, the answer also tells the client that the connection will
    // close.
    response.keep_alive(request.keep_alive() && !shutdown.is_cancelled());
    // Sets Content-Length from the body, so it must follow the handler and precede the write. The
    // empty 404 and 405 answers get a length of 0, which lets a client on a kept connection see
    // where they end.
    response.prepare_payload();
    const bool keep = response.keep_alive();
    stream.expires_after(kIdleLimit);
    std::tie(ec, std::ignore) =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (ec || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

HttpResponse metrics_handler(const Metrics& metrics, const HttpRequest& request) {
  HttpResponse response;
  response.version(request.version());
  const std::string_view target(request.target().data(), request.target().size());
  // Drops a query: "/metrics?x=1" has its '?' at 8, which leaves "/metrics". Without a '?' the
  // whole target is taken.
  const std::string_view path = target.substr(0, target.find('?'));
  // The path is tested before the method, so a POST to an unknown path gets 404, not 405.
  if (path != "/metrics") {
    response.result(http::status::not_found);
    return response;
  }
  if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET,HEAD");
    return response;
  }
  response.result(http::status::ok);
  response.set(http::field::content_type, kContentType);
  response.body() = metrics.encode();
  return response;
}

asio::awaitable<void> serve(tcp::endpoint addr, std::string addr_text, Metrics metrics,
                            CancellationToken shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  // Declared outside the try block so that the join at the end also runs after a failure.
  TaskGroup connections(executor);
  try {
    // Scoped to the try block: it is closed before the join, so new connections are refused while
    // open requests finish.
    tcp::acceptor acceptor(executor);
    acceptor.open(addr.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(addr);
    acceptor.listen();
    VORN_INFO(kServerTarget)
        .field("addr", addr_text)
        .message("metrics endpoint listening (unauthenticated)");
    for (;;) {
      tcp::socket socket(executor);
      try {
        co_await with_cancellation(shutdown, acceptor.async_accept(socket, asio::use_awaitable));
      } catch (const boost::system::system_error& e) {
        // Tested first, so an accept that fails because of the shutdown ends the loop quietly and
        // isn't logged as a failure.
        if (shutdown.is_cancelled()) break;
        // A connection that went away before it was accepted, or no descriptor left for it:
        // the next one may fare better.
        if (e.code() == asio::error::connection_aborted ||
            e.code() == asio::error::no_descriptors) {
          continue;
        }
        throw;
      }
      connections.spawn(serve_connection(std::move(socket), metrics, shutdown));
    }
  } catch (const boost::system::system_error& e) {
    VORN_ERROR(kDaemonMetricsTarget)
        .field("addr", addr_text)
        .field("error", e.code().message())
        .message("metrics endpoint failed");
  }
  // Requests in flight still get their answers.
  co_await connections.join_all();
}

JoinHandle<void> spawn(const asio::any_io_executor& executor, tcp::endpoint addr,
                       std::string addr_text, Metrics metrics, CancellationToken shutdown) {
  return vorn::spawn(executor,
                     serve(addr, std::move(addr_text), std::move(metrics), std::move(shutdown)));
}

}  // namespace vorn::metrics
