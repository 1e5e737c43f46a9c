#include "vorn-api/server/server.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/routes/extract.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// What a connection reads ahead while a handler runs or a stream is sent; beyond it the server
// stops reading (and stops noticing a client that goes away) until the exchange is over.
constexpr std::size_t kMaxReadAhead = 1 << 20;
// How long a connection whose request body was not read keeps reading (and dropping) what the
// client still sends, so that the client reads the answer instead of a reset.
constexpr auto kLingerLimit = std::chrono::seconds(1);

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// One accepted connection. Its socket and coroutine run on the connection's own strand, so that
// connections are served in parallel.
struct Connection {
  Connection(asio::strand<asio::any_io_executor> strand_, local::socket s, std::uint64_t order_)
      : strand(std::move(strand_)), socket(std::move(s)), order(order_) {}
  asio::strand<asio::any_io_executor> strand;
  local::socket socket;
  const std::uint64_t order;     // in accept order
  beast::flat_buffer buffer;     // read but not yet parsed
  std::atomic<bool> idle{true};  // waiting for the next request (read by the accept loop)
  bool closing = false;          // closed to make room at the limit (under the server's mutex)
  CancellationToken force;       // cancelled when the drain limit has passed
};

// Connections closed at the connection limit since the last WARN, which is written at most once
// a minute.
struct OverLimitCount {
  static constexpr auto kEvery = std::chrono::minutes(1);
  std::optional<std::chrono::steady_clock::time_point> last_warned;
  std::uint64_t refused = 0;      // new connections closed at once
  std::uint64_t closed_idle = 0;  // waiting connections closed to serve a new one

  void note(bool idle_closed, std::size_t limit) {
    ++(idle_closed ? closed_idle : refused);
    const auto now = std::chrono::steady_clock::now();
    if (last_warned && now - *last_warned < kEvery) return;
    VORN_WARN(kServerTarget)
        .field("limit", static_cast<std::uint64_t>(limit))
        .field("refused", refused)
        .field("closed_idle", closed_idle)
        .message(
            "docker api connection limit reached: new connections were refused and idle ones "
            "closed; these counts cover the last minute at most");
    last_warned = now;
    refused = 0;
    closed_idle = 0;
  }
};

// Everything of one serve_unix call. The acceptor and the drain timer are used on the server's
// strand; the connection set is shared with the connections' strands under `mutex`.
struct Server {
  Server(asio::any_io_executor base_, HttpService service_, std::size_t max_connections_,
         std::chrono::milliseconds read_silence_limit_)
      : base(base_),
        strand(asio::make_strand(base_)),
        acceptor(strand),
        drained(strand, std::chrono::steady_clock::time_point::max()),
        service(std::move(service_)),
        max_connections(max_connections_),
        read_silence_limit(read_silence_limit_) {}

  asio::any_io_executor base;
  asio::any_io_executor strand;
  local::acceptor acceptor;
  asio::steady_timer drained;
  const HttpService service;
  const std::size_t max_connections;
  const std::chrono::milliseconds read_silence_limit;
  std::uint64_t accepted = 0;  // used on the server's strand
  OverLimitCount over_limit;   // used on the server's strand
  std::atomic<bool> stopping{false};
  CancellationToken stopping_token;  // handed to every request

  std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;
  std::size_t closing = 0;  // connections in the set being closed to make room

  std::size_t open_connections() {
    std::lock_guard lock(mutex);
    return connections.size();
  }

  void admit(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    connections.insert(c);
  }

  // Connections that count against the limit: those being closed to make room do not.
  std::size_t counted_connections() {
    std::lock_guard lock(mutex);
    return connections.size() - closing;
  }

  // Makes room for one more connection at the limit: closes the oldest connection that waits
  // for a request and answers true, or answers false when every connection is busy. A
  // connection that starts a request in the meantime is left alone (and the limit is exceeded by
  // one until a connection ends).
  bool close_oldest_idle(const std::shared_ptr<Server>& self) {
    std::shared_ptr<Connection> oldest;
    {
      std::lock_guard lock(mutex);
      if (connections.size() - closing < max_connections) return true;
      for (const auto& c : connections) {
        if (c->idle && !c->closing && (!oldest || c->order < oldest->order)) oldest = c;
      }
      if (!oldest) return false;
      oldest->closing = true;
      ++closing;
    }
    asio::post(oldest->strand, [self, oldest] {
      if (!oldest->idle) {
        std::lock_guard lock(self->mutex);
        oldest->closing = false;
        --self->closing;
        return;
      }
      boost::system::error_code ignored;
      oldest->socket.cancel(ignored);
      oldest->socket.shutdown(local::socket::shutdown_both, ignored);
    });
    return true;
  }

  // Closes the idle connections; busy ones end after their exchange.
  void begin_stop() {
    stopping = true;
    stopping_token.cancel();
    std::lock_guard lock(mutex);
    for (const auto& c : connections) {
      asio::post(c->strand, [c] {
        if (c->idle) {
          boost::system::error_code ignored;
          c->socket.cancel(ignored);
        }
      });
    }
  }

  void force_close() {
    std::lock_guard lock(mutex);
    for (const auto& c : connections) c->force.cancel();
  }

  void forget(const std::shared_ptr<Connection>& c, const std::shared_ptr<Server>& self) {
    {
      std::lock_guard lock(mutex);
      if (c->closing) --closing;
      connections.erase(c);
    }
    if (stopping) asio::post(strand, [self] { self->drained.cancel(); });
  }

  // Completes once no connection is left (after begin_stop); runs on the server's strand.
  asio::awaitable<void> all_closed() {
    while (open_connections() != 0) {
      co_await drained.async_wait(as_tuple(use_awaitable));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
};

// The upgraded connection handed to an upgrade task.
class SocketConnection final : public RawConnection {
 public:
  explicit SocketConnection(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    auto [ec, n] = co_await c_->socket.async_read_some(asio::buffer(into.data(), into.size()),
                                                       as_tuple(use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }

  asio::awaitable<void> write(std::string_view bytes) override {
    co_await asio::async_write(c_->socket, asio::buffer(bytes.data(), bytes.size()), use_awaitable);
  }

  void shutdown_send() override {
    boost::system::error_code ignored;
    c_->socket.shutdown(local::socket::shutdown_send, ignored);
  }

 private:
  std::shared_ptr<Connection> c_;
};

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Writes a plain-text refusal of the server itself and ends the connection.
asio::awaitable<void> refuse(Connection& c, http::status status, unsigned version,
                             std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(c.socket, res, as_tuple(use_awaitable));
}

Request to_request(http::request_parser<http::string_body>& parser, bool over_limit,
                   const CancellationToken& stopping) {
  auto& message = parser.get();
  Request r;
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  for (const auto& field : message) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (!over_limit) r.body = std::move(message.body());
  r.body_over_limit = over_limit;
  r.stopping = stopping;
  return r;
}

// Reads what the client sends while an exchange runs, keeping it for the next request; ends
// when the client closes its side or the connection fails.
asio::awaitable<void> watch_client(Connection& c) {
  for (;;) {
    if (c.buffer.size() >= kMaxReadAhead) {
      asio::steady_timer never(c.socket.get_executor(),
                               std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(as_tuple(use_awaitable));
      co_return;
    }
    auto [ec, n] =
        co_await c.socket.async_read_some(c.buffer.prepare(4096), as_tuple(use_awaitable));
    c.buffer.commit(n);
    if (ec) co_return;
  }
}

asio::awaitable<Answer> call_service(const HttpService& service, Request request) {
  std::exception_ptr failure;
  std::string what;
  try {
    co_return co_await service(std::move(request));
  } catch (const BackendError& e) {
    co_return e.to_answer();
  } catch (const Rejection& e) {
    co_return e.to_answer();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    what = e.what();
  }
  // Cancelled because the client went away or the drain limit passed: nobody reads an answer.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  VORN_ERROR(kServerTarget).field("error", what).message("request handler failed");
  co_return Answer::json_error(500, "internal error");
}

template <typename Body>
void fill_head(http::response<Body>& res, const Answer& answer) {
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
}

// Sends a buffered answer; false when the connection failed.
asio::awaitable<bool> send_whole(Connection& c, Answer& answer, unsigned version, bool keep_alive,
                                 bool head) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  fill_head(res, answer);
  res.body() = std::move(answer.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (head) {
    http::response_serializer<http::string_body> serializer{res};
    auto [ec, n] = co_await http::async_write_header(c.socket, serializer, as_tuple(use_awaitable));
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(c.socket, res, as_tuple(use_awaitable));
  co_return !ec;
}

// Sends the stream's items as chunks until it ends or the server stops, then the last chunk.
asio::awaitable<bool> pump(Server& server, Connection& c, AsyncStream<std::string>& body) {
  static constexpr std::string_view kCrLf = "\r\n";
  for (;;) {
    auto next = co_await (body.next() || server.stopping_token.cancelled());
    if (next.index() == 1) break;
    auto& item = std::get<0>(next);
    if (!item) break;
    if (item->empty()) continue;  // an empty chunk would end the body
    const std::string size = fmt::format("{:x}\r\n", item->size());
    const std::array<asio::const_buffer, 3> chunk{asio::buffer(size), asio::buffer(*item),
                                                  asio::buffer(kCrLf.data(), kCrLf.size())};
    auto [ec, n] = co_await asio::async_write(c.socket, chunk, as_tuple(use_awaitable));
    if (ec) co_return false;
  }
  static constexpr std::string_view kLast = "0\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(kLast.data(), kLast.size()),
                                            as_tuple(use_awaitable));
  co_return !ec;
}

// Sends a streamed answer; false when the connection is over (the client went away or failed).
asio::awaitable<bool> send_stream(Server& server, Connection& c, Answer& answer, unsigned version,
                                  bool keep_alive, bool head) {
  http::response<http::empty_body> res{static_cast<http::status>(answer.status), version};
  fill_head(res, answer);
  res.keep_alive(keep_alive);
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  auto [ec, n] = co_await http::async_write_header(c.socket, serializer, as_tuple(use_awaitable));
  if (ec) co_return false;
  if (head) co_return true;
  auto stream = std::move(answer.stream->body);
  auto sent = co_await (pump(server, c, stream) || watch_client(c));
  co_return sent.index() == 0 && std::get<0>(sent);
}

// Writes the 101 and hands the connection, with what was read after the request, to the task.
asio::awaitable<void> run_upgrade(std::shared_ptr<Connection> c, Answer& answer, unsigned version) {
  http::response<http::empty_body> res{http::status::switching_protocols, version};
  fill_head(res, answer);
  auto [ec, n] = co_await http::async_write(c->socket, res, as_tuple(use_awaitable));
  if (ec) co_return;
  const auto held = c->buffer.data();
  std::string buffered(static_cast<const char*>(held.data()), held.size());
  c->buffer.consume(c->buffer.size());
  try {
    co_await answer.upgrade->task(std::make_shared<SocketConnection>(c), std::move(buffered));
  } catch (const std::exception& e) {
    VORN_DEBUG(kServerTarget).field("error", e.what()).message("upgraded connection ended");
  }
}

// Stops sending and drops what the client still sends, for a little while.
asio::awaitable<void> linger_close(Connection& c) {
  boost::system::error_code ignored;
  c.socket.shutdown(local::socket::shutdown_send, ignored);
  asio::steady_timer limit(c.socket.get_executor(), kLingerLimit);
  auto drop_input = [](Connection& conn) -> asio::awaitable<void> {
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] =
          co_await conn.socket.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
      if (ec) co_return;
    }
  };
  co_await (drop_input(c) || limit.async_wait(as_tuple(use_awaitable)));
}

// Completes once the connection has received nothing for `limit` while a head or a body is
// read (the read puts what arrives in `c.buffer`, a body's bytes then in `body`); cancelled when
// the read completes first.
asio::awaitable<void> silent_for(Connection& c, const std::string* body,
                                 std::chrono::milliseconds limit) {
  const auto progress = [&c, body] { return c.buffer.size() + (body ? body->size() : 0); };
  const auto period = std::max(limit / 4, std::chrono::milliseconds(1));
  asio::steady_timer timer(c.socket.get_executor());
  std::size_t seen = progress();
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (const std::size_t p = progress(); p != seen) {
      seen = p;
      since = now;
    } else if (now - since >= limit) {
      VORN_DEBUG(kServerTarget)
          .field("limit", logging::display(fmt::format("{}ms", limit.count())))
          .message("closing a connection that sent nothing in the middle of a request");
      co_return;
    }
  }
}

bool expects_continue(const http::request<http::string_body>& message) {
  const auto expect = message[http::field::expect];
  return beast::iequals(expect, "100-continue");
}

// Serves the requests of one connection, one after the other.
asio::awaitable<void> run_exchanges(Server& server, std::shared_ptr<Connection> c) {
  for (;;) {
    if (server.stopping) co_return;
    c->idle = true;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
    // The body limit applies once the head is read: a longer body is left unread, not refused.
    parser.body_limit(boost::none);
    auto head_read =
        co_await (http::async_read_header(c->socket, c->buffer, parser, as_tuple(use_awaitable)) ||
                  silent_for(*c, nullptr, server.read_silence_limit));
    c->idle = false;
    if (head_read.index() == 1) co_return;
    auto [head_ec, head_n] = std::get<0>(head_read);
    if (head_ec == http::error::header_limit) {
      co_await refuse(*c, http::status::request_header_fields_too_large, 11,
                      "request header fields too large");
      co_return;
    }
    if (head_ec) {
      if (is_parse_error(head_ec)) {
        co_await refuse(*c, http::status::bad_request, 11,
                        fmt::format("bad request: {}", head_ec.message()));
      }
      co_return;
    }
    const unsigned version = parser.get().version();
    bool over_limit = false;
    if (const auto length = parser.content_length(); length && *length > kMaxBufferedBody) {
      over_limit = true;
    } else if (!parser.is_done()) {
      parser.body_limit(kMaxBufferedBody);
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(
            c->socket, asio::buffer(kContinue.data(), kContinue.size()), as_tuple(use_awaitable));
        if (ec) co_return;
      }
      auto body_read =
          co_await (http::async_read(c->socket, c->buffer, parser, as_tuple(use_awaitable)) ||
                    silent_for(*c, &parser.get().body(), server.read_silence_limit));
      if (body_read.index() == 1) co_return;
      auto [body_ec, body_n] = std::get<0>(body_read);
      if (body_ec == http::error::body_limit) {
        over_limit = true;
      } else if (body_ec) {
        if (is_parse_error(body_ec)) {
          co_await refuse(*c, http::status::bad_request, version,
                          fmt::format("failed to read the request body: {}", body_ec.message()));
        }
        co_return;
      }
    }
    Request request = to_request(parser, over_limit, server.stopping_token);
    const bool head = request.method == "HEAD";
    const bool wants_keep_alive = parser.get().keep_alive() && !over_limit;

    // The handler runs while the connection watches for the client going away.
    auto outcome = co_await (call_service(server.service, std::move(request)) || watch_client(*c));
    if (outcome.index() == 1) co_return;
    Answer answer = std::move(std::get<0>(outcome));

    if (answer.upgrade) {
      co_await run_upgrade(c, answer, version);
      co_return;
    }
    const bool keep_alive = wants_keep_alive && !server.stopping;
    const bool sent = answer.stream
                          ? co_await send_stream(server, *c, answer, version, keep_alive, head)
                          : co_await send_whole(*c, answer, version, keep_alive, head);
    if (!sent) co_return;
    if (over_limit) {
      co_await linger_close(*c);
      co_return;
    }
    if (!keep_alive || server.stopping) co_return;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server,
                                       std::shared_ptr<Connection> c) {
  try {
    co_await (run_exchanges(*server, c) || c->force.cancelled());
  } catch (const std::exception& e) {
    VORN_DEBUG(kServerTarget).field("error", e.what()).message("connection ended");
  }
  boost::system::error_code ignored;
  c->socket.shutdown(local::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  server->forget(c, server);
}

// Accepts until cancelled (then answers no error) or until accepting fails.
asio::awaitable<std::error_code> accept_loop(std::shared_ptr<Server> server) {
  for (;;) {
    auto connection_strand = asio::make_strand(server->base);
    auto [ec, socket] =
        co_await server->acceptor.async_accept(connection_strand, as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return std::error_code{};
    if (ec) {
      // Out of descriptors or an aborted handshake: wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        asio::steady_timer pause(server->strand, std::chrono::milliseconds(100));
        auto [pause_ec] = co_await pause.async_wait(as_tuple(use_awaitable));
        if (pause_ec) co_return std::error_code{};
        continue;
      }
      co_return std::error_code(ec.value(), std::generic_category());
    }
    if (server->counted_connections() >= server->max_connections) {
      const bool room = server->close_oldest_idle(server);
      server->over_limit.note(room, server->max_connections);
      if (!room) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    auto c = std::make_shared<Connection>(std::move(connection_strand), std::move(socket),
                                          server->accepted++);
    server->admit(c);
    asio::co_spawn(c->strand, serve_connection(server, c), asio::detached);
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

std::size_t default_connection_limit(std::uint64_t open_file_limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(open_file_limit / 4, 16, 4096));
}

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

asio::awaitable<void> serve_unix(std::filesystem::path path, HttpService service,
                                 asio::awaitable<void> shutdown, ServeOptions options) {
  co_await remove_stale_socket(path);
  auto executor = co_await asio::this_coro::executor;
  rlimit descriptors{};
  const std::uint64_t open_file_limit =
      ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 ? descriptors.rlim_cur : 1024;
  auto server = std::make_shared<Server>(
      executor, std::move(service),
      options.max_connections.value_or(default_connection_limit(open_file_limit)),
      options.read_silence_limit);
  bind_listener(server->acceptor, path);
  VORN_INFO(kServerTarget)
      .field("socket", path.string())
      .message("docker api listening on unix socket");

  // Accepting and the shutdown future race on the server's strand; the loser is cancelled.
  const auto outcome = co_await asio::co_spawn(
      server->strand,
      [](std::shared_ptr<Server> s, asio::awaitable<void> stop,
         std::chrono::milliseconds drain_limit) -> asio::awaitable<std::error_code> {
        auto result = co_await (accept_loop(s) || std::move(stop));
        boost::system::error_code ignored;
        s->acceptor.close(ignored);
        s->begin_stop();
        if (s->open_connections() != 0) {
          asio::steady_timer limit(s->strand, drain_limit);
          co_await (s->all_closed() || limit.async_wait(as_tuple(use_awaitable)));
          if (const auto left = s->open_connections(); left != 0) {
            VORN_DEBUG(kServerTarget)
                .field("connections", static_cast<std::uint64_t>(left))
                .message("closing the connections still open after the drain limit");
            s->force_close();
            co_await s->all_closed();
          }
        }
        co_return result.index() == 0 ? std::get<0>(result) : std::error_code{};
      }(server, std::move(shutdown), options.drain_limit),
      use_awaitable);
  if (outcome) throw ApiError(ApiError::Kind::Serve, path, outcome);
  VORN_INFO(kServerTarget).field("socket", path.string()).message("docker api server shut down");
  ::unlink(path.c_str());
}

}  // namespace vorn::api
