// The state core of the simulated host, shared by the stand-in tools and the in-process
// stand-ins: the root's state files, the lock around every read-modify-write, fault rules and the
// command log. One lock file and atomic replacement, so that a helper and a tool never see half a
// change.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::sim {

// $VORN_HOSTSIM_ROOT, when set.
std::optional<std::filesystem::path> hostsim_root();

// An exclusive flock on <root>/.lock, held while the object lives. Throws std::system_error
// when the lock file cannot be opened or locked.
class RootLock {
 public:
  explicit RootLock(const std::filesystem::path& root);
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int fd_ = -1;
};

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

// Appends one JSON line {tool, args, exit} to <root>/commands.log (one write, so concurrent
// lines stay whole).
void log_command(const std::filesystem::path& root, const std::string& tool,
                 const std::vector<std::string>& args, int exit);

// Field 22 of /proc/PID/stat.
std::optional<std::uint64_t> process_start_time(int pid);

}  // namespace vorn::platform::sim
