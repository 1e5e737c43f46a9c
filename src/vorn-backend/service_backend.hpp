// ServiceBackend: the service family of the engine backend, services and their tasks
// (services.cpp).
#pragma once

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/backend_access.hpp"

namespace vorn::backend {

class ServiceBackend final : public api::ServiceOperations {
 public:
  explicit ServiceBackend(const BackendAccess& access) : access_(access) {}

  VORN_SERVICE_OPERATIONS(VORN_OVERRIDE_OPERATION)

 private:
  const BackendAccess& access_;
};

}  // namespace vorn::backend
