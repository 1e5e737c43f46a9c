// The node's networking parts: the address manager, the overlay manager and the proxy of
// published ports.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-net/proxy.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::node {

// The addresses of this node's networks as last recorded.
class LocalIpam {
 public:
  virtual ~LocalIpam() = default;
  virtual std::optional<core::Ipv4Addr> address_of(std::string_view network,
                                                   const core::Id& task_id) const = 0;
  virtual std::optional<net::SubnetV4> subnet(std::string_view network) const = 0;
};

// The address manager: reads its state afresh on each open.
class AddressManager {
 public:
  virtual ~AddressManager() = default;
  // The addresses recorded under `dir` for networks drawn from `pool`; blocking. Throws on
  // failure.
  virtual std::shared_ptr<const LocalIpam> open(const std::filesystem::path& dir,
                                                net::SubnetV4 pool) const = 0;
  // What `open` answers when the manager holds it in memory and can tell it without blocking;
  // null when only `open` can.
  virtual std::shared_ptr<const LocalIpam> held(const std::filesystem::path& /*dir*/,
                                                net::SubnetV4 /*pool*/) const {
    return nullptr;
  }
};

// The overlay networks' data plane on this node.
class OverlayManager {
 public:
  virtual ~OverlayManager() = default;
};

// The proxy that serves the published ports of this node's tasks.
using PortProxy = net::ProxyManager;

}  // namespace vorn::node
