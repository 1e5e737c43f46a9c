/*
 * Stores mount records as one JSON array per owner and joins those arrays when the whole list is
 * wanted. Records of one owner keep their order, but the joined list runs by owner key, not in the
 * order it was given. Each write goes through a single StateChange, so the caller should hold the
 * root's lock.
 */
#include "vorn-platform/sim/mount_records.hpp"

#include <map>

#include "vorn-platform/sim/host_state.hpp"

namespace vorn::platform::sim {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A record without an owner is kept under "-", which no container id is.
std::string owner_key(const std::string& owner) { return owner.empty() ? "-" : owner; }

// Owners "a", "" and "a" give "-" with the second record and "a" with the first and third. Input
// that is no array gives no owners.
std::map<std::string, Json> by_owner(const Json& records) {
  std::map<std::string, Json> out;
  if (!records.is_array()) return out;
  for (const auto& record : records) {
    Json& list = out[owner_key(record.value("owner", ""))];
    // A key seen for the first time starts as null.
    if (!list.is_array()) list = Json::array();
    list.push_back(record);
  }
  return out;
}

}  // namespace

Json read_mount_records(const fs::path& root) {
  Json out = Json::array();
  for (const auto& key : record_keys(root, kMountsFolder)) {
    // A file removed meanwhile (a reader without the lock) holds nothing.
    const auto records = read_record(root, kMountsFolder, key);
    if (!records || !records->is_array()) continue;
    for (const auto& record : *records) out.push_back(record);
  }
  return out;
}

Json read_owner_mounts(const fs::path& root, const std::string& owner) {
  auto records = read_record(root, kMountsFolder, owner_key(owner));
  return records && records->is_array() ? std::move(*records) : Json::array();
}

void write_owner_mounts(const fs::path& root, const std::string& owner, const Json& records) {
  StateChange change(root);
  const fs::path file = record_path(kMountsFolder, owner_key(owner));
  // An owner without mounts has no file, rather than an empty array.
  if (records.is_array() && !records.empty()) {
    change.write(file, records);
  } else {
    change.remove(file);  // a missing file is fine
  }
  change.commit();
}

void replace_mount_records(const fs::path& root, const Json& records) {
  StateChange change(root);
  const auto owners = by_owner(records);
  for (const auto& key : record_keys(root, kMountsFolder)) {
    // Owners absent from the new list lose their files; an empty list clears them all.
    if (!owners.contains(key)) change.remove(record_path(kMountsFolder, key));
  }
  for (const auto& [key, list] : owners) change.write(record_path(kMountsFolder, key), list);
  change.commit();
}

void upgrade_mount_records(const fs::path& root) {
  const auto text = read_root_text(root, "mounts");
  if (!text) return;
  // Exceptions are off: text that does not parse gives a value that is no array, so only the
  // removal below is staged.
  const Json records = Json::parse(*text, nullptr, false);
  StateChange change(root);
  if (records.is_array()) {
    for (const auto& [key, list] : by_owner(records))
      change.write(record_path(kMountsFolder, key), list);
  }
  // Removed in the same change as the writes, so an interrupted upgrade cannot leave the old list
  // gone and the new files missing.
  change.remove("mounts.json");
  change.commit();
}

}  // namespace vorn::platform::sim
