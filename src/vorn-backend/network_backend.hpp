// NetworkBackend: the network family of the engine backend (networks.cpp).
#pragma once

#include <string_view>
#include <utility>

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/backend_access.hpp"

namespace vorn::backend {

class NetworkBackend final : public api::NetworkOperations {
 public:
  explicit NetworkBackend(const BackendAccess& access) : access_(access) {}

  VORN_NETWORK_OPERATIONS(VORN_OVERRIDE_OPERATION)

 private:
  // Removes a network that no task or service uses.
  Op<void> remove_unused_network(std::string_view reference) const;
  // The network and the container's task, resolved in one view.
  std::pair<core::Network, core::Task> resolve_attachment(std::string_view network,
                                                          std::string_view container) const;

  const BackendAccess& access_;
};

}  // namespace vorn::backend
