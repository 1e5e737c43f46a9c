// The pool of mutual-TLS gRPC channels to the other managers, one per peer address and shared by
// every caller, and the time each consensus member last answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace grpc {
class Channel;
}

namespace vorn::ca {
class LiveIdentity;
class LiveClientConfig;
}  // namespace vorn::ca

namespace vorn::cluster::transport {

// Copies share one pool. A channel dials lazily, on its first call, and is kept until a caller
// forgets it (after a call that ended Unknown, Internal or Unavailable) or until the identity is
// swapped: a channel made before the latest swap is replaced at the next `channel` call.
class PeerChannels {
 public:
  // Builds the client TLS configuration for the server name "vorn-manager". Throws
  // TransportError (Tls).
  static PeerChannels create(std::shared_ptr<ca::LiveIdentity> live);

  // The pooled channel of `addr` ("host:port", kept exactly as given), made on first use.
  // Throws TransportError (InvalidPeerAddress); never connects.
  std::shared_ptr<grpc::Channel> channel(const std::string& addr) const;
  // Drops the pooled channel of `addr`, if any.
  void forget(const std::string& addr) const;
  // How many channels are pooled.
  std::size_t size() const;

  struct State;

 private:
  explicit PeerChannels(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Why "host:port" is not a usable endpoint, or empty when it is.
std::string peer_address_problem(std::string_view addr);

// When each consensus member last answered a consensus RPC (monotonic time). Copies share it.
class PeerLiveness {
 public:
  PeerLiveness();
  void record_success(std::uint64_t member);
  void forget(std::uint64_t member);
  // Whether `member` answered within `window` (the bound counts as active).
  bool is_active(std::uint64_t member, std::chrono::nanoseconds window) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> last;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorn::cluster::transport
