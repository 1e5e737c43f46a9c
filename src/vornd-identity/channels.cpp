/*
 * Builds the gRPC channels a node uses to reach managers. Channels dialled by address pass
 * check_address first, because gRPC connects lazily and would report a bad address only at the
 * first call. MtlsChannels keeps one channel per address text, while the other functions make a
 * new one each time.
 */
#include "vornd-identity/channels.hpp"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "vorn-ca/tls.hpp"

namespace vorn::daemon {

namespace {

// What a URI authority cannot hold; gRPC would only fail at the first call.
std::optional<std::string> address_problem(std::string_view addr) {
  if (addr.empty()) return "empty address";
  for (const char c : addr) {
    // The cast keeps bytes from 0x80 up from comparing as negative numbers, which would refuse
    // them as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' ||
        c == '@' || c == '\\') {
      return fmt::format("invalid character '{}' in the authority", c);
    }
  }
  return std::nullopt;
}

void check_address(std::string_view addr) {
  if (auto problem = address_problem(addr)) throw ChannelError::address(addr, *problem);
}

grpc::ChannelArguments base_arguments() {
  grpc::ChannelArguments args;
  // Each channel its own connection, so one cache entry is one connection.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  // Leaves at least one second between connection attempts.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  return args;
}

}  // namespace

ChannelError ChannelError::address(std::string_view addr, std::string_view reason) {
  return ChannelError(Kind::Address, fmt::format("cannot dial {}: {}", addr, reason));
}

ChannelError ChannelError::tls(std::string_view addr, const Error& source) {
  return ChannelError(Kind::Tls,
                      fmt::format("TLS configuration for {}: {}", addr, source.message()),
                      std::make_exception_ptr(source));
}

MtlsChannels MtlsChannels::create(std::shared_ptr<ca::LiveIdentity> live) {
  try {
    return MtlsChannels(std::make_shared<const ca::LiveClientConfig>(
        ca::live_client_config(std::move(live), ca::kManagerServerName)));
  } catch (const ca::TlsError& e) {
    // No address has been dialled yet, so the error names the expected server name instead.
    throw ChannelError::tls(ca::kManagerServerName, e);
  }
}

std::shared_ptr<grpc::Channel> MtlsChannels::channel(const std::string& addr) const {
  {
    // The lock is not held while a channel is made. Two threads may both make one for the same
    // address; emplace keeps the first, and both callers get that one. A refused address throws
    // before it can enter the cache.
    const std::lock_guard lock(cache_->mutex);
    if (auto it = cache_->channels.find(addr); it != cache_->channels.end()) return it->second;
  }
  check_address(addr);
  auto made = config_->create_channel(addr);
  const std::lock_guard lock(cache_->mutex);
  auto [it, inserted] = cache_->channels.emplace(addr, std::move(made));
  return it->second;
}

std::shared_ptr<grpc::Channel> local_channel(const std::string& path) {
  grpc::ChannelArguments args = base_arguments();
  // A socket path gives no usable host name, so the authority is set by hand.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "localhost:2377");
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
}

std::shared_ptr<grpc::Channel> pinned_tls_channel(const std::string& addr,
                                                  std::string_view root_pem) {
  check_address(addr);
  // The roots are parsed only to report unusable ones now. gRPC receives the original text and
  // reads it itself.
  auto roots = ca::root_store(root_pem);
  if (!roots) throw ChannelError::tls(addr, roots.error());
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::string(root_pem);
  grpc::ChannelArguments args = base_arguments();
  // The chain must be valid for "vorn-ca", a name only manager certificates carry.
  args.SetSslTargetNameOverride(std::string(kPinnedServerName));
  return grpc::CreateCustomChannel(addr, grpc::SslCredentials(options), args);
}

std::shared_ptr<grpc::Channel> unverified_tls_channel(const std::string& addr) {
  check_address(addr);
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  grpc::ChannelArguments args = base_arguments();
  args.SetSslTargetNameOverride(std::string(kPinnedServerName));
  return grpc::CreateCustomChannel(addr, grpc::experimental::TlsCredentials(options), args);
}

}  // namespace vorn::daemon
