#include "vorn-api/server.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>

#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"

namespace vorn::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

// Requests above this are cut off by the wire layer; routes apply their own, smaller limits.
constexpr std::uint64_t kMaxRequestBody = 64ull << 20;

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

struct Connection {
  explicit Connection(local::socket s) : socket(std::move(s)) {}
  local::socket socket;
  bool idle = true;  // waiting for the next request
};

// Everything of one serve_unix call; used only on its strand.
struct Server {
  Server(asio::any_io_executor strand_, Router router_)
      : strand(std::move(strand_)),
        acceptor(strand),
        drained(strand, std::chrono::steady_clock::time_point::max()),
        router(std::move(router_)) {}

  asio::any_io_executor strand;
  local::acceptor acceptor;
  asio::steady_timer drained;
  Router router;
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  // Stops the idle connections; busy ones close after their answer.
  void stop() {
    stopping = true;
    for (const auto& c : connections) {
      if (c->idle) {
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
      }
    }
  }

  void forget(const std::shared_ptr<Connection>& c) {
    connections.erase(c);
    if (stopping && connections.empty()) drained.cancel();
  }
};

HttpRequest to_request(http::request<http::string_body>&& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(req.body());
  return r;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server,
                                       std::shared_ptr<Connection> c) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    c->idle = true;
    if (server->stopping) break;
    auto [read_ec, read_n] =
        co_await http::async_read(c->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    c->idle = false;
    if (read_ec) break;
    auto req = parser.release();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    HttpResponse answer;
    try {
      answer = co_await server->router(to_request(std::move(req)));
    } catch (const std::exception& e) {
      VORN_ERROR(kServerTarget).field("error", e.what()).message("request handler failed");
      answer = HttpResponse::json_error(500, "internal error");
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    for (auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive && !server->stopping);
    res.prepare_payload();
    auto [write_ec, write_n] =
        co_await http::async_write(c->socket, res, asio::as_tuple(asio::use_awaitable));
    if (write_ec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  c->socket.shutdown(local::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  server->forget(c);
}

// Accepts until cancelled (then answers no error) or until accepting fails.
asio::awaitable<std::error_code> accept_loop(std::shared_ptr<Server> server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return std::error_code{};
    if (ec) {
      // Out of descriptors or an aborted handshake: wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        asio::steady_timer pause(server->strand, std::chrono::milliseconds(100));
        auto [pause_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (pause_ec) co_return std::error_code{};
        continue;
      }
      co_return std::error_code(ec.value(), std::generic_category());
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    server->connections.insert(c);
    asio::co_spawn(server->strand, serve_connection(server, c), asio::detached);
  }
}

// Binds the listener at `path` without ever exposing the socket to others: it is bound inside a
// fresh 0700 directory next to `path`, given mode 0660 there, and then linked into place (never
// over an existing file).
void bind_listener(local::acceptor& acceptor, const std::filesystem::path& path) {
  const std::filesystem::path parent =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string dir_template = (parent / ".vsXXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    throw ApiError(ApiError::Kind::Bind, path, errno_code(errno));
  }
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path staged = dir / "s";
  const auto cleanup = [&] {
    ::unlink(staged.c_str());
    ::rmdir(dir.c_str());
  };
  boost::system::error_code ec;
  acceptor.open(local(), ec);
  // Clients reach the socket by `path`, which must fit sun_path, and so must the staged name.
  if (!ec &&
      std::max(staged.string().size(), path.string().size()) >= sizeof(sockaddr_un::sun_path)) {
    ec = boost::system::error_code(ENAMETOOLONG, boost::system::generic_category());
  }
  if (!ec) acceptor.bind(local::endpoint(staged.string()), ec);
  if (ec) {
    cleanup();
    throw ApiError(ApiError::Kind::Bind, path,
                   std::error_code(ec.value(), std::generic_category()));
  }
  if (::chmod(staged.c_str(), 0660) != 0) {
    const int err = errno;
    acceptor.close(ec);
    cleanup();
    throw ApiError(ApiError::Kind::SetPermissions, path, errno_code(err));
  }
  if (::link(staged.c_str(), path.c_str()) != 0) {
    const int err = errno;
    acceptor.close(ec);
    cleanup();
    if (err == EEXIST) throw ApiError(ApiError::Kind::NotASocket, path);
    throw ApiError(ApiError::Kind::Bind, path, errno_code(err));
  }
  cleanup();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ec);
    ::unlink(path.c_str());
    throw ApiError(ApiError::Kind::Bind, path,
                   std::error_code(ec.value(), std::generic_category()));
  }
}

}  // namespace

asio::awaitable<void> remove_stale_socket(std::filesystem::path path) {
  struct Inspection {
    int stat_errno = 0;
    mode_t mode = 0;
  };
  const Inspection seen = co_await run_blocking(
      [&path] {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return Inspection{errno, 0};
        return Inspection{0, st.st_mode};
      },
      "inspecting the socket path");
  if (seen.stat_errno == ENOENT) co_return;
  if (seen.stat_errno != 0) {
    throw ApiError(ApiError::Kind::InspectSocketPath, path, errno_code(seen.stat_errno));
  }
  if (!S_ISSOCK(seen.mode)) throw ApiError(ApiError::Kind::NotASocket, path);
  VORN_DEBUG(kServerTarget).field("socket", path.string()).message("removing stale unix socket");
  const int unlink_errno = co_await run_blocking(
      [&path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; }, "removing the stale socket");
  if (unlink_errno != 0 && unlink_errno != ENOENT) {
    throw ApiError(ApiError::Kind::RemoveStaleSocket, path, errno_code(unlink_errno));
  }
}

asio::awaitable<void> serve_unix(std::filesystem::path path, Router router,
                                 asio::awaitable<void> shutdown) {
  co_await remove_stale_socket(path);
  auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<Server>(asio::make_strand(executor), std::move(router));
  bind_listener(server->acceptor, path);
  VORN_INFO(kServerTarget)
      .field("socket", path.string())
      .message("docker api listening on unix socket");

  // Accepting and the shutdown future race on the server's strand; the loser is cancelled.
  const auto outcome = co_await asio::co_spawn(
      server->strand,
      [](std::shared_ptr<Server> s,
         asio::awaitable<void> stop) -> asio::awaitable<std::error_code> {
        auto result = co_await (accept_loop(s) || std::move(stop));
        boost::system::error_code ignored;
        s->acceptor.close(ignored);
        s->stop();
        // Each ending connection cancels the wait once none is left.
        while (!s->connections.empty()) {
          auto [wait_ec] = co_await s->drained.async_wait(asio::as_tuple(asio::use_awaitable));
          (void)wait_ec;
        }
        co_return result.index() == 0 ? std::get<0>(result) : std::error_code{};
      }(server, std::move(shutdown)),
      asio::use_awaitable);
  if (outcome) throw ApiError(ApiError::Kind::Serve, path, outcome);
  VORN_INFO(kServerTarget).field("socket", path.string()).message("docker api server shut down");
  ::unlink(path.c_str());
}

}  // namespace vorn::api
