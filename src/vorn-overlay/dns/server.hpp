// The node's embedded UDP DNS responder. One listener task per bound socket answers service,
// task and alias names from the endpoint table, looking only at the networks of the task that
// asks (found by its source address in the scope table); every other name is forwarded to the
// upstream resolvers through their shared exchanges, a bounded number at once and the rest
// waiting their turn, each client address in its own line (forward_queue.hpp), and their answer
// relayed unchanged but for the client's own ID. Each client address has its share of datagrams
// (shares.hpp); beyond it they are dropped unread, so that one task flooding the responder
// neither starves the others nor floods the upstreams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-overlay/dns/datagram.hpp"
#include "vorn-overlay/dns/endpoints.hpp"
#include "vorn-overlay/dns/scopes.hpp"
#include "vorn-overlay/dns/shares.hpp"

namespace vorn::overlay::dns {

struct DnsServerConfig {
  std::vector<Udp::endpoint> listeners;
  std::chrono::milliseconds upstream_timeout{2000};  // per upstream, after the send
  std::size_t max_upstreams = 2;                     // tried for one forwarded query
  std::size_t forward_permits = 256;                 // forwards in flight, over all listeners
  std::size_t forward_waiting = 4096;                // forwards waiting for one of those places
  std::uint32_t ttl = 30;
  std::vector<Udp::endpoint> upstreams;  // in the order they are tried
  EndpointTable endpoints;
  ScopeTable scopes;
  CancellationToken cancel;  // stops every listener
};

struct DnsServerError {
  enum class Kind { bind, no_listeners };
  Kind kind = Kind::no_listeners;
  Udp::endpoint address;
  boost::system::error_code error;
  std::string text() const;
};

class DnsServer {
 public:
  struct Shared;

  DnsServer(DnsServer&&) noexcept = default;
  DnsServer& operator=(DnsServer&&) noexcept = default;
  ~DnsServer();

  // Binds every listener and starts its task; nothing stays bound when one fails. `share` is
  // each client address's share of the datagrams, over all listeners.
  static tl::expected<DnsServer, DnsServerError> bind(const boost::asio::any_io_executor& executor,
                                                      DnsServerConfig config,
                                                      SourceShare share = {});
  static tl::expected<DnsServer, DnsServerError> bind_with(
      const boost::asio::any_io_executor& executor, DnsServerConfig config,
      const DatagramBinder& binder, SourceShare share = {});

  // The bound addresses, in listener order.
  const std::vector<Udp::endpoint>& addresses() const noexcept { return addresses_; }
  // True while no listener has stopped; a listener that gave up after repeated receive failures
  // makes the server count as not running, so its owner binds it again.
  bool all_listening() const;

  // After the configuration's token was cancelled: waits for the listener tasks in order, then
  // for the forwards still in flight (each ends within max_upstreams x upstream_timeout), and
  // closes the listener and upstream sockets. Once it returns no socket of this server is open, so
  // the same addresses can be bound again at once.
  boost::asio::awaitable<void> join();

 private:
  DnsServer() = default;

  std::vector<Udp::endpoint> addresses_;
  std::vector<std::shared_ptr<DatagramSocket>> sockets_;
  std::vector<JoinHandle<void>> listeners_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn::overlay::dns
