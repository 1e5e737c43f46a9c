// The client-side gRPC channels a node opens to managers: mutual TLS on the node's live identity
// (cached per address), the co-located dispatcher socket, and the two a joining node uses before
// it holds a certificate: one pinned to the cluster root for the name "vorn-ca", and one that
// accepts any server certificate (the server must still hold its key), for the root CA fetch.
//
// Every channel connects lazily: creating one touches no network.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/live_client.hpp"

namespace grpc {
class Channel;
}

namespace vorn::daemon {

inline constexpr std::string_view kPinnedServerName = "vorn-ca";

class ChannelError : public Error {
 public:
  enum class Kind { Address, Tls };
  // "cannot dial {addr}: {reason}"
  static ChannelError address(std::string_view addr, std::string_view reason);
  // "TLS configuration for {addr}: {source}"
  static ChannelError tls(std::string_view addr, const Error& source);
  Kind kind() const noexcept { return kind_; }

 private:
  ChannelError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// Mutual TLS to managers on the live identity; copies share the configuration and the cache.
class MtlsChannels {
 public:
  // Throws ChannelError (Tls, addr "vorn-manager").
  static MtlsChannels create(std::shared_ptr<ca::LiveIdentity> live);
  // The cached channel for this exact address text, made on first use. Throws ChannelError.
  std::shared_ptr<grpc::Channel> channel(const std::string& addr) const;

 private:
  struct Cache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<grpc::Channel>, std::less<>> channels;
  };
  explicit MtlsChannels(std::shared_ptr<const ca::LiveClientConfig> config)
      : config_(std::move(config)), cache_(std::make_shared<Cache>()) {}
  std::shared_ptr<const ca::LiveClientConfig> config_;
  std::shared_ptr<Cache> cache_;
};

// No TLS, to the co-located dispatcher socket at `path`.
std::shared_ptr<grpc::Channel> local_channel(const std::string& path);

// TLS trusting only the roots of `root_pem` for the name "vorn-ca", whatever address was dialled;
// no client certificate. Throws ChannelError (Tls) before dialling when the roots are unusable.
std::shared_ptr<grpc::Channel> pinned_tls_channel(const std::string& addr,
                                                  std::string_view root_pem);

// TLS that accepts any server chain; the handshake still proves the server holds the key of the
// certificate it shows. Only for the root CA fetch of a join. Throws ChannelError.
std::shared_ptr<grpc::Channel> unverified_tls_channel(const std::string& addr);

}  // namespace vorn::daemon
