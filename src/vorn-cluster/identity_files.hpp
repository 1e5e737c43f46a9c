// The consensus directory's identity files and the start-up refusal that protects sealed state.
//
// "raft-id" holds this manager's numeric consensus member id as "{}\n" (mode 0644). It is written
// once, atomically, and never repaired: a corrupt file stops start-up with a message that tells
// the operator to restore it or remove the consensus directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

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

// Refuses (NodeError::MissingDek) a consensus directory that holds sealed state (the log database
// or the store snapshot) but no "dek": a new key would make that state unreadable for good.
void refuse_sealed_state_without_a_key(const std::filesystem::path& dir);

}  // namespace vorn::cluster
