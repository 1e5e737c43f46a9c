// The simulated host's jail table: <root>/jails.json holds the next jid (and how long a deleted
// jail stays dying, when set), and <root>/jails.d/ one
// record a jail ({jid, state, root, state_dir, init_pid, init_start, net_pin, dying_since_ms,
// helpers}), so that a run that looks up or changes one jail reads and writes that jail alone.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "vorn-platform/sim/host_state.hpp"

namespace vorn::platform::sim {

// The folder of the jail records, relative to the root.
inline const std::filesystem::path kJailsFolder = "jails.d";

// The record of the jail named `name`, or none.
std::optional<nlohmann::json> read_jail(const std::filesystem::path& root, const std::string& name);
// The first jail (in name order) named `name_or_jid` or with that jid, with its name.
std::optional<std::pair<std::string, nlohmann::json>> find_jail(const std::filesystem::path& root,
                                                                const std::string& name_or_jid);
// The first jail (in name order) with the jid `jid`, with its name.
std::optional<std::pair<std::string, nlohmann::json>> find_jail_by_jid(
    const std::filesystem::path& root, int jid);
// Adds the jail's new record (or, with none, its removal) to `change`.
void stage_jail(StateChange& change, const std::string& name,
                const std::optional<nlohmann::json>& record);
// jails.json itself: the next jid and the table's settings.
nlohmann::json read_jail_settings(const std::filesystem::path& root);
void stage_jail_settings(StateChange& change, const nlohmann::json& settings);

// The whole table as {"next_jid": N, ..., "jails": {NAME: record}}.
nlohmann::json read_jail_table(const std::filesystem::path& root);
// Stores `after`, a table read as `before`: only what differs is written or removed, in one
// change.
void write_jail_table(const std::filesystem::path& root, const nlohmann::json& before,
                      const nlohmann::json& after);
// Replaces the whole table with `table` (a fixture's, or a reset's).
void replace_jail_table(const std::filesystem::path& root, const nlohmann::json& table);

}  // namespace vorn::platform::sim
