#include "vornd/engine_api.hpp"

#include "vorn-api/routes.hpp"
#include "vorn-backend/daemon_backend.hpp"
#include "vorn-backend/exec.hpp"
#include "vorn-backend/logs.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-runtime/runtime.hpp"

namespace vorn::daemon {

namespace {

// The node's exec registry, one for the daemon's lifetime (the router is built once), over the
// jail runtime of <state_dir>/ocijail; and its log streamer. A part the node runtime already has
// is kept.
void fill_exec_and_logs(const std::shared_ptr<NodeRuntime>& node) {
  if (!node->execs) {
    auto jails = std::make_shared<runtime::OcijailRuntime>(
        runtime::OcijailRuntime::system(node->state_dir / "ocijail", node->state_dir / "scratch"));
    // The executor may be wired after the router; it is looked up at each exec's creation.
    const std::weak_ptr<NodeRuntime> weak = node;
    auto bundle_dir_of = [weak](const core::Id& task_id) -> std::optional<std::filesystem::path> {
      const auto held = weak.lock();
      if (!held || !held->executor) return std::nullopt;
      return held->executor->bundle_dir(task_id);
    };
    node->execs = std::make_shared<const backend::exec::ExecRegistry>(
        std::move(jails), bundle_dir_of, node->requests);
  }
  if (!node->logs) node->logs = std::make_shared<const backend::logs::LogStreamer>();
}

}  // namespace

api::Router DaemonEngineApi::router(api::ApiState state, std::shared_ptr<NodeRuntime> node) {
  if (node) fill_exec_and_logs(node);
  auto backend = std::make_shared<const backend::DaemonBackend>(slot_, std::move(node));
  return api::routes::router(std::move(state).with_backend(std::move(backend)));
}

}  // namespace vorn::daemon
