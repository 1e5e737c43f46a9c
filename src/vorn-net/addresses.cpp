#include "vorn-net/addresses.hpp"

namespace vorn::net {

std::optional<core::Ipv4Addr> ReadOnlyIpam::address_of(std::string_view network,
                                                       const core::Id& task_id) const {
  return ipam_.address_of(network, task_id.str());
}

std::optional<core::Ipv4Cidr> ReadOnlyIpam::subnet(std::string_view network) const {
  return ipam_.subnet(network);
}

std::shared_ptr<const node::LocalIpam> LocalAddresses::open(const std::filesystem::path& dir,
                                                            core::Ipv4Cidr pool) const {
  if (auto copied = held(dir, pool)) return copied;
  auto ipam = LocalIpam::open_with_pool(dir, pool, pool.prefix_len());
  if (!ipam) throw std::move(ipam.error());
  return std::make_shared<const ReadOnlyIpam>(std::move(*ipam));
}

std::shared_ptr<const node::LocalIpam> LocalAddresses::held(const std::filesystem::path& dir,
                                                            core::Ipv4Cidr pool) const {
  // The manager's plan is the truth its files follow: a copy of it answers without reading and
  // parsing every network file again.
  if (manager_ && manager_->config().ipam_dir == dir && manager_->config().pool == pool) {
    // Comparing the networks costs far less than copying them; the copy is made only after a
    // change.
    std::shared_ptr<const ReadOnlyIpam> copied;
    {
      const std::lock_guard lock(copied_mutex_);
      copied = copied_;
    }
    const auto ipam = manager_->ipam();
    if (copied && copied->plan().networks() == ipam->networks()) return copied;
    copied = std::make_shared<const ReadOnlyIpam>(LocalIpam(*ipam));
    const std::lock_guard lock(copied_mutex_);
    copied_ = copied;
    return copied;
  }
  return nullptr;
}

}  // namespace vorn::net
