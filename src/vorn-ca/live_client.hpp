// The mutual-TLS client side of the live identity, for internal gRPC channels. Each channel gets
// credentials built from the identity current when the channel is made; the server's certificate
// is checked against the live anchors at every handshake, pinned to the name fixed here (not the
// dialled address), and must name this node's cluster. Pools rebuild channels made before the
// latest `LiveIdentity::swap` (see `LiveIdentity::generation`).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorn-base/async/clock.hpp"
#include "vorn-ca/live.hpp"

namespace grpc {
class Channel;
class ChannelArguments;
class ChannelCredentials;
}  // namespace grpc

namespace vorn::ca {

inline constexpr std::string_view kManagerServerName = "vorn-manager";
// At most one refusal diagnosis per verifier in this many seconds.
inline constexpr std::uint64_t kDiagnosisIntervalSecs = 60;

// How the channels between cluster nodes (managers' peers, agents' sessions) dial and watch their
// connections. A server of these channels accepts the keep-alive pings
// (proto::kMinPingIntervalAcceptedMs stays below kKeepaliveTime).
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kInitialReconnectBackoff{500};
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{2000};
inline constexpr std::chrono::milliseconds kKeepaliveTime{2000};
inline constexpr std::chrono::milliseconds kKeepaliveTimeout{3000};

class LiveClientConfig {
 public:
  const std::shared_ptr<LiveIdentity>& live() const noexcept { return live_; }
  const std::string& expected() const noexcept { return expected_; }

  // Credentials holding the current key and chain, with the live server verifier.
  std::shared_ptr<grpc::ChannelCredentials> credentials() const;
  // The name override, no per-call host check, a channel-local subchannel pool, the bounded
  // reconnect back-off and the keep-alive pings above.
  void apply_channel_arguments(grpc::ChannelArguments& args) const;
  // A channel to `target` ("host:port") with both of the above.
  std::shared_ptr<grpc::Channel> create_channel(const std::string& target) const;

 private:
  friend LiveClientConfig live_client_config(std::shared_ptr<LiveIdentity>, std::string_view,
                                             std::shared_ptr<Clock>);
  LiveClientConfig(std::shared_ptr<LiveIdentity> live, std::string expected,
                   std::shared_ptr<Clock> clock);

  std::shared_ptr<LiveIdentity> live_;
  std::string expected_;
  std::shared_ptr<Clock> clock_;
  // The verifier's `last_diagnosis`, shared by the channels of this configuration.
  std::shared_ptr<std::atomic<std::uint64_t>> last_diagnosis_;
};

// `server_name` must be a DNS name or an IP address text (ServerName otherwise). The clock gives
// the verification time and the diagnosis rate limit. Throws TlsError.
LiveClientConfig live_client_config(std::shared_ptr<LiveIdentity> live,
                                    std::string_view server_name = kManagerServerName,
                                    std::shared_ptr<Clock> clock = Clock::system());

}  // namespace vorn::ca
