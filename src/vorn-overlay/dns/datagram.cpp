#include "vorn-overlay/dns/datagram.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace vorn::overlay {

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

}  // namespace vorn::overlay
