// The node agent's worker as the session's sink drives it: SessionWorker gives the Worker the
// shape the dispatcher's PartsSink expects of its worker part (failures as values, ids as
// core::Id).
#pragma once

#include <memory>

#include "vorn-agent/worker/worker.hpp"
#include "vorn-dispatcher/agent/sink.hpp"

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

}  // namespace vorn::agent
