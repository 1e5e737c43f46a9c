// The stand-ins' records of the mounts they made for containers: <root>/mounts.d/OWNER.json, one
// file an owner (the container the mounts are made for) holding its records ({source, path,
// fstype, options, owner, mnt_id, mnt_unique}), so that a container's create or delete reads and
// writes its own records, not every container's. Changed under the root's lock; each file is
// replaced whole, so a reader without the lock reads one version of it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace vorn::platform::sim {

// The folder of the records, relative to the root.
inline const std::filesystem::path kMountsFolder = "mounts.d";

// Every record, as one array (owners in name order, each owner's in the order made).
nlohmann::json read_mount_records(const std::filesystem::path& root);
// The records of `owner`, an empty array when it has none.
nlohmann::json read_owner_mounts(const std::filesystem::path& root, const std::string& owner);
// Replaces the records of `owner` with `records` (an empty array removes its file).
void write_owner_mounts(const std::filesystem::path& root, const std::string& owner,
                        const nlohmann::json& records);
// Replaces every record with `records` (grouped by their owners), in one change.
void replace_mount_records(const std::filesystem::path& root, const nlohmann::json& records);
// Moves the records a root an older build kept in one document (mounts.json) into the owners'
// files; under the root's lock.
void upgrade_mount_records(const std::filesystem::path& root);

}  // namespace vorn::platform::sim
