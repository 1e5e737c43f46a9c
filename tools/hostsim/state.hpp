// The shared core of the stand-ins: the state directory named by VORN_HOSTSIM_ROOT, one JSON file
// per kind of object, a lock around every read-modify-write, fault rules and the command log.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace hostsim {

using Json = nlohmann::json;

// What a stand-in prints and how it exits.
struct Outcome {
  int exit = 0;
  std::string out;
  std::string err;
};

Outcome ok(std::string out = {});
Outcome fail(int exit, std::string err);
// Exit 2 "unsupported arguments": a form the stand-in does not know; the state stays untouched.
Outcome unsupported(const std::string& tool, const std::vector<std::string>& args);

// The state directory; throws std::runtime_error when VORN_HOSTSIM_ROOT is not set.
std::filesystem::path state_root();

// An exclusive flock on <root>/.lock, held while the object lives.
class StateLock {
 public:
  explicit StateLock(const std::filesystem::path& root);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

// Reads <root>/<name>.json (or `fallback` when the file is missing).
Json read_state(const std::filesystem::path& root, const std::string& name, Json fallback);
// Writes <root>/<name>.json through a temporary file renamed over it.
void write_state(const std::filesystem::path& root, const std::string& name, const Json& value);

// The first matching fault rule, with its remaining count decremented (under the lock).
std::optional<Json> take_fault(const std::filesystem::path& root, const std::string& tool,
                               const std::vector<std::string>& args);
// The fault rule of the running call that only changes how the tool acts (no "exit"), if any.
const std::optional<Json>& active_fault();
void set_active_fault(std::optional<Json> fault);

// Appends one JSON line {tool, args, exit} to <root>/commands.log.
void log_command(const std::filesystem::path& root, const std::string& tool,
                 const std::vector<std::string>& args, int exit);

// The command line as "program arg arg", arguments holding blanks (or empty) quoted.
std::string render(const std::string& program, const std::vector<std::string>& args);

// Seeds a fresh state directory from the real host.
void init_state(const std::filesystem::path& root);

}  // namespace hostsim
