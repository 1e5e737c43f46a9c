// The assignment sink as an interface, so that the daemon chooses its sink at run time: the
// agent is built over NodeSinkRef (an AssignmentSink), which forwards to whatever NodeSink the
// node runtime holds, such as a SinkAdapter around WorkerSink. IdleSink is the one a node
// without a node agent uses: it accepts every assignment and runs nothing.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "vorn-dispatcher/sink.hpp"

namespace vorn::dispatcher {

class NodeSink {
 public:
  virtual ~NodeSink() = default;
  virtual Awaitable<WorkerResult<DrivenTasks>> init(TaskIdSet live) = 0;
  virtual Awaitable<TaskIdSet> task_ids() = 0;
  virtual Awaitable<WorkerResult<>> apply_task(core::Task task) = 0;
  virtual Awaitable<WorkerResult<>> remove_task(core::Id id) = 0;
  virtual Awaitable<WorkerResult<>> apply_network(NetworkAssignment network) = 0;
  virtual Awaitable<WorkerResult<>> remove_network(core::Id id) = 0;
  virtual Awaitable<void> networks_synced(std::vector<NetworkAssignment> networks) = 0;
  virtual void put_config(core::Config config) = 0;
  virtual void remove_config(const core::Id& id) = 0;
  virtual void put_secret(core::Secret secret) = 0;
  virtual void remove_secret(const core::Id& id) = 0;
  virtual void reset_configs(std::vector<core::Config> configs) = 0;
  virtual void reset_secrets(std::vector<core::Secret> secrets) = 0;
};

// Any AssignmentSink as a NodeSink.
template <AssignmentSink S>
class SinkAdapter final : public NodeSink {
 public:
  explicit SinkAdapter(std::shared_ptr<S> sink) : sink_(std::move(sink)) {}
  Awaitable<WorkerResult<DrivenTasks>> init(TaskIdSet live) override {
    return sink_->init(std::move(live));
  }
  Awaitable<TaskIdSet> task_ids() override { return sink_->task_ids(); }
  Awaitable<WorkerResult<>> apply_task(core::Task task) override {
    return sink_->apply_task(std::move(task));
  }
  Awaitable<WorkerResult<>> remove_task(core::Id id) override {
    return sink_->remove_task(std::move(id));
  }
  Awaitable<WorkerResult<>> apply_network(NetworkAssignment network) override {
    return sink_->apply_network(std::move(network));
  }
  Awaitable<WorkerResult<>> remove_network(core::Id id) override {
    return sink_->remove_network(std::move(id));
  }
  Awaitable<void> networks_synced(std::vector<NetworkAssignment> networks) override {
    return sink_->networks_synced(std::move(networks));
  }
  void put_config(core::Config config) override { sink_->put_config(std::move(config)); }
  void remove_config(const core::Id& id) override { sink_->remove_config(id); }
  void put_secret(core::Secret secret) override { sink_->put_secret(std::move(secret)); }
  void remove_secret(const core::Id& id) override { sink_->remove_secret(id); }
  void reset_configs(std::vector<core::Config> configs) override {
    sink_->reset_configs(std::move(configs));
  }
  void reset_secrets(std::vector<core::Secret> secrets) override {
    sink_->reset_secrets(std::move(secrets));
  }

 private:
  std::shared_ptr<S> sink_;
};

template <AssignmentSink S>
std::shared_ptr<NodeSink> adapt_sink(std::shared_ptr<S> sink) {
  return std::make_shared<SinkAdapter<S>>(std::move(sink));
}

// The AssignmentSink the agent holds: forwards every call to a NodeSink.
class NodeSinkRef {
 public:
  explicit NodeSinkRef(std::shared_ptr<NodeSink> sink) : sink_(std::move(sink)) {}
  Awaitable<WorkerResult<DrivenTasks>> init(TaskIdSet live) { return sink_->init(std::move(live)); }
  Awaitable<TaskIdSet> task_ids() { return sink_->task_ids(); }
  Awaitable<WorkerResult<>> apply_task(core::Task task) {
    return sink_->apply_task(std::move(task));
  }
  Awaitable<WorkerResult<>> remove_task(core::Id id) { return sink_->remove_task(std::move(id)); }
  Awaitable<WorkerResult<>> apply_network(NetworkAssignment network) {
    return sink_->apply_network(std::move(network));
  }
  Awaitable<WorkerResult<>> remove_network(core::Id id) {
    return sink_->remove_network(std::move(id));
  }
  Awaitable<void> networks_synced(std::vector<NetworkAssignment> networks) {
    return sink_->networks_synced(std::move(networks));
  }
  void put_config(core::Config config) { sink_->put_config(std::move(config)); }
  void remove_config(const core::Id& id) { sink_->remove_config(id); }
  void put_secret(core::Secret secret) { sink_->put_secret(std::move(secret)); }
  void remove_secret(const core::Id& id) { sink_->remove_secret(id); }
  void reset_configs(std::vector<core::Config> configs) {
    sink_->reset_configs(std::move(configs));
  }
  void reset_secrets(std::vector<core::Secret> secrets) {
    sink_->reset_secrets(std::move(secrets));
  }

 private:
  std::shared_ptr<NodeSink> sink_;
};

// A node that has no node agent: one WARN when it is built; every assignment is accepted and
// nothing runs (each task is named at DEBUG), so the session, and the node's liveness, go on.
class IdleSink final : public NodeSink {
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
