// Objects the allocator tests build their store views from.
#pragma once

#include <memory>
#include <string>

#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-core/network.hpp"

namespace vorn::orchestrator::allocator::testutil {

// An overlay network with the id id_n(n), version 5 and the given creation second.
inline std::shared_ptr<core::Network> overlay_network(std::uint64_t n, std::string name,
                                                      std::int64_t created = 0) {
  auto network = std::make_shared<core::Network>();
  network->id = cluster::testutil::id_n(n);
  network->meta.version.value = 5;
  network->meta.created_at.seconds = created;
  network->spec.annotations.name = std::move(name);
  network->spec.driver = core::NetworkDriver::Overlay;
  return network;
}

}  // namespace vorn::orchestrator::allocator::testutil
