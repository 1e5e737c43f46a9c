// The zfs stand-in's state, a file a record in a folder tree that follows the datasets' own:
//   <root>/zfs.d/zroot.json                  the pool's record ({mountpoint?, origin?})
//   <root>/zfs.d/zroot.d/vorn.json           zroot/vorn's record, in its parent's folder
//   <root>/zfs.d/zroot.d/vorn.d/             zroot/vorn's folder: its children's records and
//                                            folders, and its snapshots' records (@SNAP, {})
// Each name part is spelt as record_file_name spells a key (".json" for a record, ".d" for a
// folder), so a run that looks up one dataset reads its record and its ancestors' alone, and the
// datasets and snapshots below one are the files of its folder. Changed under the root's lock,
// each file replaced whole; a change of several files lands whole through the journal.
// An older build kept all of it in one document, <root>/zfs.json {"datasets": {NAME: record},
// "snapshots": {NAME@SNAP: {}}}; `upgrade` turns that into the records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_state.hpp"

namespace hostsim::zfs_store {

// The folder of the records, relative to the root.
inline const std::filesystem::path kFolder = "zfs.d";

// Whether `name` can name a dataset: '/'-separated parts, none empty, no '@'.
bool dataset_name(std::string_view name);

// The record of the dataset `name` (an object), or none; throws, naming the file, on a record
// that is not a JSON object.
std::optional<Json> read_dataset(const std::filesystem::path& root, const std::string& name);
// The record of the snapshot `full` (DATASET@SNAP), or none; throws as read_dataset does.
std::optional<Json> read_snapshot(const std::filesystem::path& root, const std::string& full);
// Adds what lies below the dataset `name` to `datasets` and `snapshots` (by full name): its
// snapshots and children, theirs, and so on, `levels` folders deep (-1: all of it).
void read_below(const std::filesystem::path& root, const std::string& name, int levels,
                Json& datasets, Json& snapshots);
// The whole state as one document: {"datasets": {NAME: record}, "snapshots": {FULL: record}}.
// Read without the lock, a record removed meanwhile is left out.
Json read_document(const std::filesystem::path& root);

// A change of records, made under the root's lock: one file is written or removed in one step,
// several through the journal.
class Change {
 public:
  explicit Change(std::filesystem::path root) : root_(std::move(root)) {}
  void put_dataset(const std::string& name, const Json& record);
  void drop_dataset(const std::string& name);
  void put_snapshot(const std::string& full, const Json& record);
  void drop_snapshot(const std::string& full);
  // Removes a file of the root other than a record (`file` relative to it).
  void drop_file(const std::filesystem::path& file);
  // Throws when a file cannot be written; nothing has changed then.
  void commit();

 private:
  struct Step {
    std::filesystem::path file;  // relative to the root
    std::optional<Json> record;  // none: remove the file
  };
  std::filesystem::path root_;
  std::vector<Step> steps_;
};

// Replaces the whole state with `document` (of read_document's shape), zfs.json included, in one
// change; under the root's lock. Throws, changing nothing, on a document of another shape.
void replace_document(const std::filesystem::path& root, const Json& document);

// Whether the root still keeps the state as an older build did (zfs.json).
bool has_old_document(const std::filesystem::path& root);
// Turns an older build's zfs.json into the records and removes it, once; under the root's lock.
// Throws, leaving zfs.json as it is, when it does not parse or is of another shape.
void upgrade(const std::filesystem::path& root);

}  // namespace hostsim::zfs_store
