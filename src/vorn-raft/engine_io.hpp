// What goes into the consensus engine and what comes out of it: the inputs (peer messages,
// client calls, storage and apply completions, ticks of virtual time), the commands the driver
// performs, and what a (re)started node finds in its storage.
//
// Storage commands carry a sequence number and must be performed one after another in that order;
// each completion is reported with StorageDone{seq}.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-raft/errors.hpp"
#include "vorn-raft/membership.hpp"
#include "vorn-raft/records.hpp"
#include "vorn-raft/result.hpp"
#include "vorn-raft/rpc.hpp"

namespace vorn::raft {

template <RaftTypes C>
struct ClientWriteResponse {
  LogId log_id;
  typename C::R data;
  std::optional<Membership> membership;
};

namespace engine {

using Time = std::chrono::milliseconds;  // virtual time since an arbitrary epoch
using RequestId = std::uint64_t;         // names a pending answer, chosen by the caller
using CallId = std::uint64_t;            // names an outgoing RPC, chosen by the engine
using Seq = std::uint64_t;               // storage operation sequence number

// ---- inputs ----
struct Tick {};
template <RaftTypes C>
struct ClientWrite {
  RequestId id{};
  typename C::D data;
};
struct Initialize {
  RequestId id{};
  std::map<NodeId, Node> voters;
};
struct VoteIn {
  RequestId id{};
  VoteRequest req;
};
template <RaftTypes C>
struct AppendIn {
  RequestId id{};
  AppendEntriesRequest<C> req;
};
struct VoteReply {
  NodeId target{};
  CallId call{};
  Result<VoteResponse, RpcError<>> result;
};
struct AppendReply {
  NodeId target{};
  CallId call{};
  Result<AppendEntriesResponse, RpcError<>> result;
};
struct StorageDone {
  Seq seq{};
};
struct StorageFailed {
  StorageError error;
};
template <RaftTypes C>
struct ApplyDone {  // answers the oldest outstanding ApplyEntries
  std::vector<typename C::R> responses;
};
struct ShutdownIn {};
// One chunk of a snapshot from the leader. For offset 0 the driver supplies the buffer the state
// machine hands out for receiving (begin_receiving_snapshot).
struct SnapshotIn {
  RequestId id{};
  InstallSnapshotRequest req;
  std::shared_ptr<SnapshotData> fresh;
};
// Answers the oldest outstanding InstallSnapshotData: installed, or the failure of the install
// (the state machine is then as it was, and the leader sends the snapshot again later).
struct SnapshotInstalled {
  std::optional<StorageError> failure;
};
// The timer switch: off stops heartbeats, election timeouts and replication.
struct SetTick {
  bool on = true;
};
// Answers SendSnapshot: the meta of the snapshot whose chunks were all sent (absent when the
// state machine had none), and the follower's answer to the last chunk sent, or the failure.
struct SnapshotReply {
  NodeId target{};
  CallId call{};
  std::optional<SnapshotMeta> sent;
  Result<InstallSnapshotResponse, RpcError<SnapshotMismatch>> result;
};
// Answers BuildSnapshot: the meta of the snapshot the state machine built, or nothing when it
// has no snapshot builder.
struct SnapshotBuilt {
  std::optional<SnapshotMeta> meta;
};
// Answers BuildSnapshot when the build failed: the snapshot before it stands, and so does the
// log behind it; the build is tried again later.
struct SnapshotBuildFailed {
  StorageError error;
};
// A membership change, answered like a client write once its final entry is applied.
struct ChangeMembership {
  RequestId id{};
  ChangeMembers change;
  bool retain = false;
};

template <RaftTypes C>
using Input = std::variant<Tick, ClientWrite<C>, Initialize, VoteIn, AppendIn<C>, VoteReply,
                           AppendReply, StorageDone, StorageFailed, ApplyDone<C>, ShutdownIn,
                           SnapshotIn, SnapshotInstalled, SetTick, SnapshotBuilt,
                           SnapshotBuildFailed, SnapshotReply, ChangeMembership>;

// ---- commands ----
struct SaveVote {
  Seq seq{};
  Vote vote;
};
template <RaftTypes C>
struct AppendLog {  // one storage append (one transaction, one flush)
  Seq seq{};
  std::vector<Entry<C>> entries;
};
struct TruncateLog {
  Seq seq{};
  LogId since;
};
struct SaveCommitted {
  Seq seq{};
  std::optional<LogId> committed;
  // The last save, made as the node stops (a graceful shutdown): performed although the engine
  // has stopped, and never answered. It names only entries that are durable already.
  bool at_stop = false;
};
// A client write waiting on an entry of an apply batch.
struct ApplyWaiter {
  std::size_t pos{};  // the entry's position in the batch
  RequestId id{};
  LogId log_id;
  std::optional<Membership> membership;  // the entry's, when it is a membership entry
  bool operator==(const ApplyWaiter&) const = default;
};
// Applies are performed one after another, in order. The entries are committed, so the outcome
// of the client writes waiting on them is fixed: the engine hands them over with the batch, and
// the driver answers them as soon as the batch is applied (applied_answers), or with the failure
// that ends the applies (failed_answers); the engine never answers them itself.
template <RaftTypes C>
struct ApplyEntries {
  std::vector<Entry<C>> entries;
  std::vector<ApplyWaiter> waiters;  // ascending by position
};
struct SendVote {
  NodeId target{};
  CallId call{};
  VoteRequest req;
  std::chrono::milliseconds ttl{};
};
template <RaftTypes C>
struct SendAppend {
  NodeId target{};
  CallId call{};
  AppendEntriesRequest<C> req;
  std::chrono::milliseconds ttl{};
};
struct RespondVote {
  RequestId id{};
  Result<VoteResponse, RaftError<>> result;
};
struct RespondAppend {
  RequestId id{};
  Result<AppendEntriesResponse, RaftError<>> result;
};
template <RaftTypes C>
struct RespondClientWrite {
  RequestId id{};
  Result<ClientWriteResponse<C>, ClientWriteError> result;
};
struct RespondInitialize {
  RequestId id{};
  Result<void, InitializeError> result;
};
struct Stop {  // the engine stopped; every answer it owed has been given
  Fatal reason;
};
struct PurgeLog {  // storage: delete index <= upto.index, watermark = upto
  Seq seq{};
  LogId upto;
};
// Installs a received snapshot into the state machine; ordered with the applies.
struct InstallSnapshotData {
  SnapshotMeta meta;
  std::shared_ptr<SnapshotData> data;
};
struct RespondSnapshot {
  RequestId id{};
  Result<InstallSnapshotResponse, RaftError<SnapshotMismatch>> result;
};
// Asks the state machine's snapshot builder for a snapshot of its applied state; runs beside the
// applies and is answered with SnapshotBuilt (a failure is reported as StorageFailed).
struct BuildSnapshot {};
// Sends the state machine's current snapshot to a follower that needs entries purged from the
// log: one InstallSnapshot request per chunk (see snapshot_chunks), one after another, stopping
// at the first failure or at an answer with another vote. Answered with SnapshotReply.
struct SendSnapshot {
  NodeId target{};
  CallId call{};
  Vote vote;
  std::uint64_t max_chunk{};
  std::chrono::milliseconds ttl{};  // per chunk
};

// Splits a snapshot into the requests that carry it: offsets 0, max_chunk, 2 * max_chunk...,
// at most max_chunk data bytes each, `done` on the last (an empty snapshot is one empty chunk).
inline std::vector<InstallSnapshotRequest> snapshot_chunks(const Vote& vote,
                                                           const SnapshotMeta& meta,
                                                           const std::vector<std::uint8_t>& data,
                                                           std::uint64_t max_chunk) {
  std::vector<InstallSnapshotRequest> out;
  const std::uint64_t step = std::max<std::uint64_t>(max_chunk, 1);
  std::uint64_t off = 0;
  do {
    const std::uint64_t n = std::min<std::uint64_t>(step, data.size() - off);
    const auto from = data.begin() + static_cast<std::ptrdiff_t>(off);
    out.push_back(InstallSnapshotRequest{
        vote, meta, off, std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(n)),
        off + n == data.size()});
    off += n;
  } while (off < data.size());
  return out;
}

// The answers owed once a batch is applied: each waiting write gets its entry's log id, the
// state machine's response to it (moved out of `responses`, one per entry of the batch) and, for
// a membership entry, the membership.
template <RaftTypes C>
std::vector<RespondClientWrite<C>> applied_answers(std::vector<ApplyWaiter> waiters,
                                                   std::vector<typename C::R>& responses) {
  std::vector<RespondClientWrite<C>> out;
  out.reserve(waiters.size());
  for (auto& w : waiters) {
    out.push_back(RespondClientWrite<C>{
        w.id,
        ClientWriteResponse<C>{w.log_id, std::move(responses[w.pos]), std::move(w.membership)}});
  }
  return out;
}
// The answers owed when a batch will not be applied (the applies ended with `f`).
template <RaftTypes C>
std::vector<RespondClientWrite<C>> failed_answers(const std::vector<ApplyWaiter>& waiters,
                                                  const Fatal& f) {
  std::vector<RespondClientWrite<C>> out;
  out.reserve(waiters.size());
  for (const auto& w : waiters)
    out.push_back(RespondClientWrite<C>{w.id, err(ClientWriteError{f})});
  return out;
}
// What a state machine that answered `got` responses to a batch of `want` entries ending at
// `last` stops the node with.
inline Fatal apply_count_error(const std::optional<LogId>& last, std::size_t got,
                               std::size_t want) {
  return Fatal{StorageError{DefensiveError{
      ErrorSubject{ErrorSubject::Kind::StateMachine, last, std::nullopt, std::nullopt},
      "state machine returned " + std::to_string(got) + " responses for " + std::to_string(want) +
          " entries"}}};
}

template <RaftTypes C>
using Command = std::variant<SaveVote, AppendLog<C>, TruncateLog, SaveCommitted, ApplyEntries<C>,
                             SendVote, SendAppend<C>, RespondVote, RespondAppend,
                             RespondClientWrite<C>, RespondInitialize, Stop, PurgeLog,
                             InstallSnapshotData, RespondSnapshot, BuildSnapshot, SendSnapshot>;

// What a (re)started node finds in its storage and state machine.
template <RaftTypes C>
struct InitialState {
  std::optional<Vote> vote;
  std::optional<LogId> committed;
  std::optional<LogId> last_purged;
  std::vector<Entry<C>> entries;  // every entry after last_purged, ascending and contiguous
  std::optional<LogId> applied;
  StoredMembership applied_membership;
  std::optional<SnapshotMeta> snapshot;  // the state machine's current snapshot, if any
};

// The initial membership entry an initialised node writes: the same on every node.
inline LogId initial_log_id() { return LogId{LeaderId{0, 0}, 0}; }

// Bounds of the engine that are not settings.
struct Limits {
  std::size_t max_inflight = 64;        // pipelined AppendEntries per replication target
  std::size_t max_apply_batch = 1024;   // entries per ApplyEntries
  std::size_t max_append_batch = 4096;  // entries per coalesced storage append
  // Storage appends handed over before the earlier ones completed. 1 for a storage that takes
  // one append at a time (the rest of the entries wait, coalesced, for its completion); more
  // for one that keeps the order of overlapping appends (LogStorage::orders_appends), which
  // then gets each pass's entries at the end of the pass.
  std::size_t appends_in_flight = 1;
};

}  // namespace engine
}  // namespace vorn::raft
