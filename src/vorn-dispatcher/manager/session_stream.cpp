// The Session RPC and the stream task that tells a node, as they change, its own record, the
// managers it may connect to and the cluster's root CA bundle.
#include <boost/asio/this_coro.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-cluster/transport/authorizer.hpp"
#include "vorn-dispatcher/agent/session_error.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"
#include "vorn-dispatcher/manager/node_update.hpp"
#include "vorn-proto/reply_queue.hpp"

namespace vorn::dispatcher {

namespace {

using proto::StatusCode;
using SessionSender = proto::QueueSender<proto::Result<proto::v1::SessionMessage>>;

// Each manager in a session message gets this same weight, so the weights themselves favour none
// of them.
inline constexpr std::int64_t kManagerWeight = 10;
inline constexpr std::string_view kSessionEndedWhy =
    "the session was superseded or the manager lost leadership";

// What one session tells its node, taken at one store position. The loop compares two of these to
// decide whether to send at all, and session_message() compares them part by part to decide what
// goes into the message.
struct SessionSnapshot {
  core::Node node;
  // Shared with every session that read the same store position.
  std::shared_ptr<const ManagerList> managers;
  // Empty while the store holds no cluster object; the message then leaves the field unset.
  std::optional<std::vector<std::uint8_t>> root_ca_bundle;
  // The pointer test settles the usual case cheaply, when both snapshots hold the same shared
  // list. Two lists built at different store positions can still be equal, so the contents are
  // compared when the pointers differ. Both pointers must be non-null.
  bool same_managers(const SessionSnapshot& other) const {
    return managers == other.managers || *managers == *other.managers;
  }
  // Written by hand because a defaulted comparison would compare the manager lists by address, and
  // a rebuilt but identical list would then count as a change and cause a needless message.
  bool operator==(const SessionSnapshot& other) const {
    return node == other.node && same_managers(other) && root_ca_bundle == other.root_ca_bundle;
  }
};

// Reads all the parts through one view, so they belong to the same store state. The result is
// empty only when the node object is missing; a missing cluster object just leaves the bundle
// empty.
std::optional<SessionSnapshot> session_snapshot(const cluster::ClusterStore& store,
                                                ManagerLists& lists, const core::Id& node_id) {
  const cluster::StoreView view = store.view();
  const auto node = view.node(node_id);
  if (!node) return std::nullopt;
  SessionSnapshot out{*node, lists.get(view), {}};
  if (const auto cluster = view.cluster()) out.root_ca_bundle = cluster->root_ca_cert;
  return out;
}

// Builds a full message when `last` is empty, otherwise one with only the parts that differ from
// `last`. If only the manager list changed, the node and the bundle stay unset. `last` must
// therefore be what the agent was really sent. The one failure comes from encoding the node.
CodecResult<proto::v1::SessionMessage> session_message(const std::string& session_id,
                                                       const SessionSnapshot& current,
                                                       const std::optional<SessionSnapshot>& last) {
  proto::v1::SessionMessage message;
  message.set_session_id(session_id);
  if (!last || last->node != current.node) {
    auto node = encode_node(current.node);
    if (!node) return tl::unexpected(std::move(node.error()));
    *message.mutable_node() = std::move(*node);
  }
  // One differing entry sends the whole list again, not just the entry that changed.
  if (!last || !last->same_managers(current)) {
    for (const StreamedManager& peer : *current.managers) {
      auto* weighted = message.add_managers();
      weighted->set_node_id(peer.node_id.str());
      weighted->set_addr(peer.addr);
      weighted->set_weight(kManagerWeight);
    }
  }
  if (current.root_ca_bundle && (!last || last->root_ca_bundle != current.root_ca_bundle)) {
    message.set_root_ca_bundle(
        std::string(current.root_ca_bundle->begin(), current.root_ca_bundle->end()));
  }
  return message;
}

// Whether the event may change what this session tells its node: the cluster object, the node
// itself, or a node that is or was one of the managers. Other nodes' changes do not make every
// session re-read the store.
bool concerns_session(const core::StoreEvent& event, const core::Id& node_id,
                      const std::optional<SessionSnapshot>& last) {
  // Looks in the list last sent, because a manager that has lost its address or was removed no
  // longer looks like a manager in its own event. Before the first send nothing is listed.
  const auto was_listed = [&last](const core::Id& id) {
    return last && std::any_of(last->managers->begin(), last->managers->end(),
                               [&id](const StreamedManager& peer) { return peer.node_id == id; });
  };
  const auto concerns_object = [&](const core::StoreObject& object) {
    if (std::holds_alternative<core::Cluster>(object.value)) return true;
    const auto* node = std::get_if<core::Node>(&object.value);
    if (node == nullptr) return false;
    if (node->id == node_id || was_listed(node->id)) return true;
    // Catches a node that has just become a manager, which the list last sent can't contain yet.
    return node->manager_status && !node->manager_status->addr.empty();
  };
  if (const auto* created = std::get_if<core::StoreEvent::Created>(&event.value)) {
    return concerns_object(created->object);
  }
  if (const auto* updated = std::get_if<core::StoreEvent::Updated>(&event.value)) {
    return concerns_object(updated->object);
  }
  if (const auto* removed = std::get_if<core::StoreEvent::Removed>(&event.value)) {
    // A removal is judged by kind and id alone. When the session's own node is removed, the
    // re-read this causes finds no node and ends the stream.
    return removed->kind == core::ObjectKind::Node &&
           (removed->id == node_id || was_listed(removed->id));
  }
  return false;
}

// The result of the send is ignored: the stream ends here whether or not the agent still listens.
boost::asio::awaitable<void> session_ended(SessionSender& sender, const logging::Span& span) {
  VORN_INFO(kManagerTarget)
      .in(span)
      .field("why", kSessionEndedWhy)
      .message("session stream ending");
  co_await sender.send(
      proto::failure(StatusCode::kFailedPrecondition, std::string(kSessionEndedWhy)));
}

// Runs for the life of one session stream, on its own after session() has returned. The parameters
// are taken by value for that reason, as references into the caller's frame would dangle. Each
// turn re-reads the store if needed, sends what changed, waits, and then drains the feed to decide
// whether the next turn must re-read.
boost::asio::awaitable<void> session_loop(Dispatcher dispatcher, core::Id node_id,
                                          std::string session_id, SessionSender sender,
                                          CancellationToken token) {
  Inner& inner = dispatcher.inner();
  const logging::Span span("session_loop",
                           {{"node_id", node_id.str()}, {"session_id", session_id}});
  // Subscribed before the first read, so that no later change is missed.
  cluster::StoreWatcher watcher = inner.store.watch();
  // One wait per turn, ended by the feed or by the token: a race of two waits at every store
  // change costs each of thousands of sessions more than the change itself.
  const auto wake = std::make_shared<WakeSlot>();
  // The callback holds its own reference to the slot, and the registration is kept in a local so
  // that it lasts as long as the loop.
  const CancelRegistration wake_on_cancel = token.on_cancel([wake] { wake->fire(); });
  // What the agent has been sent so far; empty until the first message goes through.
  std::optional<SessionSnapshot> last;
  // Starts true so that the first turn sends a full snapshot without waiting for an event. The
  // loop has no condition and is left only through co_return.
  for (bool reread = true;;) {
    if (reread) {
      auto snapshot = session_snapshot(inner.store, inner.manager_lists, node_id);
      if (!snapshot) {
        VORN_INFO(kManagerTarget)
            .in(span)
            .message("the node object is gone; ending the session stream");
        co_await sender.send(proto::failure(StatusCode::kNotFound, std::string(kNodeRemovedText)));
        co_return;
      }
      // An empty `last` differs from any snapshot, so the first turn sends. Later, a re-read that
      // finds equal contents sends nothing, for example after a change to a manager's node that
      // leaves its id and address alone.
      if (snapshot != last) {
        auto message = session_message(session_id, *snapshot, last);
        if (!message) {
          VORN_ERROR(kManagerTarget)
              .in(span)
              .field("error", message.error().message())
              .message("cannot encode the session message");
          co_await sender.send(proto::failure(StatusCode::kInternal, message.error().message()));
          co_return;
        }
        if (!co_await sender.send(std::move(*message))) {
          VORN_DEBUG(kManagerTarget).in(span).message("the agent hung up on the session stream");
          co_return;
        }
        // Moved only after a successful send, since the next message is built as a difference from
        // it.
        last = std::move(snapshot);
      }
    }
    // The token is checked before the wait, so that a cancel during the send above isn't slept on,
    // and again after it, because the wake doesn't tell which of its two sources fired.
    if (!token.is_cancelled()) co_await watcher.ready_or(wake);
    if (token.is_cancelled()) {
      co_await session_ended(sender, span);
      co_return;
    }
    // Everything that arrived by now, at one wake: a transaction's events come as one burst, and
    // a wait per event would cost every session of the manager far more than the events do.
    reread = false;
    while (auto item = watcher.try_recv()) {
      if (!*item) {
        if (item->error().is_closed()) co_return;
        VORN_WARN(kManagerTarget)
            .in(span)
            .field("missed", item->error().missed)
            .message("session watch lagged; re-reading the snapshot");
        // The missed events can't be examined, so any of them may have concerned this session.
        // Draining goes on, and the one re-read on the next turn covers the whole gap.
        reread = true;
        continue;
      }
      // Once a re-read is due, the remaining events are only drained. If the third event of a
      // burst of fifty concerns this session, the store is still read once.
      if (!reread) reread = concerns_session(***item, node_id, last);
    }
  }
}

}  // namespace

// Runs its checks first: identity, leadership, an existing node object, a readable description.
// Only then does it register the session, so a refused call leaves liveness and any earlier
// session as they were.
boost::asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> Dispatcher::session(
    proto::Request<proto::v1::SessionRequest> request) const {
  auto identity = identify(request.extensions);
  if (!identity) co_return tl::unexpected(std::move(identity.error()));
  if (auto redirect = require_leader(inner_->store)) co_return tl::unexpected(std::move(*redirect));
  const core::Id node_id = identity->node_id;
  const cluster::RemoteAddress* remote = cluster::caller_address(request.extensions);
  const std::string addr = remote != nullptr ? remote->text : std::string();
  {
    // The block ends the view's life before the handler suspends further down.
    const cluster::StoreView view = inner_->store.view();
    if (!view.node(node_id)) {
      co_return proto::failure(StatusCode::kNotFound,
                               fmt::format("node {} has no node object: it is created when its "
                                           "certificate is issued, so this node must re-join "
                                           "with a fresh token",
                                           node_id.str()));
    }
  }
  auto description = decode_description(request.message.description());
  if (!description) {
    co_return proto::failure(StatusCode::kInvalidArgument, description.error().message());
  }
  const std::string session_id = core::Id::generate().str();
  const logging::Span span("session", {{"node_id", node_id.str()}, {"session_id", session_id}});
  // With the default settings this is at least 4.5 s and below 5.5 s, which spreads the nodes'
  // heartbeats out. With the grace multiplier of 3, the deadline falls about 13.5 to 16.5 s after
  // registration.
  const Nanos period = inner_->liveness.config().dictate(inner_->fraction);
  std::optional<NodeEntry> previous;
  {
    // Held for this one call and released before the co_await below; a mutex kept across a
    // suspension could block other coroutines or be unlocked on another thread.
    const std::lock_guard lock(inner_->liveness_mutex);
    previous = inner_->liveness.register_session(node_id, session_id, period, inner_->clock->now());
  }
  // Awaited before the loop is spawned, so the loop's first read comes after this write has been
  // tried. A failed write is only logged.
  NodeWriteRequest ready(node_id, "registration", mark_ready(std::move(*description), addr));
  auto recorded = co_await inner_->node_writes.update(std::move(ready));
  if (!recorded) {
    VORN_WARN(kManagerTarget)
        .in(span)
        .field("error", recorded.error().message())
        .message("could not record the node as ready; the session still opens");
  }
  CancellationToken token;
  // The token registered here is the one the loop gets, and it is registered before the loop
  // starts, so the session can be cancelled from its first turn.
  Dispatcher(inner_).replace_session(node_id, session_id, token);
  if (previous && previous->session) {
    VORN_INFO(kManagerTarget)
        .in(span)
        .field("superseded", *previous->session)
        .message(
            "re-registration superseded the previous session; its streams are being torn "
            "down");
  }
  // The two ends of one queue: the loop owns the sender, and the reply carries the stream. The
  // handler returns without waiting for the first message.
  auto [sender, stream] = proto::make_reply_queue<proto::v1::SessionMessage>();
  const auto executor = co_await boost::asio::this_coro::executor;
  vorn::spawn(executor,
              session_loop(Dispatcher(inner_), node_id, session_id, std::move(sender), token));
  VORN_INFO(kManagerTarget)
      .in(span)
      .field("node_id", node_id.str())
      .field("session_id", session_id)
      .field("addr", addr)
      .field("period_ms", std::chrono::duration_cast<std::chrono::milliseconds>(period).count())
      .message("agent session registered");
  co_return proto::StreamResponse<proto::v1::SessionMessage>{std::move(stream), {}};
}

}  // namespace vorn::dispatcher
