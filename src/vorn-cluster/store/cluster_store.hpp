// The replicated cluster store on a manager.
//
// StoreInner holds every object of the seven kinds, a name index over them and the consensus
// position the contents correspond to. apply_entry is the one routine through which committed log
// entries change it: a transaction is validated whole and then applied whole, or refused whole.
//
// ClusterStore is the handle everything on a manager reads and writes through: consistent views
// under the store's read lock, a feed of change events, proposals into the replicated log, and
// queries answered from the consensus node's latest metrics.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vorn-base/assert.hpp"
#include "vorn-base/async/broadcast.hpp"
#include "vorn-base/error.hpp"
#include "vorn-cluster/log/log_entry.hpp"
#include "vorn-cluster/log/space_reserve.hpp"
#include "vorn-cluster/log/write_stall.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-cluster/store/rwlock.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-raft/engine_io.hpp"
#include "vorn-raft/errors.hpp"
#include "vorn-raft/metrics.hpp"
#include "vorn-raft/records.hpp"
#include "vorn-raft/result.hpp"
#include "vorn-raft/watch.hpp"

namespace vorn::cluster {

// A committed entry with its proposal read from the entry's bytes (ConsensusEntry,
// log_entry.hpp): what apply_entry takes.
struct ProposalTypes {
  using D = Proposal;
  using R = ProposalResponse;
  static std::size_t payload_size(const Proposal& p) { return encoded_proposal_size(p); }
};
using LogEntry = raft::Entry<ProposalTypes>;

inline constexpr std::string_view kStateMachineTarget = "vorn_cluster::state_machine";

// Objects are shared, never changed in place: an update stores a new object, so a reader that
// keeps one sees it unchanged (if outdated) for as long as it holds it.
template <class T>
using Shared = std::shared_ptr<const T>;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
template <class T>
using ObjectMap = std::unordered_map<std::string, Shared<T>, StringHash, std::equal_to<>>;
// Tasks by one of their ids (a service's, a node's), each entry keyed by task id.
using TaskIndex =
    std::unordered_map<std::string, ObjectMap<core::Task>, StringHash, std::equal_to<>>;

// A number that no other contents of this process carry: taken afresh at construction, copy,
// assignment and every renewal, so two stores, or one store before and after a change, never
// share one. Readers key what they derive from a view by it.
class ContentsStamp {
 public:
  ContentsStamp() noexcept : value_(next()) {}
  ContentsStamp(const ContentsStamp&) noexcept : value_(next()) {}
  ContentsStamp& operator=(const ContentsStamp&) noexcept {
    value_ = next();
    return *this;
  }
  void renew() noexcept { value_ = next(); }
  std::uint64_t value() const noexcept { return value_; }

 private:
  static std::uint64_t next() noexcept;
  std::uint64_t value_;
};

// The store contents.
class StoreInner {
 public:
  using Maps = std::tuple<ObjectMap<core::Cluster>, ObjectMap<core::Node>, ObjectMap<core::Service>,
                          ObjectMap<core::Task>, ObjectMap<core::Network>, ObjectMap<core::Secret>,
                          ObjectMap<core::Config>>;

  // The log id of the last entry given to apply_entry (or installed by a snapshot).
  std::optional<raft::LogId> last_applied;
  // The last membership seen, with the log id of the entry that carried it.
  raft::StoredMembership last_membership;
  // Raft ids of members that left; never to be used again.
  std::set<std::uint64_t> removed_raft_ids;

  // A copy of the object, or nothing when that kind's map does not hold the id.
  std::optional<core::StoreObject> get_object(core::ObjectKind kind, const core::Id& id) const;
  bool contains(core::ObjectKind kind, const core::Id& id) const;
  // Puts the object into its kind's map, replacing any object of the same kind and id; the name
  // index follows the change.
  void insert_object(core::StoreObject object);
  template <class T>
  void insert_shared(Shared<T> object);
  // Drops the object and its name index entry (if the entry points to it). False when absent.
  bool remove_object(core::ObjectKind kind, std::string_view id);

  // The stored object's version, or nothing when absent.
  std::optional<std::uint64_t> version_of(core::ObjectKind kind, std::string_view id) const;
  // The id indexed under (kind, name): the object most recently written under that name.
  std::optional<core::Id> by_name(core::ObjectKind kind, std::string_view name) const;

  template <class T>
  const ObjectMap<T>& objects() const {
    return std::get<ObjectMap<T>>(maps_);
  }
  std::size_t object_count() const;
  // Changes with every insert and removal of an object, and when the contents are replaced: two
  // views with the same stamp hold the same objects.
  std::uint64_t objects_stamp() const noexcept { return stamp_.value(); }

  // The tasks whose service_id is `service_id` (in no defined order), from an index kept with
  // every insert and removal: a decision about one service costs that service's tasks, not the
  // whole table.
  std::vector<Shared<core::Task>> tasks_of(std::string_view service_id) const;
  // The tasks whose node_id is `node_id`, from a second index of the same kind: a node's
  // assignments cost its own tasks.
  std::vector<Shared<core::Task>> tasks_on(std::string_view node_id) const;

 private:
  template <class T>
  ObjectMap<T>& objects_mut() {
    return std::get<ObjectMap<T>>(maps_);
  }
  using NameMap = std::unordered_map<std::string, core::Id, StringHash, std::equal_to<>>;

  void index_task(const core::Task* old_task, const Shared<core::Task>* new_task);

  Maps maps_;
  std::array<NameMap, 7> names_;
  // Service id, and node id, to its tasks (by task id); both hold the same objects as the task
  // table.
  TaskIndex tasks_by_service_;
  TaskIndex tasks_by_node_;
  ContentsStamp stamp_;
};

// The name an object is indexed under: a node's specification name when it has one, the
// annotations name of every other kind but tasks (never indexed).
std::optional<std::string_view> indexed_name(const core::Node& o);
std::optional<std::string_view> indexed_name(const core::Task& o);
template <class T>
std::optional<std::string_view> indexed_name(const T& o) {
  return std::string_view(o.spec.annotations.name);
}

// Applies one committed log entry to the store (exclusive access): a blank entry only moves the
// position; a membership entry records the membership and the raft ids that left; a normal entry's
// transaction is applied whole, appending its events to `events`, or refused whole (its limits,
// then its actions, then its claims). The position
// moves to the entry's log id in every case. Never fails: a refusal is a Rejected response.
// `measured_size` is the length of the proposal's encoding (0 for other entries).
ProposalResponse apply_entry(StoreInner& store, LogEntry entry, std::uint64_t measured_size,
                             std::vector<core::StoreEvent>& events);

// Checks a transaction against the store as it stands, without changing anything: the rejection
// apply_entry would give if the transaction were applied at index `index` now, or nothing.
std::optional<ProposalRejection> validate_actions(const StoreInner& store,
                                                  const std::vector<core::StoreAction>& actions,
                                                  std::uint64_t index);

// The store contents behind their lock, shared by the store handle, the state machine and every
// snapshot builder.
struct StoreCell {
  mutable WriterPreferringRwLock lock;
  StoreInner inner;
};

// Holds the store's read lock while it lives. In builds with assertions, taking a second read lock
// on a thread that already holds one, taking the write lock there, or releasing a read lock on
// another thread than the one that took it aborts the program: each means a view was kept across
// a suspension point (or re-entered the store), which can deadlock behind a waiting writer.
class StoreReadLock {
 public:
  explicit StoreReadLock(const StoreCell& cell);
  ~StoreReadLock();
  StoreReadLock(const StoreReadLock&) = delete;
  StoreReadLock& operator=(const StoreReadLock&) = delete;
  const StoreInner& inner() const { return cell_.inner; }

 private:
  const StoreCell& cell_;
  std::thread::id owner_;
};

// Holds the store's write lock while it lives (same checks).
class StoreWriteLock {
 public:
  explicit StoreWriteLock(StoreCell& cell);
  ~StoreWriteLock();
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;
  StoreInner& inner() { return cell_.inner; }

 private:
  StoreCell& cell_;
};

// The change feed. An item is one event; a null item means the whole store was replaced (a
// snapshot was installed), which watchers see as a lag.
using SharedEvent = std::shared_ptr<const core::StoreEvent>;
using EventFeed = Broadcast<SharedEvent>;
inline constexpr std::size_t kEventFeedCapacity = 1024;

// Publishes the events of applied entries, in order, each entry's events as one burst
// (`entry_ends[i]` is where entry i's events end): a watcher is woken once per transaction, not
// once per event. Without subscribers the events are dropped.
void publish_events(const EventFeed::Sender& feed, std::vector<core::StoreEvent> events,
                    const std::vector<std::size_t>& entry_ends);

// One subscriber of the change feed: the events published after it subscribed, in order (for
// each applied transaction its per-action events and then Applied). A watcher that fell more than
// 1,024 events behind gets lagged(n) with the number it missed, then the oldest event still kept.
// After a snapshot install every watcher gets lagged(1) at that point of the feed: it missed a
// change of unknown extent. On lagged, rebuild what you derive from the store from a fresh view.
class StoreWatcher {
 public:
  explicit StoreWatcher(EventFeed::Receiver rx) : rx_(std::move(rx)) {}

  boost::asio::awaitable<tl::expected<SharedEvent, RecvError>> recv();
  // Without waiting: nullopt when nothing is there yet.
  std::optional<tl::expected<SharedEvent, RecvError>> try_recv();
  // Completes when try_recv() would give something; takes nothing (a select branch).
  boost::asio::awaitable<void> ready() const { return rx_.ready(); }
  // The same, also completed when `wake` fires: a loop that must stop on its token registers
  // `wake->fire()` with it once and waits on this alone.
  boost::asio::awaitable<void> ready_or(std::shared_ptr<WakeSlot> wake) const {
    return rx_.ready_or(std::move(wake));
  }

 private:
  static tl::expected<SharedEvent, RecvError> translate(tl::expected<SharedEvent, RecvError> item);
  EventFeed::Receiver rx_;
};

// A consistent, read-locked snapshot of the store for as long as it lives. Take it, read, copy
// out what you need and drop it within one step: never keep it across co_await (the state machine
// cannot apply committed entries while any view lives). It cannot be copied, moved or allocated
// on the heap, so it lives in one scope. Objects it returns are shared and stay valid after it is
// dropped.
class StoreView {
 public:
  explicit StoreView(std::shared_ptr<const StoreCell> cell);
  StoreView(const StoreView&) = delete;
  StoreView& operator=(const StoreView&) = delete;
  static void* operator new(std::size_t) = delete;
  static void* operator new[](std::size_t) = delete;

  Shared<core::Cluster> cluster() const;
  Shared<core::Node> node(const core::Id& id) const { return get<core::Node>(id); }
  Shared<core::Task> task(const core::Id& id) const { return get<core::Task>(id); }
  Shared<core::Service> service(const core::Id& id) const { return get<core::Service>(id); }
  Shared<core::Network> network(const core::Id& id) const { return get<core::Network>(id); }
  Shared<core::Secret> secret(const core::Id& id) const { return get<core::Secret>(id); }
  Shared<core::Config> config(const core::Id& id) const { return get<core::Config>(id); }

  std::vector<Shared<core::Node>> nodes() const { return list<core::Node>(); }
  std::vector<Shared<core::Task>> tasks() const { return list<core::Task>(); }
  std::vector<Shared<core::Service>> services() const { return list<core::Service>(); }
  std::vector<Shared<core::Network>> networks() const { return list<core::Network>(); }
  std::vector<Shared<core::Secret>> secrets() const { return list<core::Secret>(); }
  std::vector<Shared<core::Config>> configs() const { return list<core::Config>(); }
  // The tasks of one service, without walking the task table.
  std::vector<Shared<core::Task>> tasks_of(const core::Id& service_id) const {
    return lock_.inner().tasks_of(service_id.str());
  }
  // The tasks assigned to one node, without walking the task table.
  std::vector<Shared<core::Task>> tasks_on(const core::Id& node_id) const {
    return lock_.inner().tasks_on(node_id.str());
  }

  // Exact, case-sensitive name match; tasks are never found by name.
  std::optional<core::Id> by_name(core::ObjectKind kind, std::string_view name) const;
  Shared<core::Node> node_by_name(std::string_view name) const;
  Shared<core::Service> service_by_name(std::string_view name) const;
  Shared<core::Network> network_by_name(std::string_view name) const;
  Shared<core::Secret> secret_by_name(std::string_view name) const;
  Shared<core::Config> config_by_name(std::string_view name) const;

  // The whole contents (for readers that need the position or the removed raft ids).
  const StoreInner& contents() const { return lock_.inner(); }

 private:
  template <class T>
  Shared<T> get(const core::Id& id) const {
    const auto& map = lock_.inner().objects<T>();
    auto it = map.find(id.str());
    return it == map.end() ? nullptr : it->second;
  }
  template <class T>
  std::vector<Shared<T>> list() const {
    const auto& map = lock_.inner().objects<T>();
    std::vector<Shared<T>> out;
    out.reserve(map.size());
    for (const auto& [id, object] : map) out.push_back(object);
    return out;
  }

  std::shared_ptr<const StoreCell> cell_;
  StoreReadLock lock_;
};

// What the consensus library answers a successful client write with: the entry's log id, the
// state machine's response (a ProposalResponse), and the membership when the entry changed it.
using ConsensusWriteResponse = raft::ClientWriteResponse<ClusterRaftTypes>;
using ConsensusWriteResult = raft::Result<ConsensusWriteResponse, raft::ClientWriteError>;

// The part of the running consensus node the store handle uses: client writes, and the latest
// value of the metrics feed. The Raft node implements it over the consensus library's handle.
class ConsensusHandle {
 public:
  virtual ~ConsensusHandle() = default;
  // Submits the proposal (its CBOR bytes, encode_proposal) and answers once its entry is
  // committed and applied on this node, or with the library's refusal. Cancelling the wait does
  // not withdraw the entry.
  virtual boost::asio::awaitable<ConsensusWriteResult> write(raft::Payload proposal) = 0;
  // A copy of the latest metrics; never waits.
  virtual raft::RaftMetrics metrics() const = 0;
  // Waits until this node has applied the entry at `index`, at most `timeout`: true once it
  // has, false when the time ran out or the node stopped. This version looks at the metrics
  // every few milliseconds; a handle with a metrics feed waits on the feed.
  virtual boost::asio::awaitable<bool> wait_applied(raft::Index index,
                                                    std::chrono::milliseconds timeout) const;
  // Waits until the metrics no longer name `leader` as the current leader, at most `timeout`:
  // true once they do not (or the node stopped), false when the time ran out. This version
  // looks at the metrics every few milliseconds; a handle with a metrics feed waits on the feed.
  virtual boost::asio::awaitable<bool> wait_leader_lost(raft::NodeId leader,
                                                        std::chrono::milliseconds timeout) const;
  // Why this node's log cannot be written right now (the disk is full and its writes are
  // retried), or none.
  virtual std::optional<std::string> storage_failure() const { return std::nullopt; }
  // Why the writes that free no space are refused right now (the log's file system is full and
  // the room kept for the writes that free space is in use), or none.
  virtual std::optional<std::string> space_shortage() const { return std::nullopt; }
};

// wait_applied over a metrics feed: wakes only for a value that shows the entry applied.
boost::asio::awaitable<bool> wait_applied_on(raft::WatchReceiver<raft::RaftMetrics> feed,
                                             raft::Index index, std::chrono::milliseconds timeout);
// wait_leader_lost over a metrics feed.
boost::asio::awaitable<bool> wait_leader_lost_on(raft::WatchReceiver<raft::RaftMetrics> feed,
                                                 raft::NodeId leader,
                                                 std::chrono::milliseconds timeout);

// ConsensusHandle over the consensus library's node handle (raft::Raft<ClusterRaftTypes>, or any
// handle with the same client_write and metrics calls): client writes go to the handle and its
// answer comes back as it is, metrics come from the handle's metrics watch.
template <class RaftHandle>
class RaftConsensus final : public ConsensusHandle {
 public:
  explicit RaftConsensus(RaftHandle raft, std::shared_ptr<const WriteStall> stall = nullptr,
                         std::shared_ptr<const SpaceReserve> reserve = nullptr)
      : raft_(std::move(raft)),
        metrics_(raft_.metrics()),
        stall_(std::move(stall)),
        reserve_(std::move(reserve)) {}

  boost::asio::awaitable<ConsensusWriteResult> write(raft::Payload proposal) override {
    return raft_.client_write(std::move(proposal));
  }
  raft::RaftMetrics metrics() const override { return metrics_.borrow(); }
  boost::asio::awaitable<bool> wait_applied(raft::Index index,
                                            std::chrono::milliseconds timeout) const override {
    return wait_applied_on(raft_.metrics(), index, timeout);
  }
  boost::asio::awaitable<bool> wait_leader_lost(raft::NodeId leader,
                                                std::chrono::milliseconds timeout) const override {
    return wait_leader_lost_on(raft_.metrics(), leader, timeout);
  }
  std::optional<std::string> storage_failure() const override {
    return stall_ ? stall_->failure() : std::nullopt;
  }
  std::optional<std::string> space_shortage() const override {
    return reserve_ ? reserve_->shortage() : std::nullopt;
  }

 private:
  RaftHandle raft_;
  decltype(std::declval<const RaftHandle&>().metrics()) metrics_;
  std::shared_ptr<const WriteStall> stall_;
  std::shared_ptr<const SpaceReserve> reserve_;
};

// The consensus library's error behind ProposeError::Raft, as a chained cause.
class RaftClientError : public Error {
 public:
  explicit RaftClientError(raft::ClientWriteError error);
  const raft::ClientWriteError& error() const noexcept { return *error_; }

 private:
  std::shared_ptr<const raft::ClientWriteError> error_;
};

// Why ClusterStore::propose gave no version.
class ProposeError : public Error {
 public:
  enum class Kind { NotLeader, Rejected, Raft, Storage };

  static ProposeError not_leader(std::optional<raft::NodeId> leader_hint);
  static ProposeError rejected(ProposalRejection rejection);
  static ProposeError raft(raft::ClientWriteError error);
  // This node's log cannot be written (`failure`): the write is refused before it is proposed.
  static ProposeError storage(const std::string& failure);

  Kind kind() const noexcept { return kind_; }
  // NotLeader: the raft id of the node believed to lead (an id, not an address).
  std::optional<raft::NodeId> leader_hint() const noexcept { return leader_hint_; }
  // Rejected: the store's refusal.
  const ProposalRejection* rejection() const noexcept {
    return rejection_ ? &*rejection_ : nullptr;
  }
  // Raft: the library's error (also the chained cause).
  const raft::ClientWriteError* raft_error() const noexcept;
  // The diagnostic rendering: NotLeader { leader_hint: Some(3) }, Rejected(...), Raft(...).
  std::string debug() const;

 private:
  ProposeError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::optional<raft::NodeId> leader_hint_;
  std::optional<ProposalRejection> rejection_;
};

struct RaftMember {
  std::string addr;
  std::uint64_t raft_id = 0;
  bool voter = false;
  bool leader = false;
  // As this node sees it now: itself reachable unless its log cannot be written, it cannot
  // install the leader's snapshot or its engine stopped; on the leader, every target by whether it
  // answered lately; on a follower, its leader reachable and the others Unknown (a follower hears
  // from its leader only).
  core::Reachability reachability = core::Reachability::Unknown;
  bool operator==(const RaftMember&) const = default;
};

struct RaftStatus {
  std::optional<std::uint64_t> current_leader;
  std::optional<std::uint64_t> last_applied;
  std::uint64_t raft_id = 0;
  std::uint64_t term = 0;
  bool is_leader = false;
  raft::ServerState state = raft::ServerState::Follower;
  // The term of the last applied entry: a new leader has applied all its predecessor committed
  // once this equals `term` (every leader appends a blank entry of its own term first).
  std::optional<std::uint64_t> last_applied_term;
  // The index of the last entry in this node's log (flushed or not), or of its snapshot.
  std::optional<std::uint64_t> last_log_index;
  bool operator==(const RaftStatus&) const = default;
};

// The store handle. Copies share the same store, feed and consensus handle; any task or thread
// may use them.
class ClusterStore {
 public:
  ClusterStore(std::shared_ptr<StoreCell> cell, EventFeed::Sender events,
               std::shared_ptr<ConsensusHandle> consensus);

  // Takes the read lock (waiting while a batch is applied).
  StoreView view() const { return StoreView(cell_); }
  StoreWatcher watch() const { return StoreWatcher(events_.subscribe()); }

  // Puts the transaction into the replicated log through this node, which must lead, and waits
  // for its outcome: the version (the entry's index), or why there is none. A transaction over
  // the limits (200 actions, 1,572,864 encoded bytes) is refused here with the rejection the
  // store would give, before it reaches the consensus library: such an entry could not be
  // replicated. Throws cbor::EncodeError for actions that cannot be encoded at all.
  boost::asio::awaitable<tl::expected<std::uint64_t, ProposeError>> propose(
      std::vector<core::StoreAction> actions) const;
  // The same with the transaction's claims, checked where it commits (store_claims.hpp).
  boost::asio::awaitable<tl::expected<std::uint64_t, ProposeError>> propose(
      Proposal proposal) const;

  // Waits until this node has applied the entry at `index` (a write's version), at most
  // `timeout`; false when the time ran out.
  boost::asio::awaitable<bool> wait_applied(std::uint64_t index,
                                            std::chrono::milliseconds timeout) const {
    return consensus_->wait_applied(index, timeout);
  }

  // Waits until the consensus metrics stop naming `leader` (raft id) as the leader, at most
  // `timeout`; false when the time ran out.
  boost::asio::awaitable<bool> wait_leader_lost(std::uint64_t leader,
                                                std::chrono::milliseconds timeout) const {
    return consensus_->wait_leader_lost(leader, timeout);
  }

  // Why this node's log cannot be written right now, or none (see ConsensusHandle).
  std::optional<std::string> storage_failure() const { return consensus_->storage_failure(); }
  // Why the writes that free no space are refused right now, or none (see ConsensusHandle).
  std::optional<std::string> space_shortage() const { return consensus_->space_shortage(); }

  // Answered from the latest consensus metrics; none waits.
  std::optional<std::string> leader_addr() const;
  // Why this node cannot install the snapshot its leader sent it, while it cannot: it does not
  // apply what the leader commits meanwhile.
  std::optional<std::string> snapshot_install_failure() const;
  bool is_caught_up() const;
  std::vector<RaftMember> raft_members() const;
  RaftStatus metrics() const;
  // From the store (takes the read lock briefly).
  std::set<std::uint64_t> removed_raft_ids() const;

 private:
  std::shared_ptr<StoreCell> cell_;
  EventFeed::Sender events_;
  std::shared_ptr<ConsensusHandle> consensus_;
};

// ---------------------------------------------------------------------------------------------

template <class T>
void StoreInner::insert_shared(Shared<T> object) {
  constexpr auto kind_index = [] {
    using V = decltype(core::StoreObject::value);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::size_t out = 0;
      ((std::is_same_v<T, std::variant_alternative_t<I, V>> ? (out = I, 0) : 0), ...);
      return out;
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
  }();
  stamp_.renew();
  auto& map = objects_mut<T>();
  auto& names = names_[kind_index];
  const std::string& id = object->id.str();
  auto it = map.find(id);
  if (it != map.end()) {
    if (auto old_name = indexed_name(*it->second)) {
      auto n = names.find(*old_name);
      if (n != names.end() && n->second.str() == id) names.erase(n);
    }
  }
  if (auto name = indexed_name(*object)) names.insert_or_assign(std::string(*name), object->id);
  if constexpr (std::is_same_v<T, core::Task>) {
    index_task(it == map.end() ? nullptr : it->second.get(), &object);
  }
  if (it != map.end()) {
    it->second = std::move(object);
  } else {
    map.emplace(id, std::move(object));
  }
}

}  // namespace vorn::cluster
