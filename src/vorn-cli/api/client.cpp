#include "vorn-cli/api/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "vorn-base/text/text.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-cli/api/common.hpp"

namespace vorn::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

Error transport(const boost::system::error_code& ec) { return Error(ec.message()); }

[[noreturn]] void fail(std::string context, const boost::system::error_code& ec) {
  throw Error(std::move(context), std::make_exception_ptr(transport(ec)));
}

// The standard reason phrase of an HTTP status code, as Beast knows it.
std::string_view reason_phrase(std::uint16_t status) {
  const http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return "<unknown status code>";
  const auto phrase = http::obsolete_reason(known);
  return {phrase.data(), phrase.size()};
}

http::verb verb_of(Method method) {
  switch (method) {
    case Method::Get:
      return http::verb::get;
    case Method::Post:
      return http::verb::post;
    case Method::Delete:
      return http::verb::delete_;
  }
  return http::verb::get;
}

asio::awaitable<Socket> dial(const Host& host) {
  Socket socket(co_await asio::this_coro::executor);
  bool connected = false;
  try {
    asio::local::stream_protocol::endpoint endpoint(host.path);
    auto [ec] = co_await socket.async_connect(endpoint, kUse);
    connected = !ec;
  } catch (const std::exception&) {
    // A path too long for a socket address; reported like every other connection failure.
  }
  if (!connected)
    throw Error(
        fmt::format("Cannot connect to the Vorn daemon at {}. Is vornd running?", host.url()));
  co_return socket;
}

using Request = http::request<http::string_body>;

// The request as the program sends it: the method, the path as given, "host" and, with a body,
// "content-type" and "content-length"; nothing else.
Request build_request(Method method, const std::string& path, std::optional<std::string> body) {
  const bool valid = !path.empty() && std::all_of(path.begin(), path.end(),
                                                  [](char c) { return c > 0x20 && c < 0x7f; });
  if (!valid)
    throw Error("failed to build HTTP request",
                std::make_exception_ptr(
                    Error(fmt::format("invalid request target {}", vorn::quoted(path)))));
  Request req(verb_of(method), path, 11);
  req.insert("host", "localhost");
  if (body) {
    req.insert("content-type", "application/json");
    req.insert("content-length", std::to_string(body->size()));
    req.body() = std::move(*body);
  }
  return req;
}

asio::awaitable<void> send(Socket& socket, Request& req, std::string_view context) {
  http::request_serializer<http::string_body> serializer(req);
  auto [ec, n] = co_await http::async_write(socket, serializer, kUse);
  if (ec) fail(std::string(context), ec);
}

// The read size for whole answers.
constexpr std::size_t kAnswerReadBytes = 256 * 1024;

template <class Parser>
void unlimited(Parser& parser) {
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// The rest of a reply's body after its head; an error reads as an empty body.
asio::awaitable<std::string> rest_of_body(Socket& socket, beast::flat_buffer& buffer,
                                          http::response_parser<http::string_body>& parser) {
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, kUse);
  if (ec) co_return std::string();
  co_return std::move(parser.get().body());
}

// The `length` bytes of a body whose head was parsed: those already in `buffer`, then the rest
// from the socket. Shorter when the connection ends or fails first.
asio::awaitable<std::string> read_sized_body(Socket& socket, beast::flat_buffer& buffer,
                                             std::uint64_t length) {
  std::string body;
  const auto held = buffer.data();
  const std::size_t have = std::min<std::size_t>(held.size(), length);
  body.resize(static_cast<std::size_t>(length));
  std::memcpy(body.data(), held.data(), have);
  buffer.consume(held.size());
  if (have < body.size()) {
    auto [ec, n] = co_await asio::async_read(
        socket, asio::buffer(body.data() + have, body.size() - have), kUse);
    if (ec) body.resize(have + n);
  }
  co_return body;
}

// Bodies at least this long are received on a thread of their own.
constexpr std::uint64_t kReceivedAsideBytes = 4 * kAnswerReadBytes;

// Receives the next `left` bytes of a connection on a thread of its own, into a few buffers that
// are handed to the coroutine that reads them and given back to be received into again. The
// coroutine waits on the connection's executor, so other exchanges go on meanwhile.
class BodyReceiver {
 public:
  // Free room before the received bytes of each buffer, for what is left unread of the last one.
  static constexpr std::size_t kHeadroom = 64 * 1024;

  struct Piece {
    std::string buffer;  // received bytes at [kHeadroom, kHeadroom + bytes)
    std::size_t bytes = 0;
  };

  BodyReceiver(asio::any_io_executor executor, int fd, std::uint64_t left)
      : shared_(std::make_shared<Shared>(executor)), fd_(fd), left_(left) {
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0)
      throw Error("failed to receive the daemon's answer: no pipe");
    stop_read_.reset(stop_pipe[0]);
    stop_write_.reset(stop_pipe[1]);
    // Reads that would wait answer at once, so that the thread waits in poll, where it can be
    // stopped.
    if (const int flags = ::fcntl(fd_, F_GETFL); flags < 0 || (flags & O_NONBLOCK) == 0) {
      if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw Error("failed to receive the daemon's answer: the connection cannot be read aside");
      }
    }
    for (int i = 0; i < kBuffers; ++i) free_.emplace_back();
    thread_ = std::thread([this] { receive(); });
  }

  ~BodyReceiver() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_one();
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(stop_write_.get(), &byte, 1);
    thread_.join();
    // A wake-up still queued finds no timer.
    shared_->timer.reset();
  }

  BodyReceiver(const BodyReceiver&) = delete;
  BodyReceiver& operator=(const BodyReceiver&) = delete;

  // The next received piece, if one has come.
  std::optional<Piece> take() {
    std::lock_guard lock(mutex_);
    if (received_.empty()) return std::nullopt;
    Piece piece = std::move(received_.front());
    received_.pop_front();
    return piece;
  }

  // A buffer to receive into again.
  void give_back(std::string buffer) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(buffer));
    }
    room_.notify_one();
  }

  // Whether the connection ended or failed before the last byte; the pieces before are taken
  // first.
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_ && received_.empty();
  }

  // Until a piece comes or the receiving fails.
  asio::awaitable<void> wait() {
    {
      std::lock_guard lock(mutex_);
      if (!received_.empty() || failed_) co_return;
      waiting_ = true;
    }
    boost::system::error_code ec;
    co_await shared_->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  static constexpr int kBuffers = 6;

  // What a wake-up posted to the executor reaches: the timer the coroutine waits on while it
  // lives. Only the executor's thread touches it.
  struct Shared {
    explicit Shared(asio::any_io_executor executor)
        : timer(std::in_place, executor, asio::steady_timer::time_point::max()) {}
    std::optional<asio::steady_timer> timer;
  };

  // Wakes the coroutine when it waits.
  void wake(std::unique_lock<std::mutex>& lock) {
    if (!waiting_) return;
    waiting_ = false;
    lock.unlock();
    asio::post(shared_->timer->get_executor(), [shared = shared_] {
      if (shared->timer) shared->timer->cancel();
    });
  }

  void receive() {
    try {
      receive_all();
    } catch (...) {
      // Out of memory for a buffer: the body ends short.
      std::unique_lock lock(mutex_);
      failed_ = true;
      wake(lock);
    }
  }

  void receive_all() {
    while (left_ > 0) {
      std::string buffer;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        buffer = std::move(free_.front());
        free_.pop_front();
      }
      buffer.resize(kHeadroom + kAnswerReadBytes);
      const std::size_t want = std::min<std::uint64_t>(left_, kAnswerReadBytes);
      ssize_t n = -1;
      for (;;) {
        n = ::read(fd_, buffer.data() + kHeadroom, want);
        if (n >= 0 || errno == EINTR) {
          if (n >= 0) break;
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) return;
      }
      std::unique_lock lock(mutex_);
      if (n <= 0) {
        failed_ = true;
        wake(lock);
        return;
      }
      left_ -= static_cast<std::uint64_t>(n);
      received_.push_back(Piece{std::move(buffer), static_cast<std::size_t>(n)});
      wake(lock);
    }
  }

  std::shared_ptr<Shared> shared_;
  const int fd_;
  std::uint64_t left_;
  UniqueFd stop_read_;  // the stop pipe, written when the receiving is to end
  UniqueFd stop_write_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> free_;
  std::deque<Piece> received_;
  bool failed_ = false;
  bool stop_ = false;
  bool waiting_ = false;
  std::thread thread_;
};

}  // namespace

Host Host::parse(std::string_view text) {
  constexpr std::string_view kScheme = "unix://";
  if (!text.starts_with(kScheme))
    throw Error::format("unsupported host {}: only unix:// sockets are supported", quoted(text));
  if (text.size() == kScheme.size())
    throw Error::format("invalid host {}: empty unix socket path", quoted(text));
  return Host{std::string(text.substr(kScheme.size()))};
}

std::string Host::url() const { return "unix://" + path; }

DaemonError::DaemonError(std::uint16_t status, std::string message)
    : Error(fmt::format("Error response from daemon: {}", message)),
      status_(status),
      message_(std::move(message)) {}

const DaemonError* find_daemon_error(const std::exception_ptr& error) {
  std::exception_ptr current = error;
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const DaemonError& e) {
      // The exception object outlives this frame: `current` holds it.
      return &e;
    } catch (const Error& e) {
      current = e.cause();
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

DaemonError daemon_error(std::uint16_t status, std::string_view body) {
  try {
    auto envelope = json::from_json<api::Envelope, json::Cli>(body);
    if (!envelope.message.empty()) return DaemonError(status, std::move(envelope.message));
    return DaemonError(status,
                       fmt::format("unexpected status {} {}", status, reason_phrase(status)));
  } catch (const json::JsonError&) {
    // Not an envelope: the body's text stands in for the message.
  }
  const std::string text = to_valid_utf8(body);
  const std::string_view trimmed = trim_whitespace(text);
  if (!trimmed.empty()) return DaemonError(status, std::string(trimmed));
  return DaemonError(status, fmt::format("unexpected status {} {}", status, reason_phrase(status)));
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

HttpResponse HttpResponse::ensure_success() && {
  if (status >= 200 && status <= 299) return std::move(*this);
  throw daemon_error(status, body);
}

namespace {

// Sends the request on a new connection and reads the answer's head; the body's first bytes may
// be in `buffer` after it.
asio::awaitable<void> exchange_head(const Host& host, Socket& socket, beast::flat_buffer& buffer,
                                    http::response_parser<http::string_body>& parser, Method method,
                                    const std::string& path, std::optional<std::string> body) {
  socket = co_await dial(host);
  Request req = build_request(method, path, std::move(body));
  const std::string sent =
      fmt::format("request {} {} to the daemon failed", method_name(method), path);
  co_await send(socket, req, sent);
  // Each read asks for the room the buffer has: without this, a long answer comes in pieces of
  // about a kilobyte, one system call each.
  buffer.reserve(kAnswerReadBytes);
  unlimited(parser);
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kUse);
  if (ec) fail(sent, ec);
}

[[noreturn]] void fail_body(Method method, const std::string& path,
                            const boost::system::error_code& ec) {
  fail(fmt::format("failed to read response body of {} {}", method_name(method), path), ec);
}

// The body after exchange_head, whole.
asio::awaitable<std::string> whole_body(Socket& socket, beast::flat_buffer& buffer,
                                        http::response_parser<http::string_body>& parser,
                                        Method method, const std::string& path) {
  const auto length = parser.content_length();
  if (length && !parser.chunked() && !parser.is_done()) {
    // A body of announced length is received straight into the answer's text: through the
    // parser every byte would be copied once more, and read in pieces of 64 KiB.
    std::string body = co_await read_sized_body(socket, buffer, *length);
    if (body.size() != *length) fail_body(method, path, http::error::partial_message);
    co_return body;
  }
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, kUse);
  if (ec) fail_body(method, path, ec);
  co_return std::move(parser.get().body());
}

}  // namespace

asio::awaitable<HttpResponse> request(const Host& host, Method method, std::string path,
                                      std::optional<std::string> body) {
  Socket socket(co_await asio::this_coro::executor);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  co_await exchange_head(host, socket, buffer, parser, method, path, std::move(body));
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(parser.get().result_int());
  response.body = co_await whole_body(socket, buffer, parser, method, path);
  co_return response;
}

asio::awaitable<void> get_streamed(const Host& host, std::string path, JsonArrayStream& stream,
                                   const std::function<void(std::size_t)>& sized,
                                   const std::function<void(bool complete)>& arrived) {
  Socket socket(co_await asio::this_coro::executor);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  co_await exchange_head(host, socket, buffer, parser, Method::Get, path, std::nullopt);
  const auto status = static_cast<std::uint16_t>(parser.get().result_int());
  const auto length = parser.content_length();
  if (status < 200 || status > 299 || !length || parser.chunked() || parser.is_done()) {
    HttpResponse whole;
    whole.status = status;
    whole.body = co_await whole_body(socket, buffer, parser, Method::Get, path);
    whole = std::move(whole).ensure_success();
    if (sized) sized(whole.body.size());
    const auto into = stream.room(whole.body.size());
    std::memcpy(into.data(), whole.body.data(), whole.body.size());
    stream.added(whole.body.size());
    arrived(true);
    co_return;
  }
  if (sized) sized(static_cast<std::size_t>(*length));
  // Read in pieces the size of the buffer's room, each read as soon as it arrives.
  std::uint64_t left = *length;
  const auto held = buffer.data();
  const std::size_t first = std::min<std::size_t>(held.size(), left);
  const auto into = stream.room(first);
  std::memcpy(into.data(), held.data(), first);
  stream.added(first);
  left -= first;
  if (left >= kReceivedAsideBytes) {
    // A long body is received on a thread of its own while this one reads what has come: the
    // daemon then goes on writing while the elements are read.
    const auto executor = co_await asio::this_coro::executor;
    BodyReceiver receiver(executor, socket.native_handle(), left);
    for (;;) {
      auto piece = receiver.take();
      if (piece) {
        receiver.give_back(
            stream.adopt(std::move(piece->buffer), BodyReceiver::kHeadroom, piece->bytes));
        left -= piece->bytes;
        if (left == 0) break;
        arrived(false);
        continue;
      }
      if (receiver.failed()) fail_body(Method::Get, path, http::error::partial_message);
      co_await receiver.wait();
    }
    arrived(true);
    co_return;
  }
  while (left > 0) {
    arrived(false);
    const auto piece = stream.room(std::min<std::uint64_t>(left, kAnswerReadBytes));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece.data(), piece.size()), kUse);
    // Whatever ended the connection early, the body is short, as whole_body reports it.
    if (ec) fail_body(Method::Get, path, http::error::partial_message);
    stream.added(n);
    left -= n;
  }
  arrived(true);
}

struct BodyStream::State {
  explicit State(Socket s) : socket(std::move(s)) {}
  Socket socket;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::vector<char> chunk = std::vector<char>(65536);
};

BodyStream::BodyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

asio::awaitable<std::optional<std::string>> BodyStream::next_chunk() {
  auto& s = *state_;
  while (!s.parser.is_done()) {
    s.parser.get().body().data = s.chunk.data();
    s.parser.get().body().size = s.chunk.size();
    auto [ec, n] = co_await http::async_read_some(s.socket, s.buffer, s.parser, kUse);
    if (ec && ec != http::error::need_buffer) fail("reading the daemon stream failed", ec);
    const std::size_t got = s.chunk.size() - s.parser.get().body().size;
    if (got > 0) co_return std::string(s.chunk.data(), got);
  }
  co_return std::nullopt;
}

asio::awaitable<BodyStream> stream(const Host& host, Method method, std::string path,
                                   std::optional<std::string> body) {
  Socket socket = co_await dial(host);
  Request req = build_request(method, path, std::move(body));
  const std::string sent =
      fmt::format("request {} {} to the daemon failed", method_name(method), path);
  co_await send(socket, req, sent);
  auto state = std::make_unique<BodyStream::State>(std::move(socket));
  unlimited(state->parser);
  auto [ec, n] =
      co_await http::async_read_header(state->socket, state->buffer, state->parser, kUse);
  if (ec) fail(sent, ec);
  const auto status = static_cast<std::uint16_t>(state->parser.get().result_int());
  if (status >= 200 && status <= 299) co_return BodyStream(std::move(state));
  // A failure reply is small: read it whole for its message.
  std::string failure;
  BodyStream rest(std::move(state));
  try {
    while (auto chunk = co_await rest.next_chunk()) failure += *chunk;
  } catch (const Error&) {
    failure.clear();
  }
  throw daemon_error(status, failure);
}

struct UpgradedStream::State {
  explicit State(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::string pending;
};

UpgradedStream::UpgradedStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpgradedStream::UpgradedStream(UpgradedStream&&) noexcept = default;
UpgradedStream& UpgradedStream::operator=(UpgradedStream&&) noexcept = default;
UpgradedStream::~UpgradedStream() = default;

asio::awaitable<std::string> UpgradedStream::read_some(std::size_t max) {
  auto& s = *state_;
  if (!s.pending.empty()) {
    const std::size_t n = std::min(max, s.pending.size());
    std::string out = s.pending.substr(0, n);
    s.pending.erase(0, n);
    co_return out;
  }
  std::string out(max, '\0');
  auto [ec, n] = co_await s.socket.async_read_some(asio::buffer(out), kUse);
  if (ec == asio::error::eof) co_return std::string();
  if (ec) throw transport(ec);
  out.resize(n);
  co_return out;
}

asio::awaitable<void> UpgradedStream::write_all(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(state_->socket, asio::buffer(bytes), kUse);
  if (ec) throw transport(ec);
}

void UpgradedStream::shutdown_write() {
  boost::system::error_code ec;
  state_->socket.shutdown(Socket::shutdown_send, ec);
}

int UpgradedStream::native_handle() { return state_->socket.native_handle(); }

asio::awaitable<UpgradedStream> hijack_bytes(const Host& host, std::string path,
                                             std::string json_body) {
  Socket socket = co_await dial(host);
  Request req = build_request(Method::Post, path, std::nullopt);
  req.insert("content-type", "application/json");
  req.insert("upgrade", "tcp");
  req.insert("connection", "Upgrade");
  req.insert("content-length", std::to_string(json_body.size()));
  req.body() = std::move(json_body);
  co_await send(socket, req, fmt::format("request POST {} to the daemon failed", path));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  unlimited(parser);
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kUse);
  if (ec) fail(fmt::format("request POST {} to the daemon failed", path), ec);
  const auto status = static_cast<std::uint16_t>(parser.get().result_int());
  if (status != 101) {
    std::string failure = co_await rest_of_body(socket, buffer, parser);
    throw daemon_error(status, failure);
  }
  auto state = std::make_unique<UpgradedStream::State>(std::move(socket));
  // Bytes the daemon sent after the switch that arrived with the head begin the stream.
  const auto data = buffer.data();
  state->pending.assign(static_cast<const char*>(data.data()), data.size());
  co_return UpgradedStream(std::move(state));
}

std::string query(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    for (unsigned char c : value) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
      if (keep) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

namespace {

std::string percent_encode(std::string_view text, std::string_view also_kept) {
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' ||
                      also_kept.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string path_segment(std::string_view name) { return percent_encode(name, {}); }

std::string image_path(std::string_view reference) { return percent_encode(reference, "/:@"); }

asio::awaitable<void> post_empty_ok(const Host& host, std::string path) {
  HttpResponse response = co_await request(host, Method::Post, std::move(path), std::nullopt);
  std::move(response).ensure_success();
}

asio::awaitable<void> delete_ok(const Host& host, std::string path) {
  HttpResponse response = co_await request(host, Method::Delete, std::move(path), std::nullopt);
  std::move(response).ensure_success();
}

}  // namespace vorn::cli
