// The node's assignment sinks. The agent session is built over the AssignmentSink interface, so
// that the daemon chooses its sink at run time: PartsSink hands tasks to the node agent's worker,
// networks to the overlay and secrets and configs to the dependency store; IdleSink is the one a
// node without a node agent uses: it accepts every assignment and runs nothing.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "vorn-dispatcher/agent/sink.hpp"

namespace vorn::dispatcher {

// The sink over the node's parts: tasks go to the worker, networks to the overlay (which also
// hears of every task applied or removed, whatever the outcome), secrets and configs to the
// dependency store. Without an overlay, networks are accepted and nothing is programmed.
template <SinkWorker W, SinkNetworks N, SinkDependencies D>
class PartsSink final : public AssignmentSink {
 public:
  PartsSink(std::shared_ptr<W> worker, std::shared_ptr<N> networks, std::shared_ptr<D> deps)
      : worker_(std::move(worker)), networks_(std::move(networks)), deps_(std::move(deps)) {}

  Awaitable<WorkerResult<DrivenTasks>> init(TaskIdSet live) override {
    auto report = co_await worker_->init_from_disk(std::move(live));
    if (!report) co_return tl::unexpected(std::move(report.error()));
    VORN_INFO(kSinkTarget)
        .field("resumed", report->resumed.size())
        .field("reattached", report->reattached.size())
        .field("died_while_down", report->died_while_down.size())
        .field("removed", report->removed.size())
        .field("driving", report->driving.size())
        .message("rebuilt the task set from the local db");
    co_return std::move(report->driving);
  }
  Awaitable<TaskIdSet> task_ids() override { co_return co_await worker_->task_ids(); }
  Awaitable<WorkerResult<>> apply_task(core::Task task) override {
    auto result = co_await worker_->apply(std::move(task));
    if (networks_) networks_->tasks_changed();
    co_return result;
  }
  Awaitable<WorkerResult<>> remove_task(core::Id id) override {
    auto result = co_await worker_->remove(std::move(id));
    if (networks_) networks_->tasks_changed();
    co_return result;
  }
  // A network that cannot be programmed or torn down now is the overlay's resync and start-up
  // sweep to repair: the overlay logs it, and the session is told it was applied.
  Awaitable<WorkerResult<>> apply_network(NetworkAssignment network) override {
    if (networks_) co_await networks_->on_network_assigned(std::move(network));
    co_return WorkerResult<>{};
  }
  Awaitable<WorkerResult<>> remove_network(core::Id id) override {
    if (networks_) co_await networks_->on_network_removed(std::move(id));
    co_return WorkerResult<>{};
  }
  Awaitable<void> networks_synced(std::vector<NetworkAssignment> networks) override {
    if (networks_) co_await networks_->sweep_after_snapshot(std::move(networks));
  }

  void put_config(core::Config config) override { deps_->put_config(std::move(config)); }
  void remove_config(const core::Id& id) override { deps_->remove_config(id); }
  void put_secret(core::Secret secret) override { deps_->put_secret(std::move(secret)); }
  void remove_secret(const core::Id& id) override { deps_->remove_secret(id); }
  void reset_configs(std::vector<core::Config> configs) override {
    deps_->reset_configs(std::move(configs));
  }
  void reset_secrets(std::vector<core::Secret> secrets) override {
    deps_->reset_secrets(std::move(secrets));
  }

 private:
  std::shared_ptr<W> worker_;
  std::shared_ptr<N> networks_;
  std::shared_ptr<D> deps_;
};

// A node that has no node agent: one WARN when it is built; every assignment is accepted and
// nothing runs (each task is named at DEBUG), so the session, and the node's liveness, go on.
class IdleSink final : public AssignmentSink {
 public:
  IdleSink();
  Awaitable<WorkerResult<DrivenTasks>> init(TaskIdSet live) override;
  Awaitable<TaskIdSet> task_ids() override;
  Awaitable<WorkerResult<>> apply_task(core::Task task) override;
  Awaitable<WorkerResult<>> remove_task(core::Id id) override;
  Awaitable<WorkerResult<>> apply_network(NetworkAssignment network) override;
  Awaitable<WorkerResult<>> remove_network(core::Id id) override;
  Awaitable<void> networks_synced(std::vector<NetworkAssignment> networks) override;
  void put_config(core::Config) override {}
  void remove_config(const core::Id&) override {}
  void put_secret(core::Secret) override {}
  void remove_secret(const core::Id&) override {}
  void reset_configs(std::vector<core::Config>) override {}
  void reset_secrets(std::vector<core::Secret>) override {}
};

}  // namespace vorn::dispatcher
