// The node's address manager (vorn-node) over the address plan: the engine backend reads task
// addresses and network subnets through it, from the network manager's plan held in memory or
// from the plan's files.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "vorn-net/ipam.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-node/network.hpp"

namespace vorn::net {

// The backend's view of the address plan: the network files as they were when it was opened.
class ReadOnlyIpam final : public node::LocalIpam {
 public:
  explicit ReadOnlyIpam(net::LocalIpam ipam) : ipam_(std::move(ipam)) {}
  std::optional<core::Ipv4Addr> address_of(std::string_view network,
                                           const core::Id& task_id) const override;
  std::optional<core::Ipv4Cidr> subnet(std::string_view network) const override;
  const net::LocalIpam& plan() const noexcept { return ipam_; }

 private:
  net::LocalIpam ipam_;
};

// A read-only plan on each call: a copy of the network manager's plan when it is the
// one asked for (the last copy handed out again while the plan still holds the same networks),
// else the files opened afresh (blocking). Keeps the network manager alive with the
// node runtime that holds it.
class LocalAddresses final : public node::AddressManager {
 public:
  explicit LocalAddresses(std::shared_ptr<NetworkManager> manager) : manager_(std::move(manager)) {}
  // Throws net::IpamError.
  std::shared_ptr<const node::LocalIpam> open(const std::filesystem::path& dir,
                                              core::Ipv4Cidr pool) const override;
  // The copy of the manager's plan when it is the one asked for.
  std::shared_ptr<const node::LocalIpam> held(const std::filesystem::path& dir,
                                              core::Ipv4Cidr pool) const override;

 private:
  std::shared_ptr<NetworkManager> manager_;
  mutable std::mutex copied_mutex_;
  mutable std::shared_ptr<const ReadOnlyIpam> copied_;
};

}  // namespace vorn::net
