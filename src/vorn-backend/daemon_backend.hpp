// DaemonBackend: the daemon's engine backend. It assembles one class per family of operations
// (containers, images, volumes, networks, services, secrets, the swarm, the system) over one
// shared access to the cluster store and the node's parts (backend_access.hpp), and implements the
// engine API's seam by handing each operation to its family.
#pragma once

#include <memory>
#include <utility>

#include "vorn-api/backend/backend.hpp"
#include "vorn-backend/backend_access.hpp"
#include "vorn-backend/container_backend.hpp"
#include "vorn-backend/image_backend.hpp"
#include "vorn-backend/network_backend.hpp"
#include "vorn-backend/secret_backend.hpp"
#include "vorn-backend/service_backend.hpp"
#include "vorn-backend/swarm_backend.hpp"
#include "vorn-backend/system_backend.hpp"
#include "vorn-backend/volume_backend.hpp"

namespace vorn::backend {

struct BackendOptions {
  // The supervisor wait, the container waits and polls run on it.
  std::shared_ptr<Clock> clock = Clock::system();
  WaitSeams wait_seams;
};

// One operation handed to `family`: the call's own arguments are moved on (text is borrowed for
// the call as the seam says), and the family's awaitable is answered as it is, with no coroutine
// frame of its own.
#define VORN_HAND_OPERATION(family, result, name, parameters, ...)                                 \
  Op<result> name parameters const override {                                                      \
    return                                                                                         \
        [this](auto&&... arguments) { return family.name(std::move(arguments)...); }(__VA_ARGS__); \
  }
#define VORN_HAND_TO_CONTAINERS(...) VORN_HAND_OPERATION(containers_, __VA_ARGS__)
#define VORN_HAND_TO_IMAGES(...) VORN_HAND_OPERATION(images_, __VA_ARGS__)
#define VORN_HAND_TO_VOLUMES(...) VORN_HAND_OPERATION(volumes_, __VA_ARGS__)
#define VORN_HAND_TO_NETWORKS(...) VORN_HAND_OPERATION(networks_, __VA_ARGS__)
#define VORN_HAND_TO_SERVICES(...) VORN_HAND_OPERATION(services_, __VA_ARGS__)
#define VORN_HAND_TO_SECRETS(...) VORN_HAND_OPERATION(secrets_, __VA_ARGS__)
#define VORN_HAND_TO_SWARM(...) VORN_HAND_OPERATION(swarm_, __VA_ARGS__)
#define VORN_HAND_TO_SYSTEM(...) VORN_HAND_OPERATION(system_, __VA_ARGS__)

class DaemonBackend final : public api::Backend {
 public:
  // The slot is shared with the daemon and the cluster supervisor, the node runtime with the
  // daemon; the runtime has every part (the daemon's builder makes each, tests put doubles in).
  DaemonBackend(std::shared_ptr<ClusterSlot> slot, std::shared_ptr<const node::NodeRuntime> node,
                BackendOptions options = {});
  // The families hold the access by reference.
  DaemonBackend(const DaemonBackend&) = delete;
  DaemonBackend& operator=(const DaemonBackend&) = delete;

  VORN_CONTAINER_OPERATIONS(VORN_HAND_TO_CONTAINERS)
  VORN_IMAGE_OPERATIONS(VORN_HAND_TO_IMAGES)
  VORN_VOLUME_OPERATIONS(VORN_HAND_TO_VOLUMES)
  VORN_NETWORK_OPERATIONS(VORN_HAND_TO_NETWORKS)
  VORN_SERVICE_OPERATIONS(VORN_HAND_TO_SERVICES)
  VORN_SECRET_OPERATIONS(VORN_HAND_TO_SECRETS)
  VORN_SWARM_OPERATIONS(VORN_HAND_TO_SWARM)
  VORN_SYSTEM_OPERATIONS(VORN_HAND_TO_SYSTEM)

  const BackendAccess& access() const { return access_; }
  const ContainerBackend& containers() const { return containers_; }

 private:
  BackendAccess access_;
  VolumeBackend volumes_;
  ContainerBackend containers_;
  ImageBackend images_;
  NetworkBackend networks_;
  ServiceBackend services_;
  SecretBackend secrets_;
  SwarmBackend swarm_;
  SystemBackend system_;
};

#undef VORN_HAND_TO_CONTAINERS
#undef VORN_HAND_TO_IMAGES
#undef VORN_HAND_TO_VOLUMES
#undef VORN_HAND_TO_NETWORKS
#undef VORN_HAND_TO_SERVICES
#undef VORN_HAND_TO_SECRETS
#undef VORN_HAND_TO_SWARM
#undef VORN_HAND_TO_SYSTEM
#undef VORN_HAND_OPERATION

}  // namespace vorn::backend
