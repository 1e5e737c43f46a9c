// SecretBackend: the secret family of the engine backend, secrets and configs (secrets.cpp).
#pragma once

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/backend_access.hpp"

namespace vorn::backend {

class SecretBackend final : public api::SecretOperations {
 public:
  explicit SecretBackend(const BackendAccess& access) : access_(access) {}

  VORN_SECRET_OPERATIONS(VORN_OVERRIDE_OPERATION)

 private:
  const BackendAccess& access_;
};

}  // namespace vorn::backend
