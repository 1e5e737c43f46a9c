/*
 * Keeps the jail table as one settings document plus a record file for each jail. Lookups read the
 * records straight from disk, while the staging functions only add steps to a caller's
 * StateChange, so nothing changes until that is committed. The whole-table functions join both
 * parts into one object and write back the difference. No lock is taken here: a caller that reads,
 * edits and writes must hold the RootLock throughout.
 */
#include "vorn-platform/sim/jail_table.hpp"

#include <algorithm>

namespace vorn::platform::sim {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json read_jail_settings(const fs::path& root) {
  Json settings = read_root_file_strict(root, "jails", Json::object());
  if (!settings.is_object()) settings = Json::object();
  // Filled in for the caller only; the file is not written here.
  if (!settings.contains("next_jid")) settings["next_jid"] = 1;
  return settings;
}

std::optional<Json> read_jail(const fs::path& root, const std::string& name) {
  return read_record(root, kJailsFolder, name);
}

std::optional<std::pair<std::string, Json>> find_jail(const fs::path& root,
                                                      const std::string& name_or_jid) {
  // An empty string is not digits, so it takes the single-record path.
  const bool digits =
      !name_or_jid.empty() && std::all_of(name_or_jid.begin(), name_or_jid.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    // Only a name of digits can be a jid as well: the one record is the answer.
    auto record = read_jail(root, name_or_jid);
    if (!record) return std::nullopt;
    return std::pair{name_or_jid, std::move(*record)};
  }
  const Json records = read_records(root, kJailsFolder);
  // Objects iterate in key order, compared as text: for "7", a jail named "10" with jid 7 is met
  // before a jail named "7".
  for (const auto& [name, record] : records.items()) {
    if (name == name_or_jid || std::to_string(record.value("jid", 0)) == name_or_jid) {
      return std::pair{name, record};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, Json>> find_jail_by_jid(const fs::path& root, int jid) {
  const Json records = read_records(root, kJailsFolder);
  for (const auto& [name, record] : records.items()) {
    if (record.value("jid", 0) == jid) return std::pair{name, record};
  }
  return std::nullopt;
}

void stage_jail(StateChange& change, const std::string& name, const std::optional<Json>& record) {
  const fs::path file = record_path(kJailsFolder, name);
  if (record) {
    change.write(file, *record);
  } else {
    change.remove(file);
  }
}

void stage_jail_settings(StateChange& change, const Json& settings) {
  change.write("jails.json", settings);
}

Json read_jail_table(const fs::path& root) {
  Json table = read_jail_settings(root);
  table["jails"] = read_records(root, kJailsFolder);
  return table;
}

namespace {

Json settings_of(const Json& table) {
  Json settings = table.is_object() ? table : Json::object();
  settings.erase("jails");
  return settings;
}

}  // namespace

// With a and b before, and a changed b and c after, a is removed and b and c are written. An
// unchanged record is not touched.
void write_jail_table(const fs::path& root, const Json& before, const Json& after) {
  StateChange change(root);
  if (settings_of(before) != settings_of(after)) stage_jail_settings(change, settings_of(after));
  // A named object, so that both references below can bind to it without copying a table.
  const Json none = Json::object();
  const Json& old_jails = before.contains("jails") ? before["jails"] : none;
  const Json& new_jails = after.contains("jails") ? after["jails"] : none;
  for (const auto& [name, record] : old_jails.items()) {
    if (!new_jails.contains(name)) stage_jail(change, name, std::nullopt);
  }
  for (const auto& [name, record] : new_jails.items()) {
    if (!old_jails.contains(name) || old_jails[name] != record) stage_jail(change, name, record);
  }
  change.commit();
}

void replace_jail_table(const fs::path& root, const Json& table) {
  Json with_next = table;
  if (!with_next.contains("next_jid")) with_next["next_jid"] = 1;
  // A missing jails.json reads as next_jid 1, which would equal a new table's 1 and leave the file
  // unwritten.
  Json before = read_jail_table(root);
  // The settings are written whatever they were.
  before["next_jid"] = -1;
  write_jail_table(root, before, with_next);
}

}  // namespace vorn::platform::sim
