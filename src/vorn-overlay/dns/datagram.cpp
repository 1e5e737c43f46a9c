#include "vorn-overlay/dns/datagram.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vorn::overlay::dns {

namespace {

class UdpDatagramSocket final : public DatagramSocket {
 public:
  explicit UdpDatagramSocket(Udp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<Received> receive_from(std::span<std::uint8_t> buffer) override {
    Received got;
    auto [error, size] = co_await socket_.async_receive_from(
        boost::asio::buffer(buffer.data(), buffer.size()), got.from,
        boost::asio::as_tuple(boost::asio::use_awaitable));
    got.error = error;
    got.size = size;
    co_return got;
  }

  Received try_receive_from(std::span<std::uint8_t> buffer) override {
    return receive_waiting(socket_.native_handle(), buffer);
  }

  std::size_t try_receive_many(std::span<const std::span<std::uint8_t>> buffers,
                               std::span<Received> got) override {
    return receive_many_waiting(socket_.native_handle(), buffers, got);
  }

  void send_many(std::span<Outgoing> datagrams) override {
    send_many_on(socket_.native_handle(), datagrams);
  }

  boost::system::error_code send_to(std::span<const std::uint8_t> datagram,
                                    const Udp::endpoint& to) override {
    // The synchronous send polls for writability when the socket would block.
    boost::system::error_code error;
    socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to, 0, error);
    return error;
  }

  Udp::endpoint local_endpoint() const override {
    boost::system::error_code error;
    auto local = socket_.local_endpoint(error);
    return error ? Udp::endpoint() : local;
  }

  void cancel_receive() override {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Udp::socket socket_;
};

}  // namespace

Received DatagramSocket::try_receive_from(std::span<std::uint8_t>) {
  return Received{boost::asio::error::would_block, 0, {}};
}

std::size_t DatagramSocket::try_receive_many(std::span<const std::span<std::uint8_t>> buffers,
                                             std::span<Received> got) {
  std::size_t n = 0;
  while (n < buffers.size() && n < got.size()) {
    got[n] = try_receive_from(buffers[n]);
    if (got[n].error == boost::asio::error::would_block) break;
    if (got[n++].error) break;
  }
  return n;
}

void DatagramSocket::send_many(std::span<Outgoing> datagrams) {
  for (auto& outgoing : datagrams) outgoing.error = send_to(outgoing.datagram, outgoing.to);
}

std::size_t receive_many_waiting(int socket, std::span<const std::span<std::uint8_t>> buffers,
                                 std::span<Received> got) {
  const std::size_t wanted = std::min(buffers.size(), got.size());
  if (wanted == 0) return 0;
  // The message headers of the largest batch asked so far, kept by the receiving thread.
  thread_local std::vector<mmsghdr> headers;
  thread_local std::vector<iovec> pieces;
  thread_local std::vector<sockaddr_storage> senders;
  if (headers.size() < wanted) {
    headers.resize(wanted);
    pieces.resize(wanted);
    senders.resize(wanted);
  }
  for (std::size_t i = 0; i < wanted; ++i) {
    pieces[i] = iovec{buffers[i].data(), buffers[i].size()};
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_name = &senders[i];
    headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    headers[i].msg_hdr.msg_iov = &pieces[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  int n = 0;
  do {
    n = ::recvmmsg(socket, headers.data(), static_cast<unsigned>(wanted), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    got[0] = Received{
        boost::system::error_code(errno, boost::asio::error::get_system_category()), 0, {}};
    return 1;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    Received& entry = got[i];
    entry = Received{};
    entry.size = headers[i].msg_len;
    const socklen_t length = headers[i].msg_hdr.msg_namelen;
    if (length <= entry.from.capacity()) {
      std::memcpy(entry.from.data(), &senders[i], length);
      entry.from.resize(length);
    }
  }
  return static_cast<std::size_t>(n);
}

void send_many_on(int socket, std::span<Outgoing> datagrams) {
  thread_local std::vector<mmsghdr> headers;
  thread_local std::vector<iovec> pieces;
  if (headers.size() < datagrams.size()) {
    headers.resize(datagrams.size());
    pieces.resize(datagrams.size());
  }
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    auto& outgoing = datagrams[i];
    outgoing.error = {};
    pieces[i] =
        iovec{const_cast<std::uint8_t*>(outgoing.datagram.data()), outgoing.datagram.size()};
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_name = outgoing.to.data();
    headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(outgoing.to.size());
    headers[i].msg_hdr.msg_iov = &pieces[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  for (std::size_t at = 0; at < datagrams.size();) {
    const int n =
        ::sendmmsg(socket, headers.data() + at, static_cast<unsigned>(datagrams.size() - at), 0);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // As a synchronous send does: wait until the socket takes datagrams again.
      pollfd ready{socket, POLLOUT, 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    // The datagram at `at` failed; the ones after it are tried still.
    datagrams[at].error =
        boost::system::error_code(n < 0 ? errno : EIO, boost::asio::error::get_system_category());
    ++at;
  }
}

Received receive_waiting(int socket, std::span<std::uint8_t> buffer) {
  Received got;
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const auto n = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got.error = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return got;
    }
    got.size = static_cast<std::size_t>(n);
    if (length <= got.from.capacity()) {
      std::memcpy(got.from.data(), &from, length);
      got.from.resize(length);
    }
    return got;
  }
}

tl::expected<std::shared_ptr<DatagramSocket>, boost::system::error_code> bind_udp(
    const boost::asio::any_io_executor& executor, const Udp::endpoint& address) {
  Udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(address.protocol(), error);
  if (!error) socket.bind(address, error);
  if (error) return tl::unexpected(error);
  widen_receive_buffer(socket);
  return std::make_shared<UdpDatagramSocket>(std::move(socket));
}

void widen_receive_buffer(Udp::socket& socket) {
  boost::system::error_code ignored;  // a smaller buffer still works
  socket.set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
}

std::string endpoint_text(const Udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace vorn::overlay::dns
