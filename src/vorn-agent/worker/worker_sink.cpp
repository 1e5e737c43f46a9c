/*
 * Adapts the worker to what the dispatcher session expects: ids as core::Id instead of strings,
 * and failures as returned values instead of exceptions. Each method forwards to the worker and
 * converts the answer on the way back. Only WorkerError is turned into a value; other exceptions
 * pass through.
 */
#include "vorn-agent/worker/worker_sink.hpp"

namespace vorn::agent {

namespace {

std::vector<core::Id> sink_ids(const std::vector<core::Id>& ids) { return ids; }

// The worker's failure as the sink's value.
dispatcher::Awaitable<dispatcher::WorkerResult<>> as_sink_result(
    boost::asio::awaitable<void> work) {
  std::optional<dispatcher::WorkerError> failure;
  try {
    // An awaitable runs nothing until it is awaited, so the worker's coroutine body runs inside
    // this try although the caller created it.
    co_await std::move(work);
  } catch (const WorkerError& e) {
    failure = dispatcher::WorkerError::carrying(e);
  }
  if (failure) co_return tl::unexpected(std::move(*failure));
  co_return dispatcher::WorkerResult<>{};
}

}  // namespace

dispatcher::Awaitable<dispatcher::WorkerResult<dispatcher::InitReport>>
SessionWorker::init_from_disk(dispatcher::TaskIdSet live) {
  std::set<std::string> ids;
  for (const auto& id : live) ids.insert(id.str());
  // Filled inside the try; once the failure check is passed it holds a value, so the dereferences
  // below are valid.
  std::optional<InitReport> report;
  std::optional<dispatcher::WorkerError> failure;
  try {
    report = co_await worker_->init_from_disk(std::move(ids));
  } catch (const WorkerError& e) {
    failure = dispatcher::WorkerError::carrying(e);
  }
  if (failure) co_return tl::unexpected(std::move(*failure));
  dispatcher::InitReport out;
  out.resumed = sink_ids(report->resumed);
  out.reattached = sink_ids(report->reattached);
  out.died_while_down = sink_ids(report->died_while_down);
  out.removed = sink_ids(report->removed);
  // Not const, so that the resources and the stop signal can be moved out of the local report.
  for (auto& [id, driven] : report->driving) {
    out.driving.emplace(core::Id::checked(id),
                        dispatcher::TaskFingerprint{driven.desired, std::move(driven.resources),
                                                    std::move(driven.stop_signal)});
  }
  co_return out;
}

dispatcher::Awaitable<dispatcher::TaskIdSet> SessionWorker::task_ids() {
  const std::set<std::string> ids = co_await worker_->task_ids();
  dispatcher::TaskIdSet out;
  for (const auto& id : ids) out.insert(core::Id::checked(id));
  co_return out;
}

dispatcher::Awaitable<dispatcher::WorkerResult<>> SessionWorker::apply(core::Task task) {
  co_return co_await as_sink_result(worker_->apply(std::move(task)));
}

dispatcher::Awaitable<dispatcher::WorkerResult<>> SessionWorker::remove(core::Id id) {
  co_return co_await as_sink_result(worker_->remove(std::move(id)));
}

// Fails the build here when a method no longer fits what the session asks of its worker.
static_assert(dispatcher::SinkWorker<SessionWorker>);

}  // namespace vorn::agent
