// The agent session's sink over this node's agent: assigned tasks go to the Worker, secrets and
// configs to the DependencyStore. SessionWorker gives the Worker the shape the dispatcher's
// WorkerSink drives (failures as values, ids as core::Id).
#pragma once

#include <memory>

#include "vorn-agent/deps.hpp"
#include "vorn-agent/worker.hpp"
#include "vorn-dispatcher/sink.hpp"

namespace vorn::agent {

class SessionWorker {
 public:
  explicit SessionWorker(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}

  dispatcher::Awaitable<dispatcher::WorkerResult<dispatcher::InitReport>> init_from_disk(
      dispatcher::TaskIdSet live);
  dispatcher::Awaitable<dispatcher::TaskIdSet> task_ids();
  dispatcher::Awaitable<dispatcher::WorkerResult<>> apply(core::Task task);
  dispatcher::Awaitable<dispatcher::WorkerResult<>> remove(core::Id id);

  const std::shared_ptr<Worker>& worker() const noexcept { return worker_; }

 private:
  std::shared_ptr<Worker> worker_;
};

using AgentSink = dispatcher::WorkerSink<SessionWorker, DependencyStore>;

inline std::shared_ptr<AgentSink> make_agent_sink(std::shared_ptr<Worker> worker,
                                                  std::shared_ptr<DependencyStore> deps) {
  return std::make_shared<AgentSink>(std::make_shared<SessionWorker>(std::move(worker)),
                                     std::move(deps));
}

}  // namespace vorn::agent
