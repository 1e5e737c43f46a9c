/*
 * Serves scripted HTTP replies from inside the test process, including broken and slow ones. One
 * thread runs the io_context; accept_loop() starts a serve() coroutine per connection, which
 * records a request, picks its reply, waits for the hold and then sends the reply as its mode
 * demands. The test's thread changes the script, handler and hold and reads the records under the
 * same mutex. No coroutine keeps that mutex across a co_await.
 */
#include "vorn-image/testing/fake_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "vorn-base/testing/free_ports.hpp"
#include "vorn-image/http.hpp"

namespace vorn::image::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Names compare without regard to case, and the first match wins; a header present with an empty
// value is distinct from an absent one.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (http::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct FakeRegistry::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Reply> script;
  std::size_t next = 0;
  std::function<Reply(const RecordedRequest&)> handler = [](const RecordedRequest&) {
    return make_reply(404, "not found");
  };
  std::vector<RecordedRequest> requests;
  std::size_t hold = 0;
  std::size_t stalled = 0;
  bool stopping = false;

  // Records first, then answers, so a request counts towards the hold before its own reply waits
  // on it. With two scripted replies, the first two requests use them up and the third goes to the
  // handler.
  Reply answer_for(const RecordedRequest& request) {
    std::unique_lock lock(mutex);
    requests.push_back(request);
    changed.notify_all();
    if (next < script.size()) return script[next++];
    // Copied so that it can run unlocked: a handler may then call requests() or script() without
    // deadlock, and a concurrent handle() cannot replace it mid-call.
    auto h = handler;
    lock.unlock();
    return h(request);
  }

  // Polls with a timer because blocking the only io thread would keep the awaited requests from
  // being read. After hold_until(3), the first two replies wait until a third request is recorded;
  // a hold of 0 never waits.
  asio::awaitable<void> wait_for_hold() {
    asio::steady_timer timer(io);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping || requests.size() >= hold) co_return;
      }
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Lives across requests, since a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    try {
      for (;;) {
        beast::http::request_parser<beast::http::string_body> parser;
        // 64 MiB, because Beast's default limit for request bodies is 1 MiB and larger uploads
        // would fail.
        parser.body_limit(64 * 1024 * 1024);
        co_await beast::http::async_read(socket, buffer, parser, asio::use_awaitable);
        auto& message = parser.get();
        RecordedRequest recorded{std::string(message.method_string()),
                                 std::string(message.target()),
                                 {},
                                 message.body()};
        for (const auto& field : message) {
          recorded.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        }
        Reply reply = answer_for(recorded);
        co_await wait_for_hold();
        if (reply.mode == Reply::Mode::Close) co_return;
        std::string head = fmt_head(reply);
        if (reply.mode == Reply::Mode::Unframed) {
          co_await asio::async_write(socket, asio::buffer(head + reply.body), asio::use_awaitable);
          co_return;
        }
        // The head goes out at once, then one byte every 10 ms or so: a 100-byte body takes at
        // least a second.
        if (reply.mode == Reply::Mode::Trickle) {
          co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
          {
            std::lock_guard lock(mutex);
            ++stalled;
          }
          asio::steady_timer pause(io);
          for (const char byte : reply.body) {
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
          }
          continue;
        }
        if (reply.mode == Reply::Mode::Normal) {
          head += reply.body;
          co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
          if (!message.keep_alive()) co_return;
          continue;
        }
        // The head still announces the full length: for a 10-byte body it says 10, but 5 bytes
        // follow before the connection closes.
        if (reply.mode == Reply::Mode::Cut) head += reply.body.substr(0, reply.body.size() / 2);
        co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
        if (reply.mode == Reply::Mode::Cut) co_return;
        {
          std::lock_guard lock(mutex);
          ++stalled;
        }
        // Stall: read until the peer goes away.
        char sink[256];
        // Left only by the exception that a closed or failed connection raises, which the handler
        // below swallows.
        for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  static std::string fmt_head(const Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
    bool has_length = false;
    for (const auto& [n, v] : reply.headers) {
      head += n + ": " + v + "\r\n";
      // A length given by the test is kept as it is, so a reply can announce a size that differs
      // from its body.
      if (http::ascii_iequals(n, "content-length")) has_length = true;
    }
    if (reply.mode == Reply::Mode::Unframed) {
      head += "Connection: close\r\n";
    } else if (!has_length) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    head += "\r\n";
    return head;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeRegistry::FakeRegistry(std::uint16_t port)
    : port_(port != 0 ? port : vorn::testing::reserve_ports(1)), impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client may connect at once and is queued
  // until the thread accepts it.
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeRegistry::~FakeRegistry() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Stops run() even with connections still open; the join must follow before impl_ goes, as
  // destroying a joinable std::thread ends the program.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeRegistry::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string FakeRegistry::url(std::string_view path) const {
  return "http://" + host() + std::string(path);
}

void FakeRegistry::script(std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(replies);
  // Replies left over from the previous script are dropped, while the recorded requests are kept.
  impl_->next = 0;
}

void FakeRegistry::handle(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeRegistry::hold_until(std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  // Compared with all requests since construction, not just those after this call.
  impl_->hold = count;
}

std::vector<RecordedRequest> FakeRegistry::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeRegistry::stalled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stalled;
}

}  // namespace vorn::image::testing
