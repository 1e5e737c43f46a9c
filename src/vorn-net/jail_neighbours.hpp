// Permanent link-layer entries inside a task's jail. Only a process attached to the jail can write
// its table, so the network manager is handed one way of doing it; the daemon's is the jail ARP
// helper child of the overlay data plane.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"

namespace vorn::net {

// A jail's table refused an entry, or could not be reached.
class NeighbourError : public Error {
 public:
  using Error::Error;
};

class JailNeighbours {
 public:
  virtual ~JailNeighbours() = default;
  // Makes `address` resolve to `mac` for good inside `jail`: no ARP the jail's neighbours send
  // changes it. Throws NeighbourError.
  virtual boost::asio::awaitable<void> pin(std::string jail, core::Ipv4Addr address,
                                           core::MacAddr mac) = 0;
};

}  // namespace vorn::net
