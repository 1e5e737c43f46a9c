/*
 * Hands out pooled gRPC channels by peer address and tracks when each member last answered. A
 * `channel` call reads the identity's generation, looks the address up under the mutex, and on a
 * miss or an older generation checks the address and builds a replacement without holding the
 * lock. Copies of either class reach the same state through a shared pointer, so a `forget`
 * through one copy is seen by the others.
 */
#include "vorn-cluster/transport/peer_channels.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/channel_arguments.h>

#include <charconv>

#include "vorn-ca/live_client.hpp"
#include "vorn-cluster/transport/transport_codec.hpp"
#include "vorn-proto/client.hpp"

namespace vorn::cluster::transport {

struct PeerChannels::State {
  State(ca::LiveClientConfig c, std::shared_ptr<ca::LiveIdentity> l)
      : config(std::move(c)), live(std::move(l)) {}
  struct Pooled {
    std::shared_ptr<grpc::Channel> channel;
    // Value of the identity's generation read before this channel was built. An entry is served
    // only while it equals the current one.
    std::uint64_t generation = 0;
  };
  ca::LiveClientConfig config;
  std::shared_ptr<ca::LiveIdentity> live;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Pooled> channels;
};

std::string peer_address_problem(std::string_view addr) {
  if (addr.empty()) return "empty address";
  std::string_view host;
  std::string_view port;
  if (addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return "unclosed '[' in the host";
    // For "[a:b]:80", `close` is 4, so the host is the 3 characters "a:b" and the port starts at
    // index 6.
    host = addr.substr(1, close - 1);
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return "missing port";
    port = addr.substr(close + 2);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return "missing port";
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // The split is at the last colon, so "a:b:80" gives host "a:b"; the colon left over shows that
    // the brackets are missing.
    if (host.find(':') != std::string_view::npos) return "an IPv6 host must be in brackets";
  }
  if (host.empty()) return "empty host";
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '"' ||
        c == '\\') {
      return "invalid character in the host";
    }
  }
  if (port.empty()) return "empty port";
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "80x", which from_chars would otherwise accept as
  // 80; overflow is reported through `ec`.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return "invalid port number";
  }
  return {};
}

PeerChannels PeerChannels::create(std::shared_ptr<ca::LiveIdentity> live) {
  try {
    auto config = ca::live_client_config(live, ca::kManagerServerName);
    return PeerChannels(std::make_shared<State>(std::move(config), std::move(live)));
  } catch (const ca::TlsError& e) {
    throw TransportError::tls(e);
  }
}

std::shared_ptr<grpc::Channel> PeerChannels::channel(const std::string& addr) const {
  // Read before the channel is built. If the identity is swapped meanwhile, the new entry carries
  // the old number and is rebuilt at the next call, instead of passing for current.
  const std::uint64_t generation = state_->live->generation();
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->channels.find(addr);
    if (it != state_->channels.end() && it->second.generation == generation) {
      return it->second.channel;
    }
  }
  if (auto problem = peer_address_problem(addr); !problem.empty()) {
    throw TransportError::invalid_peer_address(addr, problem);
  }
  grpc::ChannelArguments args;
  state_->config.apply_channel_arguments(args);
  proto::apply_channel_arguments(args);
  auto made = grpc::CreateCustomChannel(addr, state_->config.credentials(), args);
  std::lock_guard lock(state_->mutex);
  auto& slot = state_->channels[addr];
  // The lock was free during the build, so another caller may have stored a channel first. With 5
  // in the slot and 4 here, the stored one wins and `made` is dropped.
  if (slot.channel && slot.generation >= generation) return slot.channel;
  slot.channel = std::move(made);
  slot.generation = generation;
  return slot.channel;
}

void PeerChannels::forget(const std::string& addr) const {
  // Declared before the lock, so it is destroyed after the mutex is released and a channel's
  // teardown cannot hold up other callers.
  std::shared_ptr<grpc::Channel> dropped;
  std::lock_guard lock(state_->mutex);
  auto it = state_->channels.find(addr);
  if (it == state_->channels.end()) return;
  dropped = std::move(it->second.channel);
  state_->channels.erase(it);
}

std::size_t PeerChannels::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->channels.size();
}

PeerLiveness::PeerLiveness() : state_(std::make_shared<State>()) {}

void PeerLiveness::record_success(std::uint64_t member) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(state_->mutex);
  state_->last[member] = now;
}

void PeerLiveness::forget(std::uint64_t member) {
  std::lock_guard lock(state_->mutex);
  state_->last.erase(member);
}

bool PeerLiveness::is_active(std::uint64_t member, std::chrono::nanoseconds window) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(state_->mutex);
  auto it = state_->last.find(member);
  if (it == state_->last.end()) return false;
  // `now` is taken before the lock, so a success recorded in between gives a negative age, which
  // still counts as active.
  return now - it->second <= window;
}

}  // namespace vorn::cluster::transport
