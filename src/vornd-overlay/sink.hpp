// The daemon's assignment sink: task operations and secrets and configs go to the node agent's
// sink unchanged, and every task applied or removed wakes the DNS feed once; networks go to the
// overlay manager, which programs, tears down and (on the first complete snapshot) sweeps them.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "vorn-dispatcher/sink.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay {

template <dispatcher::AssignmentSink S>
class OverlaySink {
 public:
  OverlaySink(std::shared_ptr<S> inner, std::shared_ptr<OverlayManager> overlay)
      : inner_(std::move(inner)), overlay_(std::move(overlay)) {}

  dispatcher::Awaitable<dispatcher::WorkerResult<dispatcher::DrivenTasks>> init(
      dispatcher::TaskIdSet live) {
    co_return co_await inner_->init(std::move(live));
  }
  dispatcher::Awaitable<dispatcher::TaskIdSet> task_ids() { co_return co_await inner_->task_ids(); }
  // The local task set may have changed, whatever the outcome.
  dispatcher::Awaitable<dispatcher::WorkerResult<>> apply_task(core::Task task) {
    auto result = co_await inner_->apply_task(std::move(task));
    overlay_->feed().notify_one();
    co_return result;
  }
  dispatcher::Awaitable<dispatcher::WorkerResult<>> remove_task(core::Id id) {
    auto result = co_await inner_->remove_task(std::move(id));
    overlay_->feed().notify_one();
    co_return result;
  }
  // A network that cannot be programmed or torn down now is the resync's and the start-up
  // sweep's to repair: the hooks log it, and the session is told it was applied.
  dispatcher::Awaitable<dispatcher::WorkerResult<>> apply_network(
      dispatcher::NetworkAssignment network) {
    co_await overlay_->on_network_assigned(std::move(network));
    co_return dispatcher::WorkerResult<>{};
  }
  dispatcher::Awaitable<dispatcher::WorkerResult<>> remove_network(core::Id id) {
    co_await overlay_->on_network_removed(std::move(id));
    co_return dispatcher::WorkerResult<>{};
  }
  dispatcher::Awaitable<void> networks_synced(std::vector<dispatcher::NetworkAssignment> networks) {
    co_await overlay_->sweep_after_snapshot(std::move(networks));
  }

  void put_config(core::Config config) { inner_->put_config(std::move(config)); }
  void remove_config(const core::Id& id) { inner_->remove_config(id); }
  void put_secret(core::Secret secret) { inner_->put_secret(std::move(secret)); }
  void remove_secret(const core::Id& id) { inner_->remove_secret(id); }
  void reset_configs(std::vector<core::Config> configs) {
    inner_->reset_configs(std::move(configs));
  }
  void reset_secrets(std::vector<core::Secret> secrets) {
    inner_->reset_secrets(std::move(secrets));
  }

  const std::shared_ptr<S>& inner() const noexcept { return inner_; }
  const std::shared_ptr<OverlayManager>& overlay() const noexcept { return overlay_; }

 private:
  std::shared_ptr<S> inner_;
  std::shared_ptr<OverlayManager> overlay_;
};

}  // namespace vorn::daemon::overlay
