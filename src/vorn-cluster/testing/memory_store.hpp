// An in-memory cluster store for the tests of store writers (the leader loops above all): a
// consensus double that applies each write at once through the real apply_entry, so versions,
// events and rejections are the store's own, and publishes the events as the state machine does.
//
// Faults a writer must survive can be injected: a conflicting writer that changes the objects of
// the next writes just before they apply, scripted consensus refusals (not the leader, a raft
// error), a gate that holds writes until released, and a snapshot-style lag of every watcher.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-raft/errors.hpp"

namespace vorn::cluster::testutil {

class MemoryConsensus final : public ConsensusHandle {
 public:
  MemoryConsensus(std::shared_ptr<StoreCell> cell, EventFeed::Sender events);

  // Reads the proposal back from its bytes, as every managers apply does.
  boost::asio::awaitable<ConsensusWriteResult> write(raft::Payload payload) override;
  raft::RaftMetrics metrics() const override;

  // Applies a transaction now, as another writer would (events published, index taken).
  ProposalResponse apply(std::vector<core::StoreAction> actions);

  // Before each of the next `writes` client writes is applied, another writer updates the first
  // object the write updates (or removes), so the write meets a real sequence conflict.
  void conflict_next(std::size_t writes);
  // The next client writes are refused with these errors, one each, in order.
  void fail_next(raft::ClientWriteError error);
  // While held, client writes wait (on their executor) until release().
  void hold();
  void release();
  std::size_t held_writes() const;
  // Every watcher gets lagged(1) at this point of the feed, as after a snapshot install.
  void publish_snapshot_lag();

  // Client writes seen (applied, rejected or refused).
  std::size_t writes() const;
  std::uint64_t last_index() const;

 private:
  ProposalResponse apply_locked(std::vector<core::StoreAction> actions);
  void bump_first_target(const Proposal& proposal);

  std::shared_ptr<StoreCell> cell_;
  EventFeed::Sender events_;
  mutable std::mutex mutex_;  // orders apply-and-publish, and guards the fields below
  std::uint64_t index_ = 0;
  std::size_t writes_ = 0;
  std::size_t conflicts_ = 0;
  std::deque<raft::ClientWriteError> failures_;
  bool held_ = false;
  struct Gate;
  std::vector<std::shared_ptr<Gate>> waiting_;
};

// A store handle with its memory consensus, a feed of `feed_capacity` events per watcher.
struct MemoryStore {
  explicit MemoryStore(std::size_t feed_capacity = kEventFeedCapacity);

  std::shared_ptr<StoreCell> cell;
  EventFeed::Sender events;
  std::shared_ptr<MemoryConsensus> consensus;
  ClusterStore store;

  // Applies a transaction at once; fails the caller's test (throws) when the store refuses it.
  std::uint64_t write(std::vector<core::StoreAction> actions);
};

}  // namespace vorn::cluster::testutil
