/*
 * Merges one reported task status into the stored task and proposes the result to the cluster
 * store. apply drives the retries and turns errors into outcomes, while attempt makes one read,
 * decision and proposal. Every retry starts from a fresh read, so a decision is not carried over
 * from a task that has changed since.
 */
#include "vorn-dispatcher/manager/status_writer.hpp"

#include "vorn-core/store_types.hpp"
#include "vorn-dispatcher/status.hpp"

namespace vorn::dispatcher {

namespace {

const cluster::ProposalRejection* rejection_of(const cluster::ProposeError& error) {
  return error.rejection();
}

// False also when the error carries no rejection at all, so callers need no null check of their
// own.
template <class R>
bool rejected_as(const cluster::ProposeError& error) {
  const auto* rejection = rejection_of(error);
  return rejection != nullptr && std::holds_alternative<R>(rejection->value);
}

// What a node may say again without it being written: the timestamp and who applied it.
bool same_report(const core::TaskStatus& a, const core::TaskStatus& b) {
  return a.state == b.state && a.message == b.message && a.err == b.err &&
         a.container == b.container && a.port_status == b.port_status;
}

}  // namespace

// Answers an outcome when the matter is settled, and an error only when the proposal itself
// failed; apply decides which errors are worth another attempt.
boost::asio::awaitable<tl::expected<WriteOutcome, cluster::ProposeError>> StatusWriter::attempt(
    const core::Id& task_id, const core::TaskStatus& status, const logging::Span& span) {
  // The task is copied out so that the view is closed before the proposal suspends, and so that
  // the copy can be edited.
  std::optional<core::Task> task;
  {
    const cluster::StoreView view = store_.view();
    if (const auto stored = view.task(task_id)) task = *stored;
  }
  if (!task) {
    VORN_DEBUG(kStatusTarget).in(span).message("task is gone from the store; status dropped");
    co_return WriteOutcome{WriteOutcome::Kind::Gone};
  }
  const core::TaskState from = task->status.state;
  // Only a lower code is refused. An equal state goes on to the comparison below, so a new message
  // or port status within the same state is still written.
  if (core::code(status.state) < core::code(from)) {
    VORN_ERROR(kStatusTarget)
        .in(span)
        .field("service_id", task->service_id ? task->service_id->str() : std::string())
        .field("from", core::to_string(from))
        .field("to", core::to_string(status.state))
        .message("refusing a backward task status transition; status dropped");
    co_return WriteOutcome{WriteOutcome::Kind::Refused, from, status.state};
  }
  if (same_report(status, task->status)) {
    VORN_TRACE(kStatusTarget).in(span).message("status unchanged; not proposing");
    co_return WriteOutcome{WriteOutcome::Kind::Unchanged};
  }
  const Timestamp now = Timestamp::from_system_clock(clock_->wall_now());
  // The assignment replaces the whole status, including who applied it and when, so those two
  // fields have to be set after it.
  task->status = status;
  task->status.applied_by = node_id_;
  task->status.applied_at = now;
  task->meta.updated_at = now;
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(*task)}));
  auto version = co_await store_.propose(std::move(actions));
  if (!version) co_return tl::unexpected(std::move(version.error()));
  VORN_INFO(kStatusTarget)
      .in(span)
      .field("from", core::to_string(from))
      .field("to", core::to_string(status.state))
      .field("version", *version)
      .field("message", status.message)
      .message("task status applied to the cluster store");
  co_return WriteOutcome{WriteOutcome::Kind::Applied};
}

boost::asio::awaitable<WriteOutcome> StatusWriter::apply(const core::Id& task_id,
                                                         const core::TaskStatus& status) {
  const logging::Span span(
      "apply", {{"task_id", task_id.str()}, {"state", std::string(core::to_string(status.state))}});
  for (int attempt_number = 1; attempt_number <= kStatusWriteAttempts; ++attempt_number) {
    auto outcome = co_await attempt(task_id, status, span);
    if (outcome) {
      // Only an applied write re-arms the warning: Unchanged, Gone and Refused can be decided from
      // the local read without a proposal, so they say nothing about leadership.
      if (outcome->kind == WriteOutcome::Kind::Applied) warned_not_leader_ = false;
      co_return *outcome;
    }
    const cluster::ProposeError& error = outcome.error();
    if (rejected_as<cluster::ProposalRejection::SequenceConflict>(error)) {
      VORN_DEBUG(kStatusTarget)
          .in(span)
          .field("attempt", attempt_number)
          .message("sequence conflict writing task status; re-reading and re-deciding");
      continue;
    }
    // The task was there when attempt read it but was removed before the proposal took effect,
    // which ends the same way as not finding it.
    if (rejected_as<cluster::ProposalRejection::NotFound>(error)) {
      co_return WriteOutcome{WriteOutcome::Kind::Gone};
    }
    const bool not_leader = error.kind() == cluster::ProposeError::Kind::NotLeader;
    if (!not_leader || !warned_not_leader_) {
      VORN_WARN(kStatusTarget)
          .in(span)
          .field("error", error.message())
          .message("cannot write task status to the cluster store");
    }
    if (not_leader) warned_not_leader_ = true;
    co_return WriteOutcome{WriteOutcome::Kind::Failed, {}, {}, not_leader};
  }
  VORN_WARN(kStatusTarget)
      .in(span)
      .field("attempts", kStatusWriteAttempts)
      .message("gave up writing task status after repeated sequence conflicts");
  // not_leader stays false here, so the status loop re-queues this status and still tries the rest
  // of its batch.
  co_return WriteOutcome{WriteOutcome::Kind::Failed};
}

}  // namespace vorn::dispatcher
