// Store snapshots: the record that captures the whole store with its consensus position, the
// snapshot id, and the sealed "snapshot" file in the consensus directory.
//
// The file holds the snapshot blob (the record's CBOR form) sealed with the node's data-encryption
// key; it is replaced atomically by every built or received snapshot (staged beside it as
// "snapshot.tmp", file and folder flushed: Durability::file_and_folder, since the log entries it
// covers are dropped after it). The blob travels to
// followers in clear inside the mutually authenticated transport; only the file at rest is sealed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/error.hpp"
#include "vorn-cluster/log/log_entry.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-raft/records.hpp"

namespace vorn::raft {
// {"log_id": log id or null, "membership": {"configs", "nodes"}}, as in the log entries.
constexpr auto fields(rec::tag<StoredMembership>) {
  using T = StoredMembership;
  return rec::record("StoredMembership", rec::field("log_id", &T::log_id),
                     rec::field("membership", &T::membership));
}
}  // namespace vorn::raft

namespace vorn::cbor {
// A shared immutable record is written as the record itself and read into a new shared object.
template <class T>
struct Codec<std::shared_ptr<const T>> {
  static constexpr bool custom = true;
  static void write(Writer& w, const std::shared_ptr<const T>& value) { cbor::write(w, *value); }
  static std::shared_ptr<const T> read(Reader& r) {
    return std::make_shared<const T>(cbor::read<T>(r));
  }
  static std::string expecting() { return cbor::expecting<T>(); }
};
}  // namespace vorn::cbor

namespace vorn::cluster {

inline constexpr std::string_view kSnapshotFileName = "snapshot";

// The whole store at one position. The object lists share the store's objects (they are never
// changed in place), so a record stays valid after the lock it was taken under is released.
struct SnapshotPayload {
  std::string snapshot_id;
  std::optional<raft::LogId> last_applied;
  raft::StoredMembership last_membership;
  std::set<std::uint64_t> removed_raft_ids;
  std::vector<Shared<core::Cluster>> clusters;
  std::vector<Shared<core::Node>> nodes;
  std::vector<Shared<core::Service>> services;
  std::vector<Shared<core::Task>> tasks;
  std::vector<Shared<core::Network>> networks;
  std::vector<Shared<core::Secret>> secrets;
  std::vector<Shared<core::Config>> configs;

  // A record of the store contents (the caller holds the read lock).
  static SnapshotPayload from_store(const StoreInner& store, std::string snapshot_id);
  // The metadata the consensus library keeps for this snapshot.
  raft::SnapshotMeta meta() const;
  // Replaces the store contents whole with this record's (the caller holds the write lock).
  // Objects keep their versions; nothing is validated and no event is produced.
  void install_into(StoreInner& store) &&;
};

constexpr auto fields(rec::tag<SnapshotPayload>) {
  using T = SnapshotPayload;
  return rec::record("SnapshotPayload", rec::field("snapshot_id", &T::snapshot_id),
                     rec::field("last_applied", &T::last_applied),
                     rec::field("last_membership", &T::last_membership),
                     rec::field("removed_raft_ids", &T::removed_raft_ids).default_when_missing(),
                     rec::field("clusters", &T::clusters), rec::field("nodes", &T::nodes),
                     rec::field("services", &T::services), rec::field("tasks", &T::tasks),
                     rec::field("networks", &T::networks), rec::field("secrets", &T::secrets),
                     rec::field("configs", &T::configs));
}

// "T{term}-N{node}-{index}-{nanos}", or "none-{nanos}" when nothing was applied; the time is the
// wall clock in nanoseconds since the epoch (0 for a clock before the epoch).
std::string new_snapshot_id(const std::optional<raft::LogId>& last_applied);
std::string new_snapshot_id(const std::optional<raft::LogId>& last_applied,
                            std::uint64_t unix_nanos);

// Why a snapshot file could not be loaded at start-up.
class StateMachineError : public Error {
 public:
  enum class Kind { Io, Unseal, Decode };

  // "snapshot file {path}: {op}: {error}"
  static StateMachineError io(std::filesystem::path path, std::string op, std::error_code ec);
  // "snapshot file {path}: {unseal error}"
  static StateMachineError unseal(std::filesystem::path path, const UnsealError& error);
  // "snapshot file {path}: decode: {message}"
  static StateMachineError decode(std::filesystem::path path, std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  StateMachineError(Kind kind, std::filesystem::path path, std::string message)
      : Error(std::move(message)), kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::filesystem::path path_;
};

tl::expected<std::vector<std::uint8_t>, std::string> encode_snapshot_blob(
    const SnapshotPayload& payload);
tl::expected<SnapshotPayload, StateMachineError> decode_snapshot_blob(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Reads, unseals and decodes the snapshot file: nothing when there is none.
tl::expected<std::optional<SnapshotPayload>, StateMachineError> read_snapshot_file(
    const std::filesystem::path& path, const Dek& dek);

// The three file steps; each runs whole on the blocking pool and reports failure as a text.
struct LoadedSnapshot {
  raft::SnapshotMeta meta;
  std::vector<std::uint8_t> blob;  // plaintext
};
// The current snapshot's metadata and plaintext blob, or nothing when there is no file.
tl::expected<std::optional<LoadedSnapshot>, std::string> load_snapshot_file(
    const std::filesystem::path& path, const Dek& dek);
// Decodes a received blob (refusing it before anything is written), seals it with this node's
// key and replaces the file; returns the decoded record.
tl::expected<SnapshotPayload, std::string> persist_received_snapshot(
    const std::filesystem::path& path, const Dek& dek, std::vector<std::uint8_t> blob);
// Encodes the record, seals it and replaces the file; returns the plaintext blob.
tl::expected<std::vector<std::uint8_t>, std::string> persist_built_snapshot(
    const std::filesystem::path& path, const Dek& dek, const SnapshotPayload& payload);

}  // namespace vorn::cluster
