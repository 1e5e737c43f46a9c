/*
 * Keeps a node supplied with its tasks and the secrets, configs and networks they use while its
 * session lasts. `assignments` checks the caller, takes the session's cancel token and spawns
 * `assignment_loop`, which writes into the reply queue the caller reads from. The loop sends a
 * full snapshot, then reduces store events to marked ids, and when the batching window closes has
 * them resolved against the store into tracker changes that `send_increments` cuts and ships.
 * Tracker, dirty ids and token generator belong to one loop; the network views are shared between
 * the dispatcher's streams.
 */
#include "vorn-dispatcher/manager/assignment_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"
#include "vorn-dispatcher/manager/node_update.hpp"
#include "vorn-proto/reply_queue.hpp"

namespace vorn::dispatcher {

namespace {

using proto::StatusCode;
using AssignmentSender = proto::QueueSender<proto::Result<pb::AssignmentsMessage>>;

inline constexpr std::string_view kStreamEnded = "the session backing this assignment stream ended";

// Turns one tracker change into its wire form. A change without an item is a removal; otherwise
// the item's type picks the encoder, and a failed encode comes back as the error, not as a
// half-filled envelope.
CodecResult<pb::Assignment> envelope_of(const AssignmentChange& change, NetworkViews* views) {
  pb::Assignment out;
  if (!change.item) {
    // A removal carries an envelope of its kind with the id alone.
    switch (change.kind) {
      case AssignmentKind::Task:
        out.mutable_task()->set_id(change.id.str());
        // Removal is the desired state the node acts on; the mirror says so without a payload.
        out.mutable_task()->set_desired_state(core::code(core::TaskState::Remove));
        break;
      case AssignmentKind::Secret:
        out.mutable_secret()->set_id(change.id.str());
        break;
      case AssignmentKind::Config:
        out.mutable_config()->set_id(change.id.str());
        break;
      case AssignmentKind::Network:
        out.mutable_network()->set_id(change.id.str());
        break;
    }
    return out;
  }
  // Each alternative is a smart pointer, so the branches compare its element type with const taken
  // off; a const left on would fail each is_same test and fall through to the network branch.
  return std::visit(
      [&out, views](const auto& object) -> CodecResult<pb::Assignment> {
        using T = std::remove_const_t<typename std::decay_t<decltype(object)>::element_type>;
        if constexpr (std::is_same_v<T, core::Task>) {
          auto envelope = encode_task(*object);
          if (!envelope) return tl::unexpected(std::move(envelope.error()));
          *out.mutable_task() = std::move(*envelope);
        } else if constexpr (std::is_same_v<T, core::Secret>) {
          auto envelope = encode_secret(*object);
          if (!envelope) return tl::unexpected(std::move(envelope.error()));
          *out.mutable_secret() = std::move(*envelope);
        } else if constexpr (std::is_same_v<T, core::Config>) {
          auto envelope = encode_config(*object);
          if (!envelope) return tl::unexpected(std::move(envelope.error()));
          *out.mutable_config() = std::move(*envelope);
        } else {
          // With views, streams on the same network share one encoding of it; without them the
          // network is encoded on the spot.
          auto envelope = views != nullptr ? views->envelope(object) : encode_network(*object);
          if (!envelope) return tl::unexpected(std::move(envelope.error()));
          *out.mutable_network() = std::move(*envelope);
        }
        return out;
      },
      *change.item);
}

void mark_task(const core::Task& task, const core::Id& node_id, const AssignmentTracker& tracker,
               Dirty& dirty) {
  // A task of any node changes the endpoint tables of the networks it shares with this node (a
  // peer's task that starts running must reach this node's name table), so its networks are
  // marked even when the task itself is none of this node's.
  const auto referenced = tracker.referenced_network_ids();
  for (const auto& attachment : task.networks) {
    if (referenced.contains(attachment.network_id)) dirty.networks.insert(attachment.network_id);
  }
  // The second test catches a tracked task whose node_id no longer names this node; unmarked, it
  // would never come up in the resolve.
  if (task.node_id == node_id || tracker.tracks_task(task.id)) dirty.tasks.insert(task.id);
}

// Decides by type what an object can change for this node. The tracker is only read here, so the
// answer rests on what it held after the last snapshot or resolve. A type without a branch marks
// nothing.
void mark_object(const core::StoreObject& object, const core::Id& node_id,
                 const AssignmentTracker& tracker, Dirty& dirty) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, core::Task>) {
          mark_task(value, node_id, tracker, dirty);
        } else if constexpr (std::is_same_v<T, core::Secret>) {
          // Also one a tracked task waits for: it is shipped as soon as it exists.
          if (tracker.secret_is_used(value.id)) dirty.secrets.insert(value.id);
        } else if constexpr (std::is_same_v<T, core::Config>) {
          if (tracker.config_is_used(value.id)) dirty.configs.insert(value.id);
        } else if constexpr (std::is_same_v<T, core::Network>) {
          // An ingress network is marked even when no task here refers to it, as the snapshot
          // observes one on its own account.
          if (value.spec.ingress || tracker.referenced_network_ids().contains(value.id)) {
            dirty.networks.insert(value.id);
          }
        } else if constexpr (std::is_same_v<T, core::Node>) {
          // A node's addresses are in every network's gateways and endpoints.
          for (const core::Id& id : tracker.referenced_network_ids()) dirty.networks.insert(id);
        }
      },
      object.value);
}

void mark_removal(const core::StoreEvent::Removed& removed, const AssignmentTracker& tracker,
                  Dirty& dirty) {
  switch (removed.kind) {
    case core::ObjectKind::Task:
      if (tracker.tracks_task(removed.id)) dirty.tasks.insert(removed.id);
      // The id does not tell which networks the task was on, so every referenced one is marked:
      // with three referenced and the task on one, all three are. A marked network that turns out
      // unchanged ships nothing.
      for (const core::Id& id : tracker.referenced_network_ids()) dirty.networks.insert(id);
      break;
    case core::ObjectKind::Secret:
      if (tracker.secret_is_used(removed.id)) dirty.secrets.insert(removed.id);
      break;
    case core::ObjectKind::Config:
      if (tracker.config_is_used(removed.id)) dirty.configs.insert(removed.id);
      break;
    case core::ObjectKind::Network:
      if (tracker.referenced_network_ids().contains(removed.id)) dirty.networks.insert(removed.id);
      break;
    case core::ObjectKind::Node:
      for (const core::Id& id : tracker.referenced_network_ids()) dirty.networks.insert(id);
      break;
    default:
      break;
  }
}

// Observes the node's tasks and the ingress network (the one with the smallest id), takes the
// snapshot and sends it; false when the stream ended.
boost::asio::awaitable<bool> send_snapshot(const cluster::ClusterStore& store, NetworkViews& views,
                                           AssignmentTracker& tracker, SequenceGenerator& generator,
                                           const core::Id& node_id, AssignmentSender& sender,
                                           const logging::Span& span) {
  std::vector<core::Task> tasks;
  std::shared_ptr<const NetworkAssignment> ingress;
  {
    // The view is confined to this block: the tasks are copied out, the ingress network is built
    // from the same view, and nothing holds it across the co_await of the send.
    const cluster::StoreView view = store.view();
    for (const auto& task : view.tasks_on(node_id)) {
      // State codes are compared as numbers, so this keeps Assigned and every state with a higher
      // code; a task on the node with a lower one is left out.
      if (core::code(task->status.state) >= core::code(core::TaskState::Assigned)) {
        tasks.push_back(*task);
      }
    }
    std::shared_ptr<const core::Network> first_ingress;
    for (const auto& network : view.networks()) {
      if (network->spec.ingress && (!first_ingress || network->id < first_ingress->id)) {
        first_ingress = network;
      }
    }
    if (first_ingress) ingress = views.get(view, *first_ingress);
  }
  const StoreDeps deps(store, &views);
  for (const core::Task& task : tasks) tracker.observe_task(task, deps);
  if (ingress) tracker.observe_network(std::move(ingress));
  const std::vector<AssignmentChange> changes = tracker.snapshot();
  // The previous token is dropped because a complete snapshot builds on nothing: its applies_to is
  // empty even on a re-sync. The count still moves on, so a re-sync after p-1 results in p-2.
  auto [previous, results_in] = generator.advance();
  auto message =
      assignments_message(pb::AssignmentsMessage::COMPLETE, "", results_in, changes, &views);
  if (!message) {
    VORN_ERROR(kManagerTarget)
        .in(span)
        .field("error", message.error().message())
        .message("cannot encode the assignment snapshot");
    co_await sender.send(proto::failure(StatusCode::kInternal, message.error().message()));
    co_return false;
  }
  VORN_INFO(kManagerTarget)
      .in(span)
      .field("tasks", tracker.task_ids().size())
      .field("secrets", tracker.secret_ids().size())
      .field("configs", tracker.config_ids().size())
      .field("networks", tracker.network_ids().size())
      .field("results_in", results_in)
      .message("shipping a complete assignment snapshot");
  co_return co_await sender.send(std::move(*message));
}

using Envelopes = std::vector<CodecResult<pb::Assignment>>;

// The envelope of every change, built once for both its size and its message: a shared network
// view's envelope is a copy of its whole endpoint table.
Envelopes envelopes_of(const std::vector<AssignmentChange>& changes, NetworkViews* views) {
  // Slot i belongs to changes[i], and a failed encode keeps its slot as an error; change_sizes and
  // message_of rely on that pairing.
  Envelopes out;
  out.reserve(changes.size());
  for (const AssignmentChange& change : changes) out.push_back(envelope_of(change, views));
  return out;
}

// The message of changes [start, end), their envelopes moved in; the first envelope that did not
// encode fails it.
CodecResult<pb::AssignmentsMessage> message_of(pb::AssignmentsMessage::Type type,
                                               std::string applies_to, std::string results_in,
                                               const std::vector<AssignmentChange>& changes,
                                               Envelopes& envelopes, std::size_t start,
                                               std::size_t end) {
  pb::AssignmentsMessage message;
  message.set_type(type);
  message.set_applies_to(std::move(applies_to));
  message.set_results_in(std::move(results_in));
  for (std::size_t i = start; i < end; ++i) {
    // Envelopes before i are already moved from at this point, so a range can be built only once
    // and ranges must not overlap.
    if (!envelopes[i]) return tl::unexpected(envelopes[i].error());
    auto* wire = message.add_changes();
    wire->set_action(changes[i].action == ChangeAction::Update ? pb::AssignmentChange::UPDATE
                                                               : pb::AssignmentChange::REMOVE);
    *wire->mutable_assignment() = std::move(*envelopes[i]);
  }
  return message;
}

// The encoded size of each change as a field of an assignment message; a change that does not
// encode counts nothing (its message fails as a whole when it is built). Each envelope is lent to
// a message of its own for the count and given back.
std::vector<std::size_t> change_sizes(Envelopes& envelopes) {
  std::vector<std::size_t> sizes;
  sizes.reserve(envelopes.size());
  for (auto& envelope : envelopes) {
    pb::AssignmentsMessage one;
    // Swap trades contents without copying a large secret or endpoint table. An envelope in error
    // lends nothing but still gets an entry, which keeps sizes and changes aligned.
    pb::Assignment* lent = envelope ? one.add_changes()->mutable_assignment() : nullptr;
    if (lent != nullptr) lent->Swap(&*envelope);
    // The action's two bytes besides the envelope.
    sizes.push_back(one.ByteSizeLong() + 2);
    // Has to happen before `one` is destroyed, or message_of would later ship an empty envelope.
    if (lent != nullptr) lent->Swap(&*envelope);
  }
  return sizes;
}

// Ships the taken changes in messages of at most `batch` changes, each under the node's message
// limit; false when the stream ended.
boost::asio::awaitable<bool> send_increments(std::vector<AssignmentChange> changes,
                                             std::size_t batch, NetworkViews& views,
                                             SequenceGenerator& generator, AssignmentSender& sender,
                                             const logging::Span& span) {
  Envelopes envelopes = envelopes_of(changes, &views);
  for (const auto& [start, end] :
       increment_groups(change_sizes(envelopes), batch, kMaxIncrementBytes)) {
    // One token pair per message, not per batch: after p-1, 251 changes at 100 a message go out as
    // p-1 to p-2, p-2 to p-3 and p-3 to p-4, the last with 51.
    auto [applies_to, results_in] = generator.advance();
    auto message = message_of(pb::AssignmentsMessage::INCREMENTAL, applies_to, results_in, changes,
                              envelopes, start, end);
    // A group that cannot be built cannot be skipped either, since the next message would then
    // follow a state the node never reached. The stream ends, even if earlier groups went out.
    if (!message) {
      VORN_ERROR(kManagerTarget)
          .in(span)
          .field("error", message.error().message())
          .message("cannot encode an assignment batch");
      co_await sender.send(proto::failure(StatusCode::kInternal, message.error().message()));
      co_return false;
    }
    VORN_DEBUG(kManagerTarget)
        .in(span)
        .field("changes", end - start)
        .field("results_in", results_in)
        .message("shipping an incremental assignment batch");
    if (!co_await sender.send(std::move(*message))) {
      VORN_DEBUG(kManagerTarget).in(span).message("the agent hung up on the assignment stream");
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

// One greedy pass that closes a group just before the change that would break a limit. Sizes {3,
// 3, 3} with max_bytes 6: two make 6, which still fits, the third would make 9, so [0, 2) closes
// and [2, 3) follows.
std::vector<std::pair<std::size_t, std::size_t>> increment_groups(
    const std::vector<std::size_t>& sizes, std::size_t batch, std::size_t max_bytes) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  // A batch of 0 would otherwise match i - start == 0 at the first change and emit the empty group
  // [0, 0).
  const std::size_t most = std::max<std::size_t>(1, batch);
  std::size_t start = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The byte limit counts only once the group holds a change, so an oversized one leaves no
    // empty group before it. For {2, 10, 2} with max_bytes 5 the cuts fall at 1 and 2, and the 10
    // goes alone.
    const bool full = i - start == most || (i > start && bytes + sizes[i] > max_bytes);
    if (full) {
      groups.emplace_back(start, i);
      start = i;
      bytes = 0;
    }
    bytes += sizes[i];
  }
  if (start < sizes.size()) groups.emplace_back(start, sizes.size());
  return groups;
}

namespace {

// Parameters are taken by value because the coroutine is spawned and runs on after the handler
// that started it has returned.
boost::asio::awaitable<void> assignment_loop(Dispatcher dispatcher, core::Id node_id,
                                             std::string session_id, AssignmentSender sender,
                                             CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  Inner& inner = dispatcher.inner();
  const logging::Span span("assignment_loop",
                           {{"node_id", node_id.str()}, {"session_id", session_id}});
  // Subscribed before the snapshot's view, so that no later change is missed.
  cluster::StoreWatcher watcher = inner.store.watch();
  // Without a batch pending the loop waits on the feed alone, ended by the token too (see the
  // session stream).
  const auto wake = std::make_shared<WakeSlot>();
  // The lambda holds its own share of the slot, so firing it does not depend on this coroutine's
  // frame. The registration has to stay in scope for as long as the loop may sleep on the feed.
  const CancelRegistration wake_on_cancel = token.on_cancel([wake] { wake->fire(); });
  AssignmentTracker tracker(node_id);
  Dirty dirty;
  SequenceGenerator generator;
  if (!co_await send_snapshot(inner.store, inner.network_views, tracker, generator, node_id, sender,
                              span))
    co_return;
  const auto delay =
      std::chrono::duration_cast<Clock::duration>(inner.settings.assignment_batch_delay);
  const std::size_t batch = std::max<std::uint64_t>(1, inner.settings.max_changes_per_message);
  // Set when `dirty` turns non-empty and cleared whenever `dirty` is emptied; the two must move
  // together.
  std::optional<Instant> deadline;
  for (;;) {
    // The wait is skipped when there is already work: a cancelled token, or a window that ran out
    // while the feed was being drained.
    if (!token.is_cancelled() && !(deadline && inner.clock->now() >= *deadline)) {
      if (deadline) {
        co_await (token.cancelled() || inner.clock->sleep_until(*deadline) || watcher.ready());
      } else {
        co_await watcher.ready_or(wake);
      }
    }
    // Tested before the deadline, so a batch still pending when the session ends is dropped and
    // the agent gets the reason as its last item.
    if (token.is_cancelled()) {
      VORN_DEBUG(kManagerTarget).in(span).message("assignment stream cancelled with its session");
      co_await sender.send(
          proto::failure(StatusCode::kFailedPrecondition, std::string(kStreamEnded)));
      co_return;
    }
    if (deadline && inner.clock->now() >= *deadline) {
      deadline.reset();
      // `dirty` has to be empty again before new events are marked: mark_dirty reports only the
      // step from empty to non-empty, so leftovers without a deadline would keep the next window
      // from ever opening.
      resolve(inner.store, tracker, std::exchange(dirty, Dirty{}), &inner.network_views);
      std::vector<AssignmentChange> changes = tracker.take_changes();
      // A window may resolve to nothing, for instance after a mere status update; then no message
      // goes out and no token is used up.
      if (!changes.empty() &&
          !co_await send_increments(std::move(changes), batch, inner.network_views, generator,
                                    sender, span)) {
        co_return;
      }
      continue;
    }
    // Everything that arrived by now, at one wake (see the session stream).
    while (auto item = watcher.try_recv()) {
      if (!*item) {
        if (item->error().is_closed()) co_return;
        VORN_WARN(kManagerTarget)
            .in(span)
            .field("missed", item->error().missed)
            .message("assignment watch lagged; re-syncing this node from a fresh snapshot");
        // Events were missed, so marks, deadline and tracker start over together. The generator is
        // kept, so the agent sees the count continue under the same prefix.
        dirty = Dirty{};
        deadline.reset();
        tracker = AssignmentTracker(node_id);
        if (!co_await send_snapshot(inner.store, inner.network_views, tracker, generator, node_id,
                                    sender, span)) {
          co_return;
        }
        continue;
      }
      // The window runs from its first event and later ones do not extend it. With a delay of 100
      // ms, events at 0, 60 and 90 ms are all due at 100 ms.
      if (mark_dirty(***item, node_id, tracker, dirty) && !deadline) {
        deadline = inner.clock->now() + delay;
      }
    }
  }
}

}  // namespace

// `current_` starts empty, so with prefix p the calls return ("", p-1), then (p-1, p-2). Each
// token thus appears first as a result and then as what the next message applies to.
std::pair<std::string, std::string> SequenceGenerator::advance() {
  std::string previous = std::move(current_);
  ++counter_;
  current_ = fmt::format("{}-{}", prefix_, counter_);
  return {std::move(previous), current_};
}

CodecResult<pb::AssignmentsMessage> assignments_message(
    pb::AssignmentsMessage::Type type, std::string applies_to, std::string results_in,
    const std::vector<AssignmentChange>& changes, NetworkViews* views) {
  Envelopes envelopes = envelopes_of(changes, views);
  return message_of(type, std::move(applies_to), std::move(results_in), changes, envelopes, 0,
                    changes.size());
}

// If one event marks a secret and the next a config, the first call returns true and the second
// false, so the caller starts one window for both. An event of another alternative marks nothing.
bool mark_dirty(const core::StoreEvent& event, const core::Id& node_id,
                const AssignmentTracker& tracker, Dirty& dirty) {
  const bool was_empty = dirty.empty();
  if (const auto* created = std::get_if<core::StoreEvent::Created>(&event.value)) {
    mark_object(created->object, node_id, tracker, dirty);
  } else if (const auto* updated = std::get_if<core::StoreEvent::Updated>(&event.value)) {
    mark_object(updated->object, node_id, tracker, dirty);
  } else if (const auto* removed = std::get_if<core::StoreEvent::Removed>(&event.value)) {
    mark_removal(*removed, tracker, dirty);
  }
  return was_empty && !dirty.empty();
}

boost::asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> Dispatcher::assignments(
    proto::Request<proto::v1::AssignmentsRequest> request) const {
  const std::string session_id = request.message.session_id();
  auto node_id = authorize(request.extensions, session_id);
  if (!node_id) co_return tl::unexpected(std::move(node_id.error()));
  std::optional<CancellationToken> token;
  {
    // Held for the lookup alone and released before the co_await below. The token is copied out
    // because the map entry may go once the lock is free.
    const std::lock_guard lock(inner_->sessions_mutex);
    if (const auto it = inner_->sessions.find(*node_id); it != inner_->sessions.end()) {
      token = it->second.cancel;
    }
  }
  // authorize checked the session under a different mutex, so it can end between the two steps.
  if (!token) {
    co_return proto::failure(StatusCode::kFailedPrecondition,
                             "the session backing this assignment stream is gone; re-register");
  }
  auto [sender, stream] = proto::make_reply_queue<proto::v1::AssignmentsMessage>();
  const auto executor = co_await boost::asio::this_coro::executor;
  vorn::spawn(executor,
              assignment_loop(Dispatcher(inner_), *node_id, session_id, std::move(sender), *token));
  co_return proto::StreamResponse<proto::v1::AssignmentsMessage>{std::move(stream), {}};
}

}  // namespace vorn::dispatcher
