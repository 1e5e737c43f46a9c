// The NodeCA bootstrap endpoint: the NodeCA service over server-authenticated TLS on the listen
// port plus one, for nodes that hold no certificate yet.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/async/cancel.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-net/addr.hpp"
#include "vornd-identity/bootstrap_server.hpp"
#include "vornd-identity/identity.hpp"

namespace vorn::daemon {

// The listen address with the port plus one (a listen port of 65535 has no such port: none).
std::optional<net::SocketAddr> bootstrap_addr_of(const net::SocketAddr& listen);

// A manager's bootstrap endpoint: its cluster address with the port plus one (an address without a
// usable port as it is).
std::string ca_endpoint_of(std::string_view addr);

// Binds the bootstrap address and serves `service` there until `token` is cancelled. Never
// throws: a failure logs the ERROR event and answers none.
boost::asio::awaitable<std::optional<BootstrapServer>> start_bootstrap_ca(
    net::SocketAddr listen, std::shared_ptr<ca::LiveIdentity> live, NodeCaService service,
    CancellationToken token);

}  // namespace vorn::daemon
