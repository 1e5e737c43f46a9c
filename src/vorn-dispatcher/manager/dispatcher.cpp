/*
 * Gives the dispatcher handle its working parts: building the shared state, starting the two
 * background loops, editing the session table and answering Heartbeat. Copies of the handle share
 * one Inner, so the RPC service, the loops and direct callers see the same tables. The functions
 * that remove sessions take entries out under sessions_mutex and cancel their tokens once it is
 * released. A heartbeat passes admission first, then renews the node in the liveness table, and
 * the reply carries the period stored there.
 */
#include "vorn-dispatcher/manager/dispatcher.hpp"

#include "vorn-base/log/log.hpp"
#include "vorn-dispatcher/manager/node_update.hpp"
#include "vorn-dispatcher/manager/status_loop.hpp"
#include "vorn-dispatcher/manager/sweep.hpp"

namespace vorn::dispatcher {

namespace {

using proto::StatusCode;

// The service as the cluster server and the co-located socket serve it.
class DispatcherService final : public proto::v1::Dispatcher {
 public:
  explicit DispatcherService(dispatcher::Dispatcher dispatcher)
      : dispatcher_(std::move(dispatcher)) {}

  boost::asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> session(
      proto::Request<proto::v1::SessionRequest> request) override {
    return dispatcher_.session(std::move(request));
  }
  boost::asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> heartbeat(
      proto::Request<proto::v1::HeartbeatRequest> request) override {
    return dispatcher_.heartbeat(std::move(request));
  }
  boost::asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>> update_task_status(
      proto::Request<proto::v1::UpdateTaskStatusRequest> request) override {
    return dispatcher_.update_task_status(std::move(request));
  }
  boost::asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> assignments(
      proto::Request<proto::v1::AssignmentsRequest> request) override {
    return dispatcher_.assignments(std::move(request));
  }

 private:
  // The calls above run on this member: heartbeat is a coroutine that starts only when awaited and
  // reads inner_ through it, so the service must outlive the awaitables it hands out.
  dispatcher::Dispatcher dispatcher_;
};

// A period that does not fit a protobuf Duration is sent as i64::MAX seconds.
void set_period(google::protobuf::Duration* out, Nanos period) {
  // The cast truncates, leaving a remainder below one second that fits the 32-bit nanos: 1500 ms
  // becomes 1 second and 500000000 nanos.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
  out->set_seconds(seconds.count());
  out->set_nanos(static_cast<std::int32_t>((period - seconds).count()));
}

}  // namespace

Dispatcher Dispatcher::create(cluster::ClusterStore store, core::Id node_id,
                              DispatcherSettings settings, std::shared_ptr<Clock> clock,
                              FractionSource fraction) {
  return Dispatcher(std::make_shared<Inner>(std::move(store), std::move(node_id), settings,
                                            std::move(clock), std::move(fraction)));
}

std::vector<JoinHandle<void>> Dispatcher::spawn(const boost::asio::any_io_executor& executor,
                                                CancellationToken token) const {
  std::vector<JoinHandle<void>> handles;
  // The sweep loop gets a copy of the token because the next line moves it away; swapping the two
  // pushes would also break the handle order callers are promised.
  handles.push_back(vorn::spawn(executor, sweep_loop(*this, token)));
  handles.push_back(vorn::spawn(executor, status_loop(*this, std::move(token))));
  return handles;
}

std::shared_ptr<proto::v1::Dispatcher> Dispatcher::service() const {
  return std::make_shared<DispatcherService>(*this);
}

std::size_t Dispatcher::open_sessions() const {
  const std::lock_guard lock(inner_->sessions_mutex);
  return inner_->sessions.size();
}

void Dispatcher::replace_session(const core::Id& node_id, std::string session_id,
                                 CancellationToken cancel) {
  std::optional<SessionEntry> replaced;
  {
    const std::lock_guard lock(inner_->sessions_mutex);
    // Copies go in here because the originals are still needed when the node already has an entry:
    // try_emplace then leaves the old entry alone, and it is moved out before being overwritten.
    auto [it, inserted] = inner_->sessions.try_emplace(node_id, SessionEntry{session_id, cancel});
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = SessionEntry{std::move(session_id), std::move(cancel)};
    }
  }
  // Whatever reacts to the cancellation may want the table itself, and sessions_mutex is not
  // recursive, so this waits until the lock is gone.
  if (replaced) replaced->cancel.cancel();
}

bool Dispatcher::drop_session(const core::Id& node_id) {
  std::optional<SessionEntry> dropped;
  {
    const std::lock_guard lock(inner_->sessions_mutex);
    // For an unknown node extract yields an empty handle, so nothing is cancelled and the answer
    // is false; a repeated drop ends the same way.
    auto node = inner_->sessions.extract(node_id);
    if (!node.empty()) dropped = std::move(node.mapped());
  }
  if (dropped) dropped->cancel.cancel();
  return dropped.has_value();
}

std::size_t Dispatcher::drop_all_sessions() {
  std::map<core::Id, SessionEntry> taken;
  {
    const std::lock_guard lock(inner_->sessions_mutex);
    // After the swap the table is empty, so a concurrent second call counts 0 and no token is
    // cancelled twice. A session added later lands in the fresh table and is untouched.
    taken.swap(inner_->sessions);
  }
  for (auto& [node_id, entry] : taken) entry.cancel.cancel();
  return taken.size();
}

boost::asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> Dispatcher::heartbeat(
    proto::Request<proto::v1::HeartbeatRequest> request) const {
  const std::string session_id = request.message.session_id();
  auto node_id = authorize(request.extensions, session_id);
  if (!node_id) co_return tl::unexpected(std::move(node_id.error()));
  const logging::Span span("heartbeat", {{"node_id", node_id->str()}});
  // Drawn once and used for both the liveness entry and the reply, so the node is told the same
  // period the manager measures it by.
  const Nanos period = inner_->liveness.config().dictate(inner_->fraction);
  std::variant<Nanos, SessionRejection> renewed;
  {
    const std::lock_guard lock(inner_->liveness_mutex);
    // Admission released its hold before this point and the session may have changed since, so the
    // id is presented again and can still be rejected.
    renewed = inner_->liveness.heartbeat(*node_id, session_id, period, inner_->clock->now());
  }
  if (const auto* rejection = std::get_if<SessionRejection>(&renewed)) {
    co_return tl::unexpected(rejection_status(*rejection));
  }
  VORN_TRACE(kManagerTarget)
      .in(span)
      .field("period_ms", std::chrono::duration_cast<std::chrono::milliseconds>(period).count())
      .message("heartbeat");
  proto::Response<proto::v1::HeartbeatResponse> response;
  set_period(response.message.mutable_period(), period);
  co_return response;
}

}  // namespace vorn::dispatcher
