/*
 * Each router call makes a new backend that shares this object's cluster slot, and passes it to
 * the routes inside the moved-in state.
 */
#include "vornd/engine_api.hpp"

#include "vorn-api/routes/routes.hpp"
#include "vorn-backend/daemon_backend.hpp"
#include "vorn-node/node_runtime.hpp"

namespace vorn::daemon {

api::Router DaemonEngineApi::router(api::ApiState state, std::shared_ptr<const NodeRuntime> node) {
  auto backend = std::make_shared<const backend::DaemonBackend>(slot_, std::move(node));
  return api::routes::router(std::move(state).with_backend(std::move(backend)));
}

}  // namespace vorn::daemon
