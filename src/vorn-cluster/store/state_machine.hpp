// The state machine the consensus library drives: it reports how far the store has got, applies
// committed entries in batches under one write lock (publishing their events once the lock is
// released), and builds, serves, receives and installs store snapshots.
//
// It implements the consensus library's state machine and snapshot builder interfaces: failures
// reach the library as its storage error (the snapshot or entry concerned, a verb and a message).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/memory.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/store/snapshot.hpp"
#include "vorn-raft/errors.hpp"
#include "vorn-raft/records.hpp"
#include "vorn-raft/result.hpp"
#include "vorn-raft/storage.hpp"

namespace vorn::cluster {

template <class T>
using StorageResult = raft::SResult<T>;

class SnapshotBuilder final : public raft::SnapshotBuilder<ClusterRaftTypes> {
 public:
  // `built` runs once a snapshot is written (the log behind it is about to be purged).
  SnapshotBuilder(std::filesystem::path path, std::shared_ptr<StoreCell> cell, Dek dek,
                  boost::asio::any_io_executor blocking, std::function<void()> built = {});

  // Copies the store under the read lock, then encodes, seals and writes the file on the blocking
  // pool; the snapshot's data is the plaintext blob.
  StorageResult<raft::Snapshot> build_snapshot() override;

  // "{message} (snapshot file {path})" as a write failure about the snapshot.
  raft::StorageError storage_err(const std::string& message) const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<StoreCell> cell_;
  Dek dek_;
  boost::asio::any_io_executor blocking_;
  std::function<void()> built_;
};

class StoreStateMachine final : public raft::StateMachine<ClusterRaftTypes> {
 public:
  using AppliedState = std::pair<std::optional<raft::LogId>, raft::StoredMembership>;

  // Opens the state machine of the consensus directory `dir`: an empty store, or the contents of
  // its "snapshot" file when there is one. A file that exists but cannot be read, unsealed or
  // decoded is an error: the store never starts empty over an unreadable snapshot. Blocking file
  // work of later operations runs on `blocking`.
  static tl::expected<std::shared_ptr<StoreStateMachine>, StateMachineError> open(
      const std::filesystem::path& dir, Dek dek, boost::asio::any_io_executor blocking);

  StorageResult<AppliedState> applied_state() override;
  // Reads each normal entry's proposal from its bytes (the one decode of an entry), then applies
  // the batch under one write lock, answering each entry. An entry whose proposal cannot be read
  // fails the whole batch before anything changes.
  StorageResult<std::vector<ProposalResponse>> apply(
      std::vector<ConsensusEntry> committed) override;
  std::unique_ptr<raft::SnapshotBuilder<ClusterRaftTypes>> get_snapshot_builder() override;
  boost::asio::awaitable<std::shared_ptr<raft::SnapshotData>> begin_receiving_snapshot() override;
  StorageResult<void> install_snapshot(const raft::SnapshotMeta& meta,
                                       std::shared_ptr<raft::SnapshotData> data) override;
  StorageResult<std::optional<raft::Snapshot>> get_current_snapshot() override;

  // "{message} (snapshot file {path})" as a failure about the snapshot with the given verb.
  raft::StorageError snapshot_err(raft::ErrorVerb verb, const std::string& message) const;

  // What the store handle is built from.
  const std::shared_ptr<StoreCell>& store() const { return cell_; }
  const EventFeed::Sender& events() const { return events_; }
  // A store handle over this state machine's store and feed.
  ClusterStore make_store(std::shared_ptr<ConsensusHandle> consensus) const {
    return ClusterStore(cell_, events_, std::move(consensus));
  }
  const std::filesystem::path& snapshot_path() const { return path_; }

 private:
  StoreStateMachine(std::filesystem::path path, std::shared_ptr<StoreCell> cell,
                    EventFeed::Sender events, Dek dek, boost::asio::any_io_executor blocking);

  std::filesystem::path path_;
  std::shared_ptr<StoreCell> cell_;
  EventFeed::Sender events_;
  Dek dek_;
  boost::asio::any_io_executor blocking_;
  // The applies' bytes: after a burst of writes (a huge service made or removed) the memory it
  // freed goes back to the system.
  FreedMemory freed_;
};

}  // namespace vorn::cluster
