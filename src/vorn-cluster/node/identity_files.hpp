// The consensus directory's identity files and the start-up refusal that protects sealed state.
//
// "node-id" holds the node's cluster-wide id (the common name of its certificate) and "raft-id"
// its numeric consensus member id, each as "{}\n" with mode 0644. Each is written once,
// atomically, file and folder flushed (write_file_atomic), and never repaired: a corrupt file stops
// start-up with a message that tells the operator to restore it or remove the consensus directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-core/id.hpp"

namespace vorn::cluster {

inline constexpr std::string_view kRaftIdFile = "raft-id";
inline constexpr std::string_view kNodeIdFile = "node-id";
inline constexpr std::string_view kSnapshotFile = "snapshot";
inline constexpr std::string_view kDekFile = "dek";

// Reads a raft id text: surrounding white space is ignored, one leading "+" is accepted, and the
// rest must be an unsigned 64-bit decimal number other than zero. The error is the reason text.
tl::expected<std::uint64_t, std::string> parse_raft_id(std::string_view text);

// The raft id stored in `dir`, or nothing when "raft-id" does not exist. Throws NodeError
// (Io with op "read raft ID", CorruptRaftId).
std::optional<std::uint64_t> read_raft_id(const std::filesystem::path& dir);

// Stores `id` in "raft-id" atomically. Zero is refused with CorruptRaftId. Throws NodeError.
void write_raft_id(const std::filesystem::path& dir, std::uint64_t id);

// The stored raft id, or a new random non-zero one, stored before it is returned.
std::uint64_t load_or_create_raft_id(const std::filesystem::path& dir);

// The stored node id; or, when "node-id" does not exist, the certificate's node id if one is given,
// else a new id, stored before it is returned. A stored id that differs from the certificate's
// fails with IdentityMismatch. Throws NodeError (Io with "read node ID" / "write node ID",
// CorruptNodeId, IdentityMismatch).
core::Id load_or_create_node_id(const std::filesystem::path& dir,
                                const std::optional<core::Id>& certificate_node_id);

// Refuses (NodeError::MissingDek) a consensus directory that holds sealed state (the log database
// or the store snapshot) but no "dek": a new key would make that state unreadable for good.
void refuse_sealed_state_without_a_key(const std::filesystem::path& dir);

// Refuses (NodeError::LogStore, kind Damaged) a consensus directory whose node has been a member of
// its cluster ("raft-id" is written once a founding node's log exists and once a joining node
// was admitted; a store snapshot is written by members only) but whose log database is missing
// or empty, as a failed disk or a bad restore leaves it: opened, it would be a new, empty log,
// and the node would found its cluster again without the state it held. Runs before anything
// is created in the directory.
void refuse_a_lost_log(const std::filesystem::path& dir);

}  // namespace vorn::cluster
