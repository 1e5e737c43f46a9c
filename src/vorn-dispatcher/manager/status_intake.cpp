/*
 * Takes the task statuses an agent reports in one call and queues them for the status loop,
 * without writing the store itself. Authorizing the session comes first, since it yields the node
 * that task assignments are checked against. An entry that decodes has its task looked up in the
 * store and is then skipped, refused in the response, or pushed under statuses_mutex. The loop is
 * signalled after the last entry.
 */
#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"
#include "vorn-dispatcher/manager/node_update.hpp"

namespace vorn::dispatcher {

// One unreadable or foreign status refuses that entry only: failing the whole call would make
// the agent requeue, re-register and report it again, endlessly, with every good status of the
// call held back behind it.
boost::asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>>
Dispatcher::update_task_status(proto::Request<proto::v1::UpdateTaskStatusRequest> request) const {
  const auto& updates = request.message.updates();
  auto node_id = authorize(request.extensions, request.message.session_id());
  if (!node_id) co_return tl::unexpected(std::move(node_id.error()));
  const logging::Span span("update_task_status",
                           {{"node_id", node_id->str()}, {"updates", updates.size()}});
  proto::Response<proto::v1::UpdateTaskStatusResponse> response;
  std::uint64_t accepted = 0;
  for (const pb::TaskStatusUpdate& update : updates) {
    auto decoded = decode_status(update);
    if (!decoded) {
      proto::v1::refuse_status_update(response.message, update.task_id(),
                                      decoded.error().message());
      continue;
    }
    // The two levels tell two cases apart: an empty outer value means the store has no such task,
    // an empty inner one means the task has no node. The first is skipped without a refusal, the
    // second is refused as assigned to "no node".
    std::optional<std::optional<core::Id>> assigned;
    {
      const cluster::StoreView view = inner_->store.view();
      if (const auto task = view.task(decoded->task_id)) assigned = task->node_id;
    }
    if (!assigned) {
      VORN_DEBUG(kManagerTarget)
          .in(span)
          .field("task_id", decoded->task_id.str())
          .message("status for an unknown task; skipped");
      continue;
    }
    if (*assigned != *node_id) {
      proto::v1::refuse_status_update(
          response.message, update.task_id(),
          fmt::format("node {} reported status for task {}, which is assigned to {}",
                      node_id->str(), decoded->task_id.str(),
                      *assigned ? (*assigned)->str() : std::string("no node")));
      continue;
    }
    const std::lock_guard lock(inner_->statuses_mutex);
    if (inner_->statuses.push(decoded->task_id, std::move(decoded->status))) ++accepted;
  }
  std::size_t pending = 0;
  {
    const std::lock_guard lock(inner_->statuses_mutex);
    pending = inner_->statuses.size();
  }
  // pending counts the whole queue, not this call: with status_force_at at 100, one accepted
  // status that brings the queue to 100 raises both signals.
  if (accepted > 0) inner_->status_queued.notify_one();
  if (accepted > 0 && pending >= inner_->settings.status_force_at) inner_->status_wake.notify_one();
  VORN_DEBUG(kManagerTarget)
      .in(span)
      .field("accepted", accepted)
      .field("pending", pending)
      .message("task status batch queued");
  co_return response;
}

}  // namespace vorn::dispatcher
