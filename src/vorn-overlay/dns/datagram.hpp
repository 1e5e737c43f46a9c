// The datagram socket the responder receives and replies through. The server only speaks to
// this interface, so tests can put a socket in front that fails receives on cue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace vorn::overlay::dns {

using Udp = boost::asio::ip::udp;

struct Received {
  boost::system::error_code error;
  std::size_t size = 0;
  Udp::endpoint from;
};

// One datagram to send, and once sent, how its send went.
struct Outgoing {
  std::span<const std::uint8_t> datagram;
  Udp::endpoint to;
  boost::system::error_code error;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // One datagram into `buffer` (a longer one is cut to the buffer). Cancellable through Asio.
  virtual boost::asio::awaitable<Received> receive_from(std::span<std::uint8_t> buffer) = 0;
  // A datagram that is already waiting, without waiting for one: would_block when there is none.
  // A socket that cannot tell says would_block, and its datagrams come through receive_from.
  virtual Received try_receive_from(std::span<std::uint8_t> buffer);
  // The datagrams already waiting, one into each of `buffers` in order (a longer one cut to its
  // buffer), into `got` (as long as `buffers`), without waiting; how many entries it filled. It
  // stops when none is waiting any more (would_block is not an entry) and after an entry with
  // a receive error. By default try_receive_from one after another.
  virtual std::size_t try_receive_many(std::span<const std::span<std::uint8_t>> buffers,
                                       std::span<Received> got);
  // Sends one datagram, waiting while the socket is not ready for writing.
  virtual boost::system::error_code send_to(std::span<const std::uint8_t> datagram,
                                            const Udp::endpoint& to) = 0;
  // Sends each datagram in order, as send_to would one after another, setting each one's error.
  // By default send_to one after another.
  virtual void send_many(std::span<Outgoing> datagrams);
  virtual Udp::endpoint local_endpoint() const = 0;
  // Ends a pending receive with operation_aborted. Call it on the receiving task's executor.
  virtual void cancel_receive() = 0;
  virtual void close() = 0;
};

// The receive buffer of the responder's sockets. The system's default (about 200 KiB, some 270
// small datagrams of kernel accounting) overflows when a burst of lookups, or of upstream
// answers, comes while the responder waits for a CPU on a busy host, and a dropped query costs
// its client a whole retry timeout.
inline constexpr int kReceiveBufferBytes = 1 << 20;

// Asks for kReceiveBufferBytes of receive buffer (the system may grant less: its maximum holds).
void widen_receive_buffer(Udp::socket& socket);

using DatagramBinder =
    std::function<tl::expected<std::shared_ptr<DatagramSocket>, boost::system::error_code>(
        const boost::asio::any_io_executor&, const Udp::endpoint&)>;

// A UDP socket bound to exactly `address`, with no address or port reuse: a second responder on
// the same address must fail rather than share it. Its receive buffer holds kReceiveBufferBytes.
tl::expected<std::shared_ptr<DatagramSocket>, boost::system::error_code> bind_udp(
    const boost::asio::any_io_executor& executor, const Udp::endpoint& address);

// One datagram already queued on `socket` (a native descriptor), without waiting: would_block
// when none is.
Received receive_waiting(int socket, std::span<std::uint8_t> buffer);
// The datagrams already queued on `socket`, as DatagramSocket::try_receive_many answers them, in
// one system call.
std::size_t receive_many_waiting(int socket, std::span<const std::span<std::uint8_t>> buffers,
                                 std::span<Received> got);
// Sends `datagrams` on `socket` (a native descriptor), as DatagramSocket::send_many does, in as
// few system calls as the system takes them in.
void send_many_on(int socket, std::span<Outgoing> datagrams);

// "10.0.0.2:53", "[fd00::1]:53".
std::string endpoint_text(const Udp::endpoint& endpoint);

}  // namespace vorn::overlay::dns
