// VolumeBackend: the volume family of the engine backend (volumes.cpp), and the volumes of a
// container its create makes and its removal takes away.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/backend_access.hpp"

namespace vorn::backend {

class VolumeBackend final : public api::VolumeOperations {
 public:
  explicit VolumeBackend(const BackendAccess& access) : access_(access) {}

  VORN_VOLUME_OPERATIONS(VORN_OVERRIDE_OPERATION)

  // Makes on this node every named volume of `container` it does not hold yet, and names and
  // makes every anonymous one, labelled anonymous; the names made. On a failure the ones made go
  // again and the error is thrown.
  Op<std::vector<std::string>> make_container_volumes(core::ContainerSpec& container) const;
  // The mount points of the volumes among `mounts` that this node holds, by name; none when the
  // volumes cannot be listed.
  Op<api::Labels> volume_mountpoints(const std::vector<core::Mount>& mounts) const;
  // Removes the anonymous volumes among a removed container's `mounts` that no other container
  // names, waiting (at most containers::kVolumeReleaseWait) while the node still holds one mounted;
  // what cannot go stays, with a WARN.
  Op<void> remove_anonymous_volumes(const std::vector<core::Mount>& mounts) const;
  // Removes the volumes a create made for a container that was not created, but none a stored
  // task names; failures are logged.
  Op<void> remove_made_volumes(const std::vector<std::string>& made) const;

 private:
  // The volumes the store's tasks name (this node's task database on a worker), each with the ids
  // of the containers that name it; with `templates` also those services' task templates name
  // (with no container).
  Op<std::map<std::string, std::vector<std::string>>> volume_users(bool templates) const;

  const BackendAccess& access_;
};

}  // namespace vorn::backend
