/*
 * Accepts TCP connections on published ports and relays each one to a chosen member, telling that
 * member who the client is. ProxyManager::update compares the wanted set with its map of
 * listeners, cancels those no longer wanted and has listen bind the new ones. An accept loop runs
 * per listener and spawns a relay per connection, which picks a member, connects and hands both
 * sockets to splice. The handle in the map, the accept loop and its relays are copies of one
 * ProxyPort sharing state, so a new member list reaches them without a restart. The header must be
 * written before client bytes flow.
 */
#include "vorn-net/proxy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>

#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/unique_fd.hpp"

namespace vorn::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::array<std::uint8_t, 12> kProxySignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                          0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr auto kProxyAcceptPause = std::chrono::milliseconds(100);

// Appends the low `bytes` bytes of `value`, highest first. put_be(out, 12, 2) shifts by 8 and then
// by 0, giving 00 0C.
void put_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// The executor below the caller's strand: every accept loop and relay gets a strand of its own
// instead of queueing behind the caller's.
asio::any_io_executor proxy_spawn_executor(const asio::any_io_executor& executor) {
  // target() matches the exact type only, so a strand over any other inner executor comes back
  // unchanged.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

std::string proxy_endpoint_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The end of one direction: `to` learns that no more bytes come; when `to` refused bytes,
// nothing more from `from` can be delivered either.
void end_direction(tcp::socket& from, tcp::socket& to, bool refused) {
  // Errors are dropped because either peer may have gone already, and then there is nothing left
  // to shut down.
  boost::system::error_code ignored;
  if (refused) from.shutdown(tcp::socket::shutdown_receive, ignored);
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// One direction through a user-space buffer.
asio::awaitable<void> copy_through_buffer(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buffer(kProxyCopyBuffer);
  bool refused = false;
  for (;;) {
    auto [read_error, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Bytes are written before the read error is looked at, so data that arrives together with an
    // error is still delivered.
    if (n > 0) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                               asio::as_tuple(asio::use_awaitable));
      if (write_error) {
        refused = true;
        break;
      }
    }
    if (read_error) break;
  }
  end_direction(from, to, refused);
}

#ifdef __linux__
// Bytes one splice moves at most, and the pipe's size.
constexpr std::size_t kSpliceChunk = 256 * 1024;

// The two ends of a pipe, closed together.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    // On failure both descriptors stay unset, which is what usable() reports; the constructor does
    // not throw.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // Larger than the default 64 KiB: fewer calls per megabyte (the size stays the default when
    // the system refuses it).
    (void)::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool usable() const { return static_cast<bool>(read_end); }
};

// One direction moved by splice(2) through a pipe: the bytes stay in the kernel. False when
// splicing is not possible for these sockets and nothing was moved (the caller copies instead).
asio::awaitable<bool> copy_by_splice(tcp::socket& from, tcp::socket& to) {
  Pipe pipe;
  boost::system::error_code error;
  if (!pipe.usable()) co_return false;
  // splice is called on the raw handles below, so they must be non-blocking themselves, or a quiet
  // peer would block the thread instead of giving EAGAIN.
  from.native_non_blocking(true, error);
  if (!error) to.native_non_blocking(true, error);
  if (error) co_return false;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool moved = false;
  bool refused = false;
  for (;;) {
    // The leading :: is needed, since this namespace declares a splice of its own. The pipe is
    // empty at this point because the inner loop drained it, so EAGAIN means the socket has no
    // data, not that the pipe is full.
    const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.write_end.get(), nullptr,
                                kSpliceChunk, kFlags);
    if (in == 0) break;  // the source has ended
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto [waited] =
            co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        // A failed wait ends the direction like an end of stream: `to` is still told that no more
        // bytes come.
        if (waited) break;
        continue;
      }
      // Falling back to the buffer is possible only while nothing has been taken from `from`. Once
      // bytes have moved, the same errors end the direction.
      if (!moved && (errno == EINVAL || errno == ENOSYS)) co_return false;
      break;  // the source failed (reset)
    }
    moved = true;
    std::size_t pending = static_cast<std::size_t>(in);
    // Empties the pipe before more is read. With 100000 bytes taken in and 65536 accepted by `to`,
    // 34464 stay pending and the loop goes round again.
    while (pending > 0 && !refused) {
      const ssize_t out =
          ::splice(pipe.read_end.get(), nullptr, to.native_handle(), nullptr, pending, kFlags);
      if (out > 0) {
        pending -= static_cast<std::size_t>(out);
      } else if (out < 0 && errno == EINTR) {
        continue;
      } else if (out < 0 && errno == EAGAIN) {
        auto [waited] =
            co_await to.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (waited) refused = true;
      } else {
        // Reached on any other error and on a result of 0, which would otherwise repeat without
        // progress.
        refused = true;
      }
    }
    if (refused) break;
  }
  end_direction(from, to, refused);
  co_return true;
}
#endif

// One direction of a relayed connection: until `from` ends or fails, or `to` refuses bytes;
// then `to` learns that no more bytes come. On Linux the bytes move by splice(2), which on one
// loopback connection carries about twice what a copy through user space does.
asio::awaitable<void> proxy_copy(tcp::socket& from, tcp::socket& to) {
  bool spliced = false;
#ifdef __linux__
  spliced = co_await copy_by_splice(from, to);
#endif
  if (!spliced) co_await copy_through_buffer(from, to);
}

asio::awaitable<void> proxy_accept_loop(tcp::acceptor acceptor, ProxyPort port,
                                        CancellationToken shutdown) {
  using namespace asio::experimental::awaitable_operators;
  const CancellationToken port_token = port.token();
  auto executor = co_await asio::this_coro::executor;
  const auto spawn_on = proxy_spawn_executor(executor);
  for (;;) {
    if (port_token.is_cancelled() || shutdown.is_cancelled()) break;
    // as_tuple turns an accept error into an ordinary result. Without it a failed accept would not
    // count as a success for ||, which would go on waiting for a cancellation. Index 0 is the
    // accept; the other two are the tokens.
    auto outcome = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                             port_token.cancelled() || shutdown.cancelled());
    if (outcome.index() != 0) break;
    auto [error, client] = std::move(std::get<0>(outcome));
    if (error) {
      VORN_WARN(kProxyTarget).field("error", error.message()).message("proxy accept failed");
      // Some accept errors, such as running out of descriptors, return at once and persist. The
      // pause limits that to about ten tries a second, and a cancellation still cuts it short.
      asio::steady_timer pause(executor, kProxyAcceptPause);
      auto slept = co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                             port_token.cancelled() || shutdown.cancelled());
      if (slept.index() != 0) break;
      continue;
    }
    boost::system::error_code peer_error;
    // The overload with an error code keeps one client that has already gone from throwing and
    // ending the loop for the whole port.
    const tcp::endpoint peer = client.remote_endpoint(peer_error);
    if (peer_error) continue;  // reset before it could be looked at
    (void)vorn::spawn(spawn_on, relay(port, std::move(client), peer));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

std::vector<std::uint8_t> proxy_v2_header(const tcp::endpoint& source,
                                          const tcp::endpoint& destination) {
  std::vector<std::uint8_t> out(kProxySignature.begin(), kProxySignature.end());
  // An IPv4-mapped IPv6 address does not count as is_v4, so it also leads to the LOCAL header.
  const bool both_v4 = source.address().is_v4() && destination.address().is_v4();
  if (!both_v4) {
    out.insert(out.end(), {0x20, 0x00, 0x00, 0x00});
    return out;
  }
  out.insert(out.end(), {0x21, 0x11});
  // The length of what follows: two 4-byte addresses and two 2-byte ports, 12 bytes.
  put_be(out, 12, 2);
  put_be(out, source.address().to_v4().to_uint(), 4);
  put_be(out, destination.address().to_v4().to_uint(), 4);
  put_be(out, source.port(), 2);
  put_be(out, destination.port(), 2);
  return out;
}

ProxyPort::ProxyPort(CancellationToken token)
    : state_(std::make_shared<State>()), token_(std::move(token)) {}

// Hands out a snapshot. The caller's pointer keeps that list alive and unchanged while set_members
// swaps in another, so the lock is held only to copy the pointer.
std::shared_ptr<const ProxyPort::Members> ProxyPort::members() const {
  std::shared_lock lock(state_->mutex);
  return state_->members;
}

std::optional<tcp::endpoint> ProxyPort::pick() const {
  const auto list = members();
  if (list->empty()) return std::nullopt;
  // Taken only with a non-empty list, so an empty pool does not advance the rotation. The
  // remainder uses the snapshot's size: a counter of 4 over three members gives index 1.
  const std::size_t at = state_->cursor.fetch_add(1, std::memory_order_relaxed);
  return (*list)[at % list->size()];
}

void ProxyPort::set_members(Members members) const {
  // Built before the lock is taken, so readers wait only for the pointer swap. The method can be
  // const because it changes the state behind state_, which all copies of the handle share.
  auto list = std::make_shared<const Members>(std::move(members));
  std::unique_lock lock(state_->mutex);
  state_->members = std::move(list);
}

std::shared_ptr<ProxyManager> ProxyManager::create(CancellationToken shutdown) {
  return std::make_shared<ProxyManager>(std::move(shutdown));
}

// The open, option, bind and listen calls take no error code, so a failure throws before any
// accept loop exists and update catches it.
asio::awaitable<ProxyPort> ProxyManager::listen(std::uint16_t published) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(proxy_spawn_executor(executor));
  const tcp::endpoint at(asio::ip::address_v4::any(), published);
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen(asio::socket_base::max_listen_connections);
  VORN_INFO(kProxyTarget)
      .field("port", published)
      .message("proxy listener bound (PROXY protocol v2)");
  ProxyPort port(shutdown_.child());
  (void)vorn::spawn(proxy_spawn_executor(executor),
                    proxy_accept_loop(std::move(acceptor), port, shutdown_));
  co_return port;
}

asio::awaitable<void> ProxyManager::update(ProxyWanted wanted) {
  // Held for the whole pass, also while listen is awaited, so two updates cannot interleave and
  // listening() does not see a half-applied set.
  auto guard = co_await ports_mutex_.lock();
  for (auto it = ports_.begin(); it != ports_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    VORN_INFO(kProxyTarget).field("port", it->first.port).message("proxy listener removed");
    // Erasing drops only the map's copy of the handle. The accept loop holds its own and stops
    // because of the cancel.
    it->second.token().cancel();
    it = ports_.erase(it);
  }
  for (const auto& [key, endpoints] : wanted) {
    ProxyPort::Members members;
    members.reserve(endpoints.size());
    for (const auto& [address, target] : endpoints) {
      members.emplace_back(asio::ip::address_v4(address.to_u32()), target);
    }
    if (auto held = ports_.find(key); held != ports_.end()) {
      held->second.set_members(std::move(members));
      continue;
    }
    if (key.protocol == core::PortProtocol::Udp) continue;
    // Caught per port, so one that is taken does not keep the rest from being served. The failed
    // key stays out of ports_, which is why the next update tries it again.
    try {
      ProxyPort port = co_await listen(key.port);
      port.set_members(std::move(members));
      ports_.emplace(key, std::move(port));
    } catch (const boost::system::system_error& e) {
      VORN_ERROR(kProxyTarget)
          .field("port", key.port)
          .field("error", e.code().message())
          .message("proxy listener failed to bind");
    }
  }
}

asio::awaitable<std::vector<ProxyKey>> ProxyManager::listening() {
  auto guard = co_await ports_mutex_.lock();
  std::vector<ProxyKey> keys;
  for (const auto& [key, _] : ports_) keys.push_back(key);
  co_return keys;
}

asio::awaitable<void> relay(ProxyPort port, tcp::socket client, tcp::endpoint peer) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> tried;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto member = port.pick();
    if (!member) {
      VORN_DEBUG(kProxyTarget)
          .field("peer", proxy_endpoint_text(peer))
          .message("proxy pool is empty; connection closed");
      break;
    }
    // The second pick can repeat the first with a single member, or when other connections
    // advanced the shared counter in between: with two members, one foreign pick is enough. The
    // connection is then closed without another attempt.
    if (std::find(tried.begin(), tried.end(), *member) != tried.end()) break;
    tried.push_back(*member);
    tcp::socket upstream(executor);
    auto [error] = co_await upstream.async_connect(*member, asio::as_tuple(asio::use_awaitable));
    if (error) {
      VORN_DEBUG(kProxyTarget)
          .field("peer", proxy_endpoint_text(peer))
          .field("member", proxy_endpoint_text(*member))
          .field("error", error.message())
          .message("proxy member refused; trying the next");
      continue;
    }
    try {
      co_await splice(client, upstream, peer, *member);
    } catch (const boost::system::system_error& e) {
      VORN_DEBUG(kProxyTarget)
          .field("peer", proxy_endpoint_text(peer))
          .field("member", proxy_endpoint_text(*member))
          .field("error", e.code().message())
          .message("proxy relay failed");
    }
    // Once a member was connected there is no second try, even if the header failed: part of it
    // may have been sent.
    break;
  }
  boost::system::error_code ignored;
  client.close(ignored);
}

asio::awaitable<void> splice(tcp::socket& client, tcp::socket& upstream, const tcp::endpoint& peer,
                             const tcp::endpoint& member) {
  using namespace asio::experimental::awaitable_operators;
  const auto header = proxy_v2_header(peer, member);
  // Both sockets are closed before the error goes on, so the client is not left waiting for a
  // relay that will not start.
  try {
    co_await asio::async_write(upstream, asio::buffer(header), asio::use_awaitable);
  } catch (...) {
    boost::system::error_code ignored;
    upstream.close(ignored);
    client.close(ignored);
    throw;
  }
  // proxy_copy ends normally on socket errors instead of throwing, so one direction failing does
  // not make && cancel the other; each runs to its own end.
  co_await (proxy_copy(client, upstream) && proxy_copy(upstream, client));
  boost::system::error_code ignored;
  upstream.close(ignored);
  client.close(ignored);
}

}  // namespace vorn::net
