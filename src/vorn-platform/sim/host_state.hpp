// The state core of the simulated host, shared by the stand-in tools and the in-process
// stand-ins: the root's state files, the lock around every read-modify-write, fault rules and the
// command log. One lock file and atomic replacement, so that a helper and a tool never see half a
// change.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/unique_fd.hpp"

namespace vorn::platform::sim {

// $VORN_HOSTSIM_ROOT, when set.
std::optional<std::filesystem::path> hostsim_root();

// An exclusive flock on <root>/.lock, held while the object lives. Throws std::system_error
// when the lock file cannot be opened or locked. Taking it first finishes a change of several
// files that a run interrupted after it was committed (see StateChange).
class RootLock {
 public:
  explicit RootLock(const std::filesystem::path& root);
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock();

 private:
  UniqueFd fd_;
  std::chrono::steady_clock::time_point taken_;
};

// How long this process waited for the root's lock and held it, all its holds together, in ms:
// what the command log says of a run, so that a slow run shows whether it waited or worked.
struct LockTimes {
  double waited_ms = 0;
  double held_ms = 0;
};
LockTimes lock_times();

// <root>/<name>.json, or `fallback` when missing or unreadable.
nlohmann::json read_root_file(const std::filesystem::path& root, const std::string& name,
                              nlohmann::json fallback);
// <root>/<name>.json, or `fallback` when missing; throws on a file that does not parse.
nlohmann::json read_root_file_strict(const std::filesystem::path& root, const std::string& name,
                                     nlohmann::json fallback);
// Writes <root>/<name>.json through a temporary file renamed over it; throws when it cannot.
void write_root_file(const std::filesystem::path& root, const std::string& name,
                     const nlohmann::json& value);
// <root>/<name>.json as it is on disk, or none when missing.
std::optional<std::string> read_root_text(const std::filesystem::path& root,
                                          const std::string& name);
// Writes `text` (a whole JSON document and its line end) as <root>/<name>.json, as
// write_root_file does.
void write_root_text(const std::filesystem::path& root, const std::string& name,
                     std::string_view text);

// A change of several state files that lands whole or not at all, made under the root's lock:
// each file is written beside its target, then a journal naming every step is put in place (the
// point of commit), then the files are renamed and removed and the journal dropped. A run that
// dies before the journal leaves the old state (and stray temporary files); one that dies after
// it is finished by the next RootLock. A change of one file is its rename or its removal alone; a
// folder of records goes with its last record. Paths are relative to the root.
class StateChange {
 public:
  explicit StateChange(std::filesystem::path root);
  void write(const std::filesystem::path& file, const nlohmann::json& value);
  void remove(const std::filesystem::path& file);
  bool empty() const { return steps_.empty(); }
  // Throws when a file cannot be written; nothing has changed then.
  void commit();

 private:
  struct Step {
    std::filesystem::path file;
    std::optional<std::string> text;  // none: remove the file
  };
  std::filesystem::path root_;
  std::vector<Step> steps_;
};

// Finishes a committed change an interrupted run left (its journal); under the root's lock.
void finish_interrupted_change(const std::filesystem::path& root);
// Brings a root an older build made (its jail table and network each one document) to the layout
// of a file a record, once; under the root's lock.
void upgrade_state_layout(const std::filesystem::path& root);
// Whether a change of several files is being made (for a reader without the lock).
bool change_in_progress(const std::filesystem::path& root);

// The file name that stands for `key` in a folder of records: the key itself when it is made of
// letters, digits, '-', '_' and inner dots, otherwise with every other byte as %XX.
std::string record_file_name(std::string_view key);
// The key a record's file name stands for, or none for a file that is no record.
std::optional<std::string> record_key(std::string_view file_name);

// A folder of records under the root (`folder` relative to it), one JSON file a key.
std::filesystem::path record_path(const std::filesystem::path& folder, std::string_view key);
// The record `key`, or none when missing; throws on one that does not parse.
std::optional<nlohmann::json> read_record(const std::filesystem::path& root,
                                          const std::filesystem::path& folder,
                                          std::string_view key);
// The keys of the folder's records, sorted; none for a missing folder.
std::vector<std::string> record_keys(const std::filesystem::path& root,
                                     const std::filesystem::path& folder);
// Every record of the folder as one object by key.
nlohmann::json read_records(const std::filesystem::path& root, const std::filesystem::path& folder);

// The command line as "program arg arg", arguments holding blanks (or empty) quoted.
std::string render_command(const std::string& program, const std::vector<std::string>& args);

// The first fault rule of <root>/faults.json for `tool` whose "args" text occurs in `line` (any
// line when it has none) and whose "times" is not used up; its count is decremented under the
// lock and the rule answered as it then is.
std::optional<nlohmann::json> take_fault(const std::filesystem::path& root, const std::string& tool,
                                         const std::string& line);
// The fault rule of the running call that only changes how a tool acts (no "exit"), if any.
const std::optional<nlohmann::json>& active_fault();
void set_active_fault(std::optional<nlohmann::json> fault);

// Appends one JSON line {tool, args, exit, ms, lock_wait_ms, lock_held_ms} to <root>/commands.log
// (one write, so concurrent lines stay whole); `ms` is how long the run took, waits for the state
// lock included, and the lock's times are this process's (lock_times).
void log_command(const std::filesystem::path& root, const std::string& tool,
                 const std::vector<std::string>& args, int exit, double ms);

// Field 22 of /proc/PID/stat.
std::optional<std::uint64_t> process_start_time(int pid);

}  // namespace vorn::platform::sim
