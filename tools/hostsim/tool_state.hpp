// The shared core of the stand-ins: the state directory named by VORN_HOSTSIM_ROOT, one JSON file
// per kind of object (a file a record for the network, the jail table, the mount records and the
// ZFS datasets), a lock around every read-modify-write, fault rules and the command log.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorn-platform/sim/host_state.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vorn-platform/sim/mount_records.hpp"

namespace hostsim {

using Json = nlohmann::json;
namespace sim = vorn::platform::sim;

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

// The state core itself (lock, JSON files, faults, command log) is vorn-platform's, which the
// in-process stand-ins share.
using StateLock = vorn::platform::sim::RootLock;
using vorn::platform::sim::active_fault;
using vorn::platform::sim::log_command;
using vorn::platform::sim::read_root_text;
using vorn::platform::sim::set_active_fault;
using vorn::platform::sim::write_root_text;

// Reads <root>/<name>.json (or `fallback` when the file is missing); throws when it does not
// parse.
Json read_state(const std::filesystem::path& root, const std::string& name, Json fallback);
// Writes <root>/<name>.json through a temporary file renamed over it.
void write_state(const std::filesystem::path& root, const std::string& name, const Json& value);

// The first matching fault rule, with its remaining count decremented (under the lock).
std::optional<Json> take_fault(const std::filesystem::path& root, const std::string& tool,
                               const std::vector<std::string>& args);

// The command line as "program arg arg", arguments holding blanks (or empty) quoted.
std::string render(const std::string& program, const std::vector<std::string>& args);

// Seeds a fresh state directory from the real host.
void init_state(const std::filesystem::path& root);

}  // namespace hostsim
