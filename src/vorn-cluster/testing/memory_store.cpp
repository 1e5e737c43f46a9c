/*
 * Applies client writes to an in-memory store with no replication behind it. A write is decoded,
 * may wait at a gate, and is then refused, made to conflict or applied, all under one mutex that
 * also fixes the order of indexes and published events. Direct applies share that last step but
 * skip the gate and the injected faults. The mutex is never held across a suspension.
 */
#include "vorn-cluster/testing/memory_store.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <utility>

#include "vorn-cluster/store/proposal.hpp"

namespace vorn::cluster::testutil {

namespace asio = boost::asio;

// A timer used as a one-shot signal: it is set never to expire, and release() ends the wait by
// moving the expiry. Each held write has its own, on its own executor.
struct MemoryConsensus::Gate {
  explicit Gate(asio::any_io_executor executor) : timer(std::move(executor)) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
};

MemoryConsensus::MemoryConsensus(std::shared_ptr<StoreCell> cell, EventFeed::Sender events)
    : cell_(std::move(cell)), events_(std::move(events)) {}

// The caller holds mutex_. The index is taken before the outcome is known, so a rejected
// transaction uses one up too.
ProposalResponse MemoryConsensus::apply_locked(std::vector<core::StoreAction> actions) {
  const std::uint64_t index = ++index_;
  // The size has to be measured before the proposal is moved into the log entry.
  Proposal proposal{std::move(actions)};
  // Measured as the state machine measures it: the length of the proposal's encoding.
  const std::uint64_t size = encoded_proposal_size(proposal);
  std::vector<core::StoreEvent> events;
  ProposalResponse response;
  {
    StoreWriteLock lock(*cell_);
    response = apply_entry(lock.inner(),
                           LogEntry{raft::LogId{raft::LeaderId{1, 1}, index}, std::move(proposal)},
                           size, events);
  }
  // Published once the change is visible, in apply order (the caller holds mutex_).
  const std::size_t end = events.size();
  publish_events(events_, std::move(events), {end});
  return response;
}

// Ignores hold, scripted failures and conflicts, and does not count in writes().
ProposalResponse MemoryConsensus::apply(std::vector<core::StoreAction> actions) {
  std::lock_guard lock(mutex_);
  return apply_locked(std::move(actions));
}

// The caller holds mutex_. If a write was based on version 7 of an object, this moves the stored
// version past 7 and the write is then rejected by the store itself. When no action targets a
// stored object, nothing is applied and the write meets no conflict.
void MemoryConsensus::bump_first_target(const Proposal& proposal) {
  for (const core::StoreAction& action : proposal.actions) {
    std::optional<core::StoreObject> stored;
    {
      // Held only for the lookup: apply_locked takes the write lock on the same cell, so it must
      // be released by then.
      StoreReadLock lock(*cell_);
      if (const auto* update = std::get_if<core::StoreAction::Update>(&action.value)) {
        stored = lock.inner().get_object(update->object.kind(), update->object.id());
      } else if (const auto* remove = std::get_if<core::StoreAction::Remove>(&action.value)) {
        stored = lock.inner().get_object(remove->kind, remove->id);
      } else {
        continue;
      }
    }
    if (!stored) continue;
    // The stored object written back unchanged: only its version moves.
    apply_locked({core::StoreAction::update(std::move(*stored))});
    return;
  }
}

asio::awaitable<ConsensusWriteResult> MemoryConsensus::write(raft::Payload payload) {
  auto decoded = decode_proposal(payload.bytes());
  if (!decoded) {
    throw std::logic_error("memory consensus: a proposal that does not read back: " +
                           decoded.error().message());
  }
  Proposal proposal = std::move(*decoded);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Gate> gate;
  {
    // Checking held_ and queueing the gate under one lock means release() either finds the gate in
    // the list or has already cleared held_; no write is left waiting.
    std::lock_guard lock(mutex_);
    if (held_) {
      gate = std::make_shared<Gate>(executor);
      waiting_.push_back(gate);
    }
  }
  if (gate) {
    // Moving the expiry cancels a pending wait, which Asio reports as an error. It is redirected
    // here so that it does not throw, and ignored because it is the normal way out.
    boost::system::error_code ec;
    co_await gate->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::lock_guard lock(mutex_);
  // Counted only after the gate, so a held write does not show in writes() yet.
  ++writes_;
  // A refused write takes no index and leaves the pending conflicts for later writes.
  if (!failures_.empty()) {
    raft::ClientWriteError error = std::move(failures_.front());
    failures_.pop_front();
    co_return raft::err(std::move(error));
  }
  if (conflicts_ > 0) {
    --conflicts_;
    bump_first_target(proposal);
  }
  ProposalResponse response = apply_locked(std::move(proposal.actions));
  // Still under the lock, so index_ is this write's own. From index 10, a conflicting update takes
  // 11 and the write answers 12.
  co_return ConsensusWriteResponse{raft::LogId{raft::LeaderId{1, 1}, index_}, std::move(response),
                                   std::nullopt};
}

raft::RaftMetrics MemoryConsensus::metrics() const {
  raft::RaftMetrics m;
  m.id = 1;
  m.current_leader = 1;
  m.state = raft::ServerState::Leader;
  // A leader of term 1 that has applied every write (each is applied as it is made).
  m.current_term = 1;
  {
    std::lock_guard lock(mutex_);
    m.last_applied = raft::LogId{raft::LeaderId{1, 1}, index_};
  }
  return m;
}

// Replaces the remaining count, whereas fail_next adds to its queue.
void MemoryConsensus::conflict_next(std::size_t writes) {
  std::lock_guard lock(mutex_);
  conflicts_ = writes;
}

void MemoryConsensus::fail_next(raft::ClientWriteError error) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(error));
}

void MemoryConsensus::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

// Writes arriving after this block pass straight through. The list is swapped out so that the
// timers are touched without holding mutex_.
void MemoryConsensus::release() {
  std::vector<std::shared_ptr<Gate>> open;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    open.swap(waiting_);
  }
  // A time in the past ends a wait that already started and one that has not started yet.
  for (auto& gate : open) gate->timer.expires_at(asio::steady_timer::time_point::min());
}

// Drops to zero on release, even if the freed writes have not been applied yet.
std::size_t MemoryConsensus::held_writes() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void MemoryConsensus::publish_snapshot_lag() {
  std::lock_guard lock(mutex_);
  // Sent under mutex_, so the lag falls between the events of two writes and never inside one
  // batch.
  events_.send(nullptr);
}

std::size_t MemoryConsensus::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::uint64_t MemoryConsensus::last_index() const {
  std::lock_guard lock(mutex_);
  return index_;
}

// The members are initialised in declaration order, and the later ones use the cell and sender
// made first.
MemoryStore::MemoryStore(std::size_t feed_capacity)
    : cell(std::make_shared<StoreCell>()),
      events(EventFeed::channel(feed_capacity).first),
      consensus(std::make_shared<MemoryConsensus>(cell, events)),
      store(cell, events, consensus) {}

std::uint64_t MemoryStore::write(std::vector<core::StoreAction> actions) {
  ProposalResponse response = consensus->apply(std::move(actions));
  if (const auto* rejection = response.rejection()) {
    throw std::logic_error("test write refused: " + rejection->to_string());
  }
  return *response.version();
}

}  // namespace vorn::cluster::testutil
