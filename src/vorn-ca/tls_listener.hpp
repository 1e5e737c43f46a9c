// The TLS front of the internal gRPC servers. gRPC's own TLS cannot read the live identity per
// handshake, so the listener terminates TLS itself: an accept loop, one handshake task per
// connection under a 10 s timer, then the plaintext goes through a socket pair whose far end is
// handed to a port-less grpc::Server, with a pump copying bytes both ways.
//
// Limits: at most 256 handshakes in progress per listener and 16 per source address, so no one
// can pin descriptors by opening idle connections. When an address holds its 16, the oldest of
// its connections that has not sent its ClientHello yet is closed to make room for the new one;
// when all 16 are past their ClientHello, the new connection is closed at once. When every slot
// of the listener is taken, the oldest silent connection of any address makes room; only when
// every handshake in progress is past its ClientHello does accepting wait for a slot. A valid
// peer therefore gets through beside any number of silent connections, from its own address too.
//
// The relay reads the plaintext HTTP/2 (http2_guard.hpp) and closes a connection whose client
// declares a gRPC message over `max_message_bytes`, before the message is received: gRPC itself
// would take the whole message in first.
//
// Handlers find who called through the PeerRegistry: gRPC names the connection "fd:N" (its end
// of the socket pair), and the registry maps that to the chain verified in the handshake. An
// entry is set before gRPC sees the connection and removed only by the pump that set it
// (descriptor numbers are reused).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-ca/live.hpp"
#include "vorn-ca/tls.hpp"

namespace boost::asio {
class io_context;
}
namespace grpc {
class Server;
}

namespace vorn::ca {

// Which log lines a listener writes: those of the internal mutual-TLS server, or those of the
// NodeCA bootstrap endpoint.
enum class ListenerLog { InternalServer, NodeCaBootstrap };
// Their targets: the internal server's lines go under the cluster server's target.
inline constexpr std::string_view kInternalServerTarget = "vorn_cluster::server";
inline constexpr std::string_view kBootstrapTarget = "vornd::cluster::async_stream";

struct TlsListenerLimits {
  std::size_t max_handshakes = 256;
  std::size_t max_handshakes_per_address = 16;
  std::chrono::milliseconds handshake_timeout{10'000};
  // The gRPC servers behind the listener take messages up to twice the 4 MiB service limit, so
  // that a service answers a message just over its limit itself; anything larger never comes.
  std::uint64_t max_message_bytes = 8 * 1024 * 1024;
  // Client streams one connection may hold open at once, as the relay counts them (gRPC refuses
  // streams beyond its own, smaller limit).
  std::size_t max_open_streams = 4096;
};

class PeerRegistry {
 public:
  // The verified chain (DER, leaf first; empty without a client certificate) of the connection
  // that gRPC calls `peer`.
  std::optional<std::vector<std::string>> chain(std::string_view peer) const;
  std::size_t size() const;

  // What the leaf certificate of the connection `peer` names: nullopt when the connection is
  // unknown, a null pointer when its chain is empty. Read from the certificate once per
  // connection and kept with its entry, so the calls after the first parse nothing.
  using Leaf = tl::expected<PeerIdentity, PeerIdentityError>;
  std::optional<std::shared_ptr<const Leaf>> identity(std::string_view peer) const;

  // The remote socket address ("ip:port", "[ip6]:port") of the connection that gRPC calls
  // `peer`, when known.
  std::optional<std::string> remote(std::string_view peer) const;

  // Records the chain of gRPC's descriptor `fd` and the connection's remote address; the ticket
  // identifies this entry.
  std::uint64_t set(int fd, std::vector<std::string> chain, std::string remote = {});
  // Removes the entry of `fd` when it is still the one `ticket` set.
  void erase(int fd, std::uint64_t ticket);

 private:
  struct Entry {
    std::uint64_t ticket;
    std::vector<std::string> chain;
    std::string remote;
    // The leaf's identity once something asked for it.
    std::shared_ptr<const Leaf> identity;
  };
  mutable std::mutex mutex_;
  // Mutable for the identities kept as they are first read.
  mutable std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_ticket_ = 1;
};

// Whether a failed handshake is the peer's certificate being refused (missing or not verified):
// from OpenSSL's error code, or from an error text.
bool is_certificate_rejection(unsigned long openssl_error) noexcept;
bool is_certificate_rejection(std::string_view error_text) noexcept;

class TlsListener {
 public:
  // Binds `address`:`port` (0 picks one) and accepts on `io`. `server` must outlive the
  // listener. Throws vorn::Error naming the address when binding fails.
  static std::shared_ptr<TlsListener> start(boost::asio::io_context& io, const std::string& address,
                                            std::uint16_t port,
                                            std::shared_ptr<ServerTlsConfig> tls,
                                            grpc::Server* server,
                                            std::shared_ptr<PeerRegistry> peers, ListenerLog log,
                                            TlsListenerLimits limits = {});
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Stops accepting. Open connections carry on; handshakes in progress finish but are no longer
  // handed to the server, which may be shut down once this returns.
  void stop();

  struct State;

 private:
  TlsListener(std::shared_ptr<State> state, std::uint16_t port)
      : state_(std::move(state)), port_(port) {}
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

}  // namespace vorn::ca
