/*
 * Applies committed log entries to an in-memory object store and carries new writes to the
 * consensus engine. A write enters through ClusterStore::propose, which judges limits, encodes it
 * and awaits the engine. On the apply side, apply_entry validates a whole transaction before
 * changing StoreInner and appends events, which publish_events then sends in one burst per entry.
 * An object's version is the log index of the entry that last wrote it, and an update must quote
 * the current version. Readers hold the shared lock through StoreReadLock or StoreView, while the
 * apply functions lock nothing themselves and leave exclusion to their caller.
 */
#include "vorn-cluster/store/cluster_store.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "vorn-base/codec/record_debug.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/store/store_claims.hpp"

namespace vorn::cluster {

using core::ObjectKind;
using core::StoreAction;
using core::StoreEvent;
using core::StoreObject;

namespace {

using ObjectVariant = decltype(StoreObject::value);

// Calls f(type tag) with the object type of `kind`.
template <class F>
decltype(auto) with_kind(ObjectKind kind, F&& f) {
  // One return type serves all branches, so f must return the same type for every tag. Config
  // leaves the switch and is handled after it, so control cannot run off the end; a value outside
  // the enum would be treated as Config too.
  switch (kind) {
    case ObjectKind::Cluster:
      return f(std::type_identity<core::Cluster>{});
    case ObjectKind::Node:
      return f(std::type_identity<core::Node>{});
    case ObjectKind::Service:
      return f(std::type_identity<core::Service>{});
    case ObjectKind::Task:
      return f(std::type_identity<core::Task>{});
    case ObjectKind::Network:
      return f(std::type_identity<core::Network>{});
    case ObjectKind::Secret:
      return f(std::type_identity<core::Secret>{});
    case ObjectKind::Config:
      break;
  }
  return f(std::type_identity<core::Config>{});
}

// ----- debug checks of the store lock's use ------------------------------------------------------

thread_local int t_read_locks_held = 0;

#ifndef NDEBUG
// Aborting also works from a destructor, where check_release runs; an exception escaping there
// would end the process without this text.
[[noreturn]] void lock_misuse(const char* what) {
  std::fprintf(stderr, "vorn: store lock misuse: %s\n", what);
  std::abort();
}
#endif

// A second shared lock on one thread can deadlock when a writer queues between the two. The count
// belongs to the thread and not to a cell, so holding views of two different stores at once trips
// this check as well.
void check_before_read() {
#ifndef NDEBUG
  if (t_read_locks_held > 0) {
    lock_misuse(
        "this thread already holds a store view and takes another read lock; a view must not be "
        "kept across a suspension point or while calling back into the store");
  }
#endif
}

// Has to run before the lock call, because a thread that holds a read lock would never return from
// it to report anything.
void check_before_write() {
#ifndef NDEBUG
  if (t_read_locks_held > 0) {
    lock_misuse(
        "this thread holds a store view and takes the write lock; it would wait for itself "
        "forever");
  }
#endif
}

// The count of held locks is thread-local, so a release on another thread would lower the wrong
// counter and leave the first one raised for good.
void check_release(std::thread::id owner) {
#ifndef NDEBUG
  if (owner != std::this_thread::get_id()) {
    lock_misuse(
        "a store view was dropped on another thread than the one that took it: it was kept "
        "across a suspension point");
  }
#else
  (void)owner;
#endif
}

}  // namespace

// ----- StoreInner --------------------------------------------------------------------------------

std::optional<std::string_view> indexed_name(const core::Node& o) {
  // A node without a name has no entry in the name index. The returned view points into the node,
  // so it is valid only while that object lives.
  if (!o.spec.name) return std::nullopt;
  return std::string_view(*o.spec.name);
}

// No name for any task, so remove_object skips the name index for this type.
std::optional<std::string_view> indexed_name(const core::Task&) { return std::nullopt; }

// Returns a full copy of the object, which stays valid whatever happens to the store afterwards.
// Where only existence or the version matters, version_of avoids that copy.
std::optional<StoreObject> StoreInner::get_object(ObjectKind kind, const core::Id& id) const {
  return with_kind(kind, [&]<class T>(std::type_identity<T>) -> std::optional<StoreObject> {
    const auto& map = objects<T>();
    auto it = map.find(id.str());
    if (it == map.end()) return std::nullopt;
    return StoreObject{*it->second};
  });
}

bool StoreInner::contains(ObjectKind kind, const core::Id& id) const {
  return version_of(kind, id.str()).has_value();
}

// Answers two questions at once: an empty result means the object does not exist, a number is its
// current version. Both contains and the transaction validation rest on this.
std::optional<std::uint64_t> StoreInner::version_of(ObjectKind kind, std::string_view id) const {
  return with_kind(kind, [&]<class T>(std::type_identity<T>) -> std::optional<std::uint64_t> {
    const auto& map = objects<T>();
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second->meta.version.value;
  });
}

// Gives the values 1, 2, 3 and so on, shared by the whole process, so 0 is not handed out. Relaxed
// order is enough because only the uniqueness of the number matters, and no other memory is
// published through it.
std::uint64_t ContentsStamp::next() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The object is moved into a shared const copy. Stored objects are therefore replaced and not
// edited, and whoever still holds the older pointer keeps seeing the older state.
void StoreInner::insert_object(StoreObject object) {
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        insert_shared<T>(std::make_shared<const T>(std::move(o)));
      },
      object.value);
}

// The indexes are cleaned before the map entry is erased, since both steps read the object through
// the iterator. An unknown id returns false and leaves the stamp as it was.
bool StoreInner::remove_object(ObjectKind kind, std::string_view id) {
  return with_kind(kind, [&]<class T>(std::type_identity<T>) {
    auto& map = objects_mut<T>();
    auto it = map.find(id);
    if (it == map.end()) return false;
    if (auto name = indexed_name(*it->second)) {
      auto& names = names_[static_cast<std::size_t>(kind)];
      auto n = names.find(*name);
      // The name entry goes only if it still points at this id. If the name already leads to
      // another object, erasing it would make that object impossible to find by name.
      if (n != names.end() && n->second.str() == id) names.erase(n);
    }
    // Must come before the erase: index_task reads the ids through a raw pointer, and the map may
    // hold the last reference to the task.
    if constexpr (std::is_same_v<T, core::Task>) index_task(it->second.get(), nullptr);
    map.erase(it);
    stamp_.renew();
    return true;
  });
}

namespace {

// Moves `task` in an index of tasks by one of their ids: out of the old task's entry when the
// key changed or the task went, into the new one's.
void reindex(TaskIndex& index, const core::Task* old_task, const std::optional<core::Id>* old_key,
             const Shared<core::Task>* new_task, const std::optional<core::Id>* new_key) {
  // With an unchanged key nothing is taken out here, as the insertion below overwrites the entry
  // in place. A task moving from node n1 to n2 is removed from n1's entry first; one that had no
  // key was in no entry.
  if (old_task && *old_key && (!new_task || *new_key != *old_key)) {
    auto entry = index.find((*old_key)->str());
    if (entry != index.end()) {
      entry->second.erase(old_task->id.str());
      // Dropping the emptied entry keeps the index from collecting keys of services and nodes that
      // no longer have tasks.
      if (entry->second.empty()) index.erase(entry);
    }
  }
  // Needed even when the key stayed the same: each update creates a new task object, and the index
  // would otherwise go on handing out the old one.
  if (new_task && *new_key)
    index[(*new_key)->str()].insert_or_assign((*new_task)->id.str(), *new_task);
}

// Copies the shared pointers, so the list stays usable after the index changes. An unknown key
// gives an empty list and adds no entry to the index.
std::vector<Shared<core::Task>> indexed(const TaskIndex& index, std::string_view key) {
  std::vector<Shared<core::Task>> out;
  auto entry = index.find(key);
  if (entry == index.end()) return out;
  out.reserve(entry->second.size());
  for (const auto& [id, task] : entry->second) out.push_back(task);
  return out;
}

}  // namespace

// A null new_task means removal, a null old_task a first insertion, and with both set the task is
// moved or replaced. The key pointers lead into the two tasks, so both must stay alive during the
// call.
void StoreInner::index_task(const core::Task* old_task, const Shared<core::Task>* new_task) {
  const core::Task* next = new_task ? new_task->get() : nullptr;
  reindex(tasks_by_service_, old_task, old_task ? &old_task->service_id : nullptr, new_task,
          next ? &next->service_id : nullptr);
  reindex(tasks_by_node_, old_task, old_task ? &old_task->node_id : nullptr, new_task,
          next ? &next->node_id : nullptr);
}

std::vector<Shared<core::Task>> StoreInner::tasks_of(std::string_view service_id) const {
  return indexed(tasks_by_service_, service_id);
}

std::vector<Shared<core::Task>> StoreInner::tasks_on(std::string_view node_id) const {
  return indexed(tasks_by_node_, node_id);
}

// The numeric value of kind is the position in names_, so the numbering of ObjectKind and the size
// of that array have to agree.
std::optional<core::Id> StoreInner::by_name(ObjectKind kind, std::string_view name) const {
  const auto& names = names_[static_cast<std::size_t>(kind)];
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Folds over the tuple of maps, so a further object type is counted as soon as its map is part of
// maps_.
std::size_t StoreInner::object_count() const {
  return std::apply([](const auto&... maps) { return (maps.size() + ...); }, maps_);
}

// ----- apply_entry -------------------------------------------------------------------------------

namespace {

// What the earlier actions of one transaction did to an object.
struct OverlayEntry {
  // When this is set, version has no meaning and is not read.
  bool absent = false;
  std::uint64_t version = 0;
};
using Overlay = std::unordered_map<std::string, OverlayEntry>;

// The leading character keeps equal ids of different kinds apart: for a kind with value 3 and id
// "abc" the key is "3abc". The prefix is exactly one character long, so two different pairs cannot
// produce the same key.
std::string overlay_key(ObjectKind kind, const std::string& id) {
  std::string key;
  key.reserve(id.size() + 1);
  key.push_back(static_cast<char>('0' + static_cast<int>(kind)));
  key += id;
  return key;
}

// Whether (kind, id) exists as the earlier actions would leave the store; its version if so.
std::optional<std::uint64_t> current_version(const StoreInner& store, const Overlay& overlay,
                                             const std::string& key, ObjectKind kind,
                                             const std::string& id) {
  // The overlay takes precedence over the store. An entry marked absent hides an object that the
  // store still holds, because nothing has been applied yet.
  if (auto it = overlay.find(key); it != overlay.end()) {
    if (it->second.absent) return std::nullopt;
    return it->second.version;
  }
  return store.version_of(kind, id);
}

}  // namespace

// Plays the actions through on an overlay and leaves the store untouched, so a rejected
// transaction has no partial effect. Each written object counts as having version index from then
// on. In entry 50, a second update of an object stored at version 40 must quote 50, while the
// first one quotes 40.
std::optional<ProposalRejection> validate_actions(const StoreInner& store,
                                                  const std::vector<StoreAction>& actions,
                                                  std::uint64_t index) {
  using R = ProposalRejection;
  Overlay overlay;
  overlay.reserve(actions.size());
  for (const StoreAction& action : actions) {
    if (const auto* c = std::get_if<StoreAction::Create>(&action.value)) {
      const ObjectKind kind = c->object.kind();
      const std::string& id = c->object.id().str();
      std::string key = overlay_key(kind, id);
      if (current_version(store, overlay, key, kind, id)) {
        return R{R::AlreadyExists{kind, c->object.id()}};
      }
      overlay.insert_or_assign(std::move(key), OverlayEntry{false, index});
    } else if (const auto* u = std::get_if<StoreAction::Update>(&action.value)) {
      const ObjectKind kind = u->object.kind();
      const std::string& id = u->object.id().str();
      std::string key = overlay_key(kind, id);
      auto current = current_version(store, overlay, key, kind, id);
      if (!current) return R{R::NotFound{kind, u->object.id()}};
      const std::uint64_t found = u->object.meta().version.value;
      // Only exact equality passes. With 40 in the store, an update quoting 38 was based on an
      // older read and would overwrite changes its author has not seen; it is rejected with both
      // numbers.
      if (found != *current) return R{R::SequenceConflict{kind, u->object.id(), *current, found}};
      overlay.insert_or_assign(std::move(key), OverlayEntry{false, index});
    } else {
      const auto& rm = std::get<StoreAction::Remove>(action.value);
      std::string key = overlay_key(rm.kind, rm.id.str());
      if (!current_version(store, overlay, key, rm.kind, rm.id.str())) {
        return R{R::NotFound{rm.kind, rm.id}};
      }
      // A removal carries no version and takes the object at whatever version it has. After it, a
      // create of the same id in this transaction is valid again, while an update gets NotFound.
      overlay.insert_or_assign(std::move(key), OverlayEntry{true, 0});
    }
  }
  return std::nullopt;
}

namespace {

// Writes the entry's index as the version over whatever the proposer sent; for a service,
// spec_version starts at the same number.
void apply_create(StoreInner& store, StoreObject object, std::uint64_t x,
                  std::vector<StoreEvent>& events) {
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        o.meta.version.value = x;
        if constexpr (std::is_same_v<T, core::Service>) o.spec_version = x;
        auto stored = std::make_shared<const T>(std::move(o));
        // The event holds its own copy of the object. It has to be built before the next line,
        // which moves the pointer away.
        events.push_back(StoreEvent{StoreEvent::Created{StoreObject{*stored}}});
        store.insert_shared<T>(std::move(stored));
      },
      object.value);
}

// Takes its own reference to the previous object before replacing it, because both the spec
// comparison and the event need the old state. The version quoted by the proposer has done its
// work in validate_actions and is overwritten.
void apply_update(StoreInner& store, StoreObject object, std::uint64_t x,
                  std::vector<StoreEvent>& events) {
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        const auto& map = store.objects<T>();
        auto it = map.find(o.id.str());
        // Validation established that the object exists.
        Shared<T> previous = it != map.end() ? it->second : nullptr;
        o.meta.version.value = x;
        if constexpr (std::is_same_v<T, core::Service>) {
          // spec_version moves only when the spec itself differs. For a service with spec_version
          // 12, entry 40 sets the version to 40 but leaves spec_version at 12 if the spec is
          // equal; with a changed spec both become 40. The value in the proposal is ignored.
          o.spec_version = (previous && previous->spec == o.spec) ? previous->spec_version : x;
        }
        auto stored = std::make_shared<const T>(std::move(o));
        std::optional<StoreObject> prev_object;
        if (previous) prev_object = StoreObject{*previous};
        events.push_back(
            StoreEvent{StoreEvent::Updated{StoreObject{*stored}, std::move(prev_object)}});
        store.insert_shared<T>(std::move(stored));
      },
      object.value);
}

// Checks limits, then actions, then claims, and the first failure is the answer. Claims are judged
// against the store as it stood before any of these actions. On rejection the store is unchanged
// and no event is added.
ProposalResponse apply_proposal(StoreInner& store, const raft::LogId& log_id, Proposal proposal,
                                std::uint64_t measured_size, std::vector<StoreEvent>& events) {
  const std::uint64_t x = log_id.index;
  const std::uint64_t n = proposal.actions.size();
  std::optional<ProposalRejection> rejection = check_proposal_limits(n, measured_size);
  if (!rejection) rejection = validate_actions(store, proposal.actions, x);
  if (!rejection) rejection = check_claims(store, proposal.claims);
  if (rejection) {
    VORN_INFO(kStateMachineTarget)
        .field("log_index", x)
        .field("actions", n)
        .field("rejection", rejection->to_string())
        .message("store transaction rejected");
    return ProposalResponse::rejected(std::move(*rejection));
  }

  // Validation passed, so every action applies: the events go straight to the batch's list. An
  // event holds whole objects (kilobytes each), so the list grows without copying them.
  if (const std::size_t need = events.size() + n + 1; events.capacity() < need) {
    // The extra one in need is for the closing Applied event. Growing to at least double avoids a
    // reallocation per entry: with 10 events, capacity 12 and 3 actions, need is 14 and 24 are
    // reserved.
    events.reserve(std::max(need, 2 * events.capacity()));
  }
  for (StoreAction& action : proposal.actions) {
    if (auto* c = std::get_if<StoreAction::Create>(&action.value)) {
      apply_create(store, std::move(c->object), x, events);
    } else if (auto* u = std::get_if<StoreAction::Update>(&action.value)) {
      apply_update(store, std::move(u->object), x, events);
    } else {
      auto& rm = std::get<StoreAction::Remove>(action.value);
      // The result can be ignored, since validation established that the object exists at this
      // point. The id is moved into the event only after this call has used it.
      store.remove_object(rm.kind, rm.id.str());
      events.push_back(StoreEvent{StoreEvent::Removed{rm.kind, std::move(rm.id)}});
    }
  }
  // Follows all object events of the entry, so a watcher that sees it has been sent the complete
  // transaction.
  events.push_back(StoreEvent{StoreEvent::Applied{x}});
  VORN_DEBUG(kStateMachineTarget)
      .field("log_index", x)
      .field("actions", n)
      .field("version", x)
      .message("store transaction applied");
  return ProposalResponse::applied(x);
}

// Records the raft ids that the old membership has and the new one lacks: going from {1, 2, 3} to
// {1, 3} adds 2. Nothing here takes an id out of the set again, and the log line appears only the
// first time an id is added.
void apply_membership(StoreInner& store, const raft::LogId& log_id, raft::Membership membership) {
  // Both member maps hold voters and learners; std::map iterates in ascending raft id order.
  for (const auto& [raft_id, node] : store.last_membership.membership.nodes) {
    if (membership.nodes.contains(raft_id)) continue;
    if (store.removed_raft_ids.insert(raft_id).second) {
      VORN_INFO(kStateMachineTarget)
          .field("log_index", log_id.index)
          .field("raft_id", raft_id)
          .message("raft member removed; its raft ID is blacklisted from reuse");
    }
  }
  // Has to come after the loop, which compares against the membership being replaced.
  store.last_membership = raft::StoredMembership{log_id, std::move(membership)};
}

}  // namespace

// Payloads other than proposals keep the initial answer, applied at the entry's index, and add no
// events.
ProposalResponse apply_entry(StoreInner& store, LogEntry entry, std::uint64_t measured_size,
                             std::vector<StoreEvent>& events) {
  ProposalResponse response = ProposalResponse::applied(entry.log_id.index);
  if (auto* proposal = std::get_if<Proposal>(&entry.payload)) {
    response = apply_proposal(store, entry.log_id, std::move(*proposal), measured_size, events);
  } else if (auto* membership = std::get_if<raft::Membership>(&entry.payload)) {
    apply_membership(store, entry.log_id, std::move(*membership));
  }
  // Advances for rejected proposals too. The rejection is the entry's final outcome, and anyone
  // waiting for this index must not wait longer.
  store.last_applied = entry.log_id;
  return response;
}

// ----- locks -------------------------------------------------------------------------------------

StoreReadLock::StoreReadLock(const StoreCell& cell)
    : cell_(cell), owner_(std::this_thread::get_id()) {
  // The check comes first because the lock call might not return, and the count is raised only
  // once the lock is held.
  check_before_read();
  cell_.lock.lock_shared();
  ++t_read_locks_held;
}

StoreReadLock::~StoreReadLock() {
  // Compares threads before the counter is touched, so in debug builds a wrong release aborts
  // before it can disturb another thread's count.
  check_release(owner_);
  --t_read_locks_held;
  cell_.lock.unlock_shared();
}

StoreWriteLock::StoreWriteLock(StoreCell& cell) : cell_(cell) {
  check_before_write();
  cell_.lock.lock();
}

StoreWriteLock::~StoreWriteLock() { cell_.lock.unlock(); }

// ----- watcher -----------------------------------------------------------------------------------

tl::expected<SharedEvent, RecvError> StoreWatcher::translate(
    tl::expected<SharedEvent, RecvError> item) {
  // A null pointer in the feed becomes a lag error, so an item returned as a success is not null.
  // Errors already in the item pass through unchanged.
  if (item && *item == nullptr) return tl::unexpected(RecvError::lagged(1));
  return item;
}

boost::asio::awaitable<tl::expected<SharedEvent, RecvError>> StoreWatcher::recv() {
  co_return translate(co_await rx_.recv());
}

// Has three outcomes: an empty optional when the receiver gives no item, an event, or an error.
// The empty case must not be read as a closed or lagging feed.
std::optional<tl::expected<SharedEvent, RecvError>> StoreWatcher::try_recv() {
  auto item = rx_.try_recv();
  if (!item) return std::nullopt;
  return translate(std::move(*item));
}

// ----- view --------------------------------------------------------------------------------------

StoreView::StoreView(std::shared_ptr<const StoreCell> cell)
    : cell_(std::move(cell)), lock_(*cell_) {}

// Null while the store holds no cluster object. The shared pointer stays usable after the view,
// and with it the lock, is gone.
Shared<core::Cluster> StoreView::cluster() const {
  const auto& map = lock_.inner().objects<core::Cluster>();
  return map.empty() ? nullptr : map.begin()->second;
}

std::optional<core::Id> StoreView::by_name(ObjectKind kind, std::string_view name) const {
  return lock_.inner().by_name(kind, name);
}

// Both lookups run under the view's single lock, so the object cannot change or vanish between
// finding its id and fetching it. An unknown name gives null; the four methods below work the same
// way.
Shared<core::Node> StoreView::node_by_name(std::string_view name) const {
  auto id = by_name(ObjectKind::Node, name);
  return id ? node(*id) : nullptr;
}
Shared<core::Service> StoreView::service_by_name(std::string_view name) const {
  auto id = by_name(ObjectKind::Service, name);
  return id ? service(*id) : nullptr;
}
Shared<core::Network> StoreView::network_by_name(std::string_view name) const {
  auto id = by_name(ObjectKind::Network, name);
  return id ? network(*id) : nullptr;
}
Shared<core::Secret> StoreView::secret_by_name(std::string_view name) const {
  auto id = by_name(ObjectKind::Secret, name);
  return id ? secret(*id) : nullptr;
}
Shared<core::Config> StoreView::config_by_name(std::string_view name) const {
  auto id = by_name(ObjectKind::Config, name);
  return id ? config(*id) : nullptr;
}

// ----- errors ------------------------------------------------------------------------------------

RaftClientError::RaftClientError(raft::ClientWriteError error)
    : Error(raft::to_string(error)),
      error_(std::make_shared<const raft::ClientWriteError>(std::move(error))) {}

// The hint is kept as a field besides the text, so a caller can redirect the write without parsing
// the message. An empty hint means that no leader is known.
ProposeError ProposeError::not_leader(std::optional<raft::NodeId> leader_hint) {
  std::string detail = leader_hint ? fmt::format("; current leader is raft node {}", *leader_hint)
                                   : std::string("; no leader is currently known");
  ProposeError e(Kind::NotLeader, fmt::format("not the raft leader{}", detail));
  e.leader_hint_ = leader_hint;
  return e;
}

ProposeError ProposeError::rejected(ProposalRejection rejection) {
  // The text is built before the next lines move the rejection away.
  ProposeError e(Kind::Rejected, rejection.to_string());
  e.rejection_ = std::move(rejection);
  return e;
}

ProposeError ProposeError::storage(const std::string& failure) {
  return ProposeError(Kind::Storage,
                      fmt::format("this manager's raft log cannot be written ({}); writes are "
                                  "refused until it can be",
                                  failure));
}

ProposeError ProposeError::raft(raft::ClientWriteError error) {
  RaftClientError cause(std::move(error));
  // Reads the message first, as the return statement moves cause into the exception pointer.
  std::string text = fmt::format("raft error: {}", cause.message());
  return ProposeError(Kind::Raft, std::move(text), std::make_exception_ptr(std::move(cause)));
}

// The typed error exists only inside the stored exception, so it is rethrown and caught to reach
// it. The result points into that exception and may be used only while this error, or a copy of
// its cause, is alive. Other kinds and foreign exceptions give null.
const raft::ClientWriteError* ProposeError::raft_error() const noexcept {
  if (kind_ != Kind::Raft || !cause()) return nullptr;
  try {
    std::rethrow_exception(cause());
  } catch (const RaftClientError& e) {
    return &e.error();
  } catch (...) {
    return nullptr;
  }
}

// Doubled braces are fmt escapes and print as single ones, giving NotLeader { leader_hint: Some(3)
// } for hint 3. The branch without a hint is a plain string and therefore writes them once.
std::string ProposeError::debug() const {
  switch (kind_) {
    case Kind::NotLeader:
      return leader_hint_ ? fmt::format("NotLeader {{ leader_hint: Some({}) }}", *leader_hint_)
                          : std::string("NotLeader { leader_hint: None }");
    case Kind::Rejected: {
      std::string body =
          std::visit([](const auto& v) { return rec::debug_string(v); }, rejection_->value);
      return fmt::format("Rejected({})", body);
    }
    case Kind::Storage:
      return fmt::format("Storage({})", message());
    case Kind::Raft:
      break;
  }
  const auto* e = raft_error();
  return fmt::format("Raft({})", e ? raft::to_string(*e) : std::string());
}

// ----- publishing ------------------------------------------------------------------------------

void publish_events(const EventFeed::Sender& feed, std::vector<core::StoreEvent> events,
                    const std::vector<std::size_t>& entry_ends) {
  // entry_ends holds exclusive end offsets into events, which must not decrease or exceed its
  // size, as end - begin is unsigned. The ends {3, 3, 5} give a burst of events 0 to 2, an empty
  // one, and one of 3 and 4. begin carries over between entries.
  std::size_t begin = 0;
  for (const std::size_t end : entry_ends) {
    std::vector<SharedEvent> burst;
    burst.reserve(end - begin);
    for (; begin < end; ++begin) {
      burst.push_back(std::make_shared<const core::StoreEvent>(std::move(events[begin])));
    }
    feed.send_all(std::move(burst));
  }
}

// ----- waiting for an apply ----------------------------------------------------------------------

namespace {

// False as long as nothing has been applied. Later entries satisfy the test too, so a waiter that
// misses the exact index still finishes.
bool has_applied(const raft::RaftMetrics& m, raft::Index index) {
  return m.last_applied && m.last_applied->index >= index;
}

// An empty current_leader differs from any id, so an unknown leader counts as lost. The shutdown
// test covers metrics that still name the old leader after the engine has stopped.
bool leader_lost(const raft::RaftMetrics& m, raft::NodeId leader) {
  return m.current_leader != leader || m.state == raft::ServerState::Shutdown;
}

using MetricsTest = std::function<bool(const raft::RaftMetrics&)>;

// Looks at the handle's metrics every few milliseconds until `done` holds (true) or `timeout`
// has passed (false).
boost::asio::awaitable<bool> poll_metrics(const ConsensusHandle& handle, MetricsTest done,
                                          std::chrono::milliseconds timeout) {
  // The coroutine stores only a reference to the handle, so the handle must outlive the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Tested before the deadline, so even a zero timeout gets one look and a condition met during
    // the last sleep still counts.
    if (done(handle.metrics())) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Waits on the feed until a value for which `done` holds (true), or `timeout` (false); a feed
// that closes (the engine stopped) ends the wait with `when_closed`. A cancelled wait answers
// false without throwing: it is the losing side of a race once per forwarded write, and an
// exception per write cost more than the write's own work on the engine.
boost::asio::awaitable<bool> watch_metrics(raft::WatchReceiver<raft::RaftMetrics> feed,
                                           MetricsTest done, std::chrono::milliseconds timeout,
                                           bool when_closed) {
  // A condition that already holds must be seen here, without depending on a further change of the
  // feed.
  if (done(feed.borrow())) co_return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Named first.
  const raft::WatchWait ended = co_await feed.changed_where_until(done, deadline);
  // Tests the value again because the feed may have moved on since the change that ended the wait;
  // the answer describes the current metrics and can be false.
  if (ended == raft::WatchWait::Changed) co_return done(feed.borrow());
  if (ended == raft::WatchWait::Closed) co_return when_closed;
  co_return false;  // timed out or cancelled
}

}  // namespace

boost::asio::awaitable<bool> ConsensusHandle::wait_applied(
    raft::Index index, std::chrono::milliseconds timeout) const {
  // The index is captured by value because the test runs after this function has returned. The
  // handle is passed by reference and must live until the wait ends.
  return poll_metrics(
      *this, [index](const auto& m) { return has_applied(m, index); }, timeout);
}

boost::asio::awaitable<bool> wait_applied_on(raft::WatchReceiver<raft::RaftMetrics> feed,
                                             raft::Index index, std::chrono::milliseconds timeout) {
  // The coroutine owns its receiver, so no handle has to be kept alive. A closed feed answers
  // false, since a stopped engine will not reach the index.
  return watch_metrics(
      std::move(feed), [index](const auto& m) { return has_applied(m, index); }, timeout, false);
}

boost::asio::awaitable<bool> ConsensusHandle::wait_leader_lost(
    raft::NodeId leader, std::chrono::milliseconds timeout) const {
  return poll_metrics(
      *this, [leader](const auto& m) { return leader_lost(m, leader); }, timeout);
}

// A closed feed means the engine stopped: no leader is known any more.
boost::asio::awaitable<bool> wait_leader_lost_on(raft::WatchReceiver<raft::RaftMetrics> feed,
                                                 raft::NodeId leader,
                                                 std::chrono::milliseconds timeout) {
  return watch_metrics(
      std::move(feed), [leader](const auto& m) { return leader_lost(m, leader); }, timeout, true);
}

namespace {

// Whether a transaction only takes things away: removals, and tasks told to stop or go (their
// containers and their files follow). Such a write frees space on the node that runs them.
bool frees_space(const Proposal& proposal) {
  // One action that frees nothing makes the whole transaction count as an ordinary write; an empty
  // list counts as freeing. The comparison relies on the order of DesiredState: each value from
  // Shutdown upwards must mean that the task stops or goes.
  return std::ranges::all_of(proposal.actions, [](const core::StoreAction& action) {
    if (std::holds_alternative<core::StoreAction::Remove>(action.value)) return true;
    const auto* update = std::get_if<core::StoreAction::Update>(&action.value);
    if (!update) return false;
    const auto* task = std::get_if<core::Task>(&update->object.value);
    return task && task->desired_state >= core::DesiredState::Shutdown;
  });
}

}  // namespace

// ----- ClusterStore ------------------------------------------------------------------------------

ClusterStore::ClusterStore(std::shared_ptr<StoreCell> cell, EventFeed::Sender events,
                           std::shared_ptr<ConsensusHandle> consensus)
    : cell_(std::move(cell)), events_(std::move(events)), consensus_(std::move(consensus)) {}

boost::asio::awaitable<tl::expected<std::uint64_t, ProposeError>> ClusterStore::propose(
    std::vector<StoreAction> actions) const {
  // Same path with an empty list of claims.
  return propose(Proposal{std::move(actions), {}});
}

// On success the value is the index of the applied entry, which is also the version the created
// and updated objects now carry. An error can come from the checks here, from the engine, or from
// validation when the entry is applied.
boost::asio::awaitable<tl::expected<std::uint64_t, ProposeError>> ClusterStore::propose(
    Proposal proposal) const {
  // The limits are judged before the entry exists: an over-large entry could never be
  // replicated (it does not fit a peer message) and would block the log behind it. The count
  // goes first, as on the apply path, so an over-long list is not encoded at all.
  const std::uint64_t count = proposal.actions.size();
  // The encoded size is not known yet, so 0 is passed and only the count is judged. The count was
  // read beforehand because the proposal is moved away below.
  auto rejection = check_proposal_limits(count, 0);
  if (rejection) co_return tl::unexpected(ProposeError::rejected(std::move(*rejection)));
  // The one encoding of the proposal: the log and the peers take these bytes. This node's apply
  // takes the proposal itself, kept beside them, and so does not decode it again.
  auto local = std::make_shared<Proposal>(std::move(proposal));
  // The payload shares ownership of the decoded proposal, so local can still be read for the space
  // check that follows.
  raft::Payload bytes = raft::Payload::with_local(encode_proposal(*local), local);
  rejection = check_proposal_limits(count, bytes.size());
  if (rejection) co_return tl::unexpected(ProposeError::rejected(std::move(*rejection)));

  // While the log cannot be written the entry would wait for the disk, with no answer to give.
  if (auto failure = consensus_->storage_failure()) {
    co_return tl::unexpected(ProposeError::storage(*failure));
  }
  // While the log's file system is full, its last room goes to the writes that free space.
  if (!frees_space(*local)) {
    // A shortage stops only these writes, whereas the storage failure tested above stops all of
    // them. Callers see the same error kind for both and can tell them apart by the text.
    if (auto shortage = consensus_->space_shortage()) {
      co_return tl::unexpected(ProposeError::storage(*shortage));
    }
  }
  ConsensusWriteResult answer = co_await consensus_->write(std::move(bytes));
  if (!answer) {
    raft::ClientWriteError& error = answer.error();
    // Split off from the other engine errors so that the caller receives the leader hint as a
    // value.
    if (auto* forward = std::get_if<raft::ForwardToLeader>(&error)) {
      co_return tl::unexpected(ProposeError::not_leader(forward->leader_id));
    }
    co_return tl::unexpected(ProposeError::raft(std::move(error)));
  }
  ProposalResponse& response = answer.value().data;
  // A committed entry can still be turned down on apply, for example when another write changed
  // the object's version first. Without a version the response must hold a rejection, which is
  // dereferenced next.
  if (auto version = response.version()) co_return *version;
  co_return tl::unexpected(ProposeError::rejected(std::move(*response.rejection())));
}

// Empty in three cases: no leader is known, the leader is missing from the membership, or its
// address is blank. All of them are read from one copy of the metrics, so leader and membership
// belong together.
std::optional<std::string> ClusterStore::leader_addr() const {
  const raft::RaftMetrics m = consensus_->metrics();
  if (!m.current_leader) return std::nullopt;
  const auto& nodes = m.membership_config.membership.nodes;
  auto it = nodes.find(*m.current_leader);
  if (it == nodes.end() || it->second.addr.empty()) return std::nullopt;
  return it->second.addr;
}

std::optional<std::string> ClusterStore::snapshot_install_failure() const {
  return consensus_->metrics().snapshot_install_failure;
}

// Compares this node's applied index with its own log, not with the leader's. An empty log counts
// as caught up; last log index 120 with 118 applied does not.
bool ClusterStore::is_caught_up() const {
  const raft::RaftMetrics m = consensus_->metrics();
  if (!m.last_log_index) return true;
  if (!m.last_applied) return false;
  return m.last_applied->index >= *m.last_log_index;
}

std::vector<RaftMember> ClusterStore::raft_members() const {
  const raft::RaftMetrics m = consensus_->metrics();
  const auto& membership = m.membership_config.membership;
  const std::set<raft::NodeId> voters = membership.voter_ids();
  // Any one of these conditions is enough to report this node as unreachable, even though it is
  // able to answer the call.
  const bool self_down = m.state == raft::ServerState::Shutdown || m.running_state ||
                         consensus_->storage_failure().has_value() ||
                         m.snapshot_install_failure.has_value();
  const auto reachability = [&](raft::NodeId raft_id) {
    using core::Reachability;
    // This node is judged by its own health before the reachable set is consulted, so that set
    // need not contain it.
    if (raft_id == m.id) return self_down ? Reachability::Unreachable : Reachability::Reachable;
    if (m.reachable) {
      return m.reachable->contains(raft_id) ? Reachability::Reachable : Reachability::Unreachable;
    }
    // Without a reachable set only the leader can be vouched for. With members 1, 2 and 3, a
    // healthy node 1 and leader 2, node 1 reports 1 and 2 as Reachable and 3 as Unknown.
    return m.current_leader == raft_id ? Reachability::Reachable : Reachability::Unknown;
  };
  std::vector<RaftMember> out;
  out.reserve(membership.nodes.size());
  for (const auto& [raft_id, node] : membership.nodes) {
    out.push_back(RaftMember{node.addr, raft_id, voters.contains(raft_id),
                             m.current_leader == raft_id, reachability(raft_id)});
  }
  return out;
}

RaftStatus ClusterStore::metrics() const {
  const raft::RaftMetrics m = consensus_->metrics();
  RaftStatus s;
  s.current_leader = m.current_leader;
  s.last_applied = raft::index_of(m.last_applied);
  // With nothing applied the term keeps its default value.
  if (m.last_applied) s.last_applied_term = m.last_applied->term();
  s.last_log_index = m.last_log_index;
  s.raft_id = m.id;
  s.term = m.current_term;
  s.state = m.state;
  s.is_leader = m.state == raft::ServerState::Leader;
  return s;
}

std::set<std::uint64_t> ClusterStore::removed_raft_ids() const {
  // The set is copied while the lock is held, because the return value is built before lock is
  // destroyed. The caller can then use it without holding up writers.
  StoreReadLock lock(*cell_);
  return lock.inner().removed_raft_ids;
}

}  // namespace vorn::cluster
