// The userspace proxy of published TCP ports whose service asks for the PROXY protocol: one
// listener on 0.0.0.0 per such port, a round-robin choice of task endpoints per connection, a
// PROXY protocol v2 header naming the client, then bytes relayed both ways. The port sweep is the
// only caller that changes it; it hands over the whole wanted set on every pass.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vorn-base/async/async_mutex.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-core/net.hpp"
#include "vorn-net/pf_rules.hpp"
#include "vorn-node/network.hpp"

namespace vorn::net {

inline constexpr std::string_view kProxyTarget = "vornd::proxy";

// Bytes each copy direction of a relayed connection reads at once.
inline constexpr std::size_t kProxyCopyBuffer = 64 * 1024;

// A proxied port, a member (a task's address and its target port) and what the port sweep wants
// served, as the node's port proxy takes them.
using ProxyKey = node::ProxyKey;
using ProxyEndpoint = node::ProxyEndpoint;
using ProxyWanted = node::ProxyWanted;

// The PROXY protocol v2 header: 28 bytes (PROXY, TCP over IPv4) when both ends are IPv4,
// otherwise the 16-byte LOCAL header without addresses.
std::vector<std::uint8_t> proxy_v2_header(const boost::asio::ip::tcp::endpoint& source,
                                          const boost::asio::ip::tcp::endpoint& destination);

// The handle of one listener, shared by its accept loop and every relay it started.
class ProxyPort {
 public:
  using Members = std::vector<boost::asio::ip::tcp::endpoint>;

  explicit ProxyPort(CancellationToken token);

  // The next member in rotation, or none with an empty list. The counter is kept across member
  // list replacements.
  std::optional<boost::asio::ip::tcp::endpoint> pick() const;
  // Replaces the member list as a whole.
  void set_members(Members members) const;
  std::shared_ptr<const Members> members() const;
  // Cancelled when the listener is removed.
  const CancellationToken& token() const noexcept { return token_; }

 private:
  struct State {
    mutable std::shared_mutex mutex;
    std::shared_ptr<const Members> members = std::make_shared<const Members>();
    std::atomic<std::size_t> cursor{0};
  };
  std::shared_ptr<State> state_;
  CancellationToken token_;
};

class ProxyManager final : public node::PortProxy {
 public:
  // A manager without listeners; `shutdown` ends every accept loop it starts.
  static std::shared_ptr<ProxyManager> create(CancellationToken shutdown);
  explicit ProxyManager(CancellationToken shutdown) : shutdown_(shutdown.child()) {}
  // Ends the accept loops (relays run on to their end).
  ~ProxyManager() { shutdown_.cancel(); }
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Makes the listeners equal to the tcp keys of `wanted` and their members equal to its
  // endpoints; a port that cannot be bound is tried again on the next call. Never fails.
  // Listeners are started on the caller's executor.
  boost::asio::awaitable<void> update(ProxyWanted wanted) override;
  // The keys listened on now.
  boost::asio::awaitable<std::vector<ProxyKey>> listening();

 private:
  // Binds 0.0.0.0:<port> and starts its accept loop. Throws boost::system::system_error.
  boost::asio::awaitable<ProxyPort> listen(std::uint16_t port);

  CancellationToken shutdown_;
  AsyncMutex ports_mutex_;
  std::map<ProxyKey, ProxyPort> ports_;
};

// One accepted connection: at most two members tried (never one twice), then the header and the
// relay. Each direction's end of stream is passed on as a half-close.
boost::asio::awaitable<void> relay(ProxyPort port, boost::asio::ip::tcp::socket client,
                                   boost::asio::ip::tcp::endpoint peer);

// Writes the header to `upstream`, then copies both ways until both directions ended; closes
// both. Throws only when the header cannot be written.
boost::asio::awaitable<void> splice(boost::asio::ip::tcp::socket& client,
                                    boost::asio::ip::tcp::socket& upstream,
                                    const boost::asio::ip::tcp::endpoint& peer,
                                    const boost::asio::ip::tcp::endpoint& member);

}  // namespace vorn::net
