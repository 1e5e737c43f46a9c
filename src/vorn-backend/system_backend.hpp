// SystemBackend: the system family of the engine backend: the engine events (events.cpp) and the
// counts of the system information (counts.cpp).
#pragma once

#include <cstdint>

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/backend_access.hpp"

namespace vorn::backend {

class SwarmBackend;

class SystemBackend final : public api::SystemOperations {
 public:
  // The system summary tells the swarm status as `swarm` reads it.
  SystemBackend(const BackendAccess& access, const SwarmBackend& swarm)
      : access_(access), swarm_(swarm) {}

  VORN_SYSTEM_OPERATIONS(VORN_OVERRIDE_OPERATION)

 private:
  // The container counts of the system information as a worker tells them, from its task
  // database; the image count is left at zero.
  Op<api::Counts> local_container_counts() const;
  // How many images the image store holds; zero when it cannot be read.
  Op<std::int64_t> image_count() const;

  const BackendAccess& access_;
  const SwarmBackend& swarm_;
};

}  // namespace vorn::backend
