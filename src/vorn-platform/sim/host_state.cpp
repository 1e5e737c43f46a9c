#include "vorn-platform/sim/host_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vorn-platform/sim/mount_records.hpp"
#include "vorn-platform/sim/net_store.hpp"

namespace vorn::platform::sim {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::optional<fs::path> hostsim_root() {
  const char* root = std::getenv(kHostsimRootEnv);
  if (root == nullptr || *root == '\0') return std::nullopt;
  return fs::path(root);
}

namespace {
LockTimes& process_lock_times() {
  static LockTimes times;
  return times;
}
double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}
}  // namespace

LockTimes lock_times() { return process_lock_times(); }

RootLock::RootLock(const fs::path& root) {
  const auto asked = Clock::system()->now();
  // Closing the descriptor (with the lock, or on a throw here) releases the lock.
  fd_.reset(::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_) {
    throw std::system_error(errno, std::generic_category(), "cannot open the state lock");
  }
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "flock");
  }
  taken_ = Clock::system()->now();
  process_lock_times().waited_ms += ms_between(asked, taken_);
  finish_interrupted_change(root);
  upgrade_state_layout(root);
}

RootLock::~RootLock() {
  process_lock_times().held_ms += ms_between(taken_, Clock::system()->now());
}

namespace {

// The most a state file is read with: the largest, a folder-less table of a busy host, holds a
// few megabytes.
constexpr std::size_t kStateFileBytes = 256 * 1024 * 1024;
// The most a process's line of /proc is read with.
constexpr std::size_t kProcFileBytes = 64 * 1024;

// The whole file in one read: the parser runs several times faster over a buffer than over a
// stream, and every stand-in run parses its state files. None when it cannot be opened.
std::optional<std::string> slurp_root_file(const fs::path& path) {
  auto reader = FileReader::open(path);
  if (!reader) return std::nullopt;
  auto text = reader->read_rest(kStateFileBytes);
  if (!text) throw std::system_error(text.error(), "cannot read " + path.string());
  return std::move(*text);
}

}  // namespace

Json read_root_file(const fs::path& root, const std::string& name, Json fallback) {
  const auto text = slurp_root_file(root / (name + ".json"));
  if (!text) return fallback;
  auto value = Json::parse(*text, nullptr, false);
  return value.is_discarded() ? fallback : value;
}

Json read_root_file_strict(const fs::path& root, const std::string& name, Json fallback) {
  const auto text = slurp_root_file(root / (name + ".json"));
  if (!text) return fallback;
  return Json::parse(*text);
}

void write_root_file(const fs::path& root, const std::string& name, const Json& value) {
  // Compact: every stand-in run parses the files it needs, and indentation doubles their size
  // (`ctl dump` shows them indented).
  write_root_text(root, name, value.dump() + '\n');
}

std::optional<std::string> read_root_text(const fs::path& root, const std::string& name) {
  return slurp_root_file(root / (name + ".json"));
}

namespace {

constexpr const char* kJournal = ".journal.json";
constexpr const char* kLayoutMarker = ".layout";
// What the marker holds for the layout of this build.
constexpr std::string_view kLayout = "4\n";

fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() /
         ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
}

// Writes `text` as `tmp` with plain calls (a stream costs more than the write in a tool run),
// unflushed: the simulated host's state lives no longer than the machine's.
void write_whole(const fs::path& tmp, std::string_view text) {
  if (!write_file(tmp, text, Durability::none))
    throw std::runtime_error("cannot write " + tmp.string());
}

// A folder of records goes with its last record: rmdir refuses one that holds anything, without
// reading it.
void remove_if_empty(const fs::path& root, const fs::path& folder) {
  if (folder != root) ::rmdir(folder.c_str());
}

// The journal's steps, in order: a rename of a written file over its target, or a removal.
void apply_journal(const fs::path& root, const Json& steps) {
  for (const auto& step : steps) {
    const fs::path file = root / step.at("file").get<std::string>();
    std::error_code ec;
    if (step.contains("from")) {
      const fs::path from = root / step["from"].get<std::string>();
      // Renamed already when the interrupted run got that far. Its folder may have gone with
      // an earlier step's removal of the folder's last record.
      if (fs::exists(from, ec)) {
        fs::create_directories(file.parent_path());
        fs::rename(from, file);
      }
    } else {
      fs::remove(file, ec);
      remove_if_empty(root, file.parent_path());
    }
  }
}

}  // namespace

void write_root_text(const fs::path& root, const std::string& name, std::string_view text) {
  const fs::path target = root / (name + ".json");
  const fs::path tmp = temporary_beside(target);
  write_whole(tmp, text);
  fs::rename(tmp, target);
}

StateChange::StateChange(fs::path root) : root_(std::move(root)) {}

void StateChange::write(const fs::path& file, const Json& value) {
  steps_.push_back(Step{file, value.dump() + '\n'});
}

void StateChange::remove(const fs::path& file) { steps_.push_back(Step{file, std::nullopt}); }

void StateChange::commit() {
  if (steps_.empty()) return;
  if (steps_.size() == 1) {
    // One file: its rename, or its removal, is the whole change.
    const fs::path target = root_ / steps_[0].file;
    if (steps_[0].text) {
      fs::create_directories(target.parent_path());
      const fs::path tmp = temporary_beside(target);
      write_whole(tmp, *steps_[0].text);
      fs::rename(tmp, target);
    } else {
      if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "cannot remove " + target.string());
      remove_if_empty(root_, target.parent_path());
    }
    steps_.clear();
    return;
  }
  Json journal = Json::array();
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    Json entry{{"file", step.file.string()}};
    if (step.text) {
      // Written in the root, whose few entries make a new file cheaper than in a folder of
      // hundreds of records; the rename moves it to its folder.
      const std::string tmp = fmt::format(".change.{}.{}.tmp", ::getpid(), i);
      write_whole(root_ / tmp, *step.text);
      entry["from"] = tmp;
    }
    journal.push_back(std::move(entry));
  }
  const fs::path journal_file = root_ / kJournal;
  const fs::path tmp = temporary_beside(journal_file);
  write_whole(tmp, journal.dump());
  fs::rename(tmp, journal_file);  // the change is made from here on
  apply_journal(root_, journal);
  fs::remove(journal_file);
  steps_.clear();
}

void finish_interrupted_change(const fs::path& root) {
  const fs::path journal_file = root / kJournal;
  const auto text = slurp_root_file(journal_file);
  if (!text) return;
  // Put in place by a rename, so it is whole.
  apply_journal(root, Json::parse(*text));
  fs::remove(journal_file);
}

void upgrade_state_layout(const fs::path& root) {
  const fs::path marker = root / kLayoutMarker;
  const auto layout = slurp_root_file(marker);
  if (layout == kLayout) return;
  if (!layout) {
    // A root an older build made keeps its jail table and network each in one document.
    const Json jails = read_root_file_strict(root, "jails", Json::object());
    if (jails.is_object() && jails.contains("jails")) replace_jail_table(root, jails);
    const Json net = read_root_file_strict(root, "net", Json::object());
    if (net.is_object() && net.contains("stacks")) write_net_document(root, net);
  }
  // The clone unit index moved from net.json to a record a unit, the mount records from
  // mounts.json to a file an owner.
  if (!layout || *layout < "3\n") upgrade_net_units(root);
  upgrade_mount_records(root);
  write_whole(marker, kLayout);
}

bool change_in_progress(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / kJournal, ec);
}

std::string record_file_name(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    const bool plain = std::isalnum(c) || c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out + ".json";
}

std::optional<std::string> record_key(std::string_view file_name) {
  if (!file_name.ends_with(".json") || file_name.starts_with('.')) return std::nullopt;
  file_name.remove_suffix(5);
  std::string out;
  for (std::size_t i = 0; i < file_name.size(); ++i) {
    if (file_name[i] != '%') {
      out += file_name[i];
      continue;
    }
    if (i + 2 >= file_name.size()) return std::nullopt;
    const std::string hex(file_name.substr(i + 1, 2));
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[1])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(hex, nullptr, 16));
    i += 2;
  }
  return out;
}

fs::path record_path(const fs::path& folder, std::string_view key) {
  return folder / record_file_name(key);
}

std::optional<Json> read_record(const fs::path& root, const fs::path& folder,
                                std::string_view key) {
  const auto text = slurp_root_file(root / record_path(folder, key));
  if (!text) return std::nullopt;
  return Json::parse(*text);
}

std::vector<std::string> record_keys(const fs::path& root, const fs::path& folder) {
  std::vector<std::string> keys;
  std::error_code ec;
  for (fs::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto key = record_key(it->path().filename().string())) keys.push_back(std::move(*key));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

Json read_records(const fs::path& root, const fs::path& folder) {
  Json out = Json::object();
  for (const auto& key : record_keys(root, folder)) {
    // A record removed meanwhile (a reader without the lock) is not one.
    if (auto record = read_record(root, folder, key)) out[key] = std::move(*record);
  }
  return out;
}

std::string render_command(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const auto& arg : args) {
    out += ' ';
    if (arg.empty() || arg.find_first_of(" \t\n") != std::string::npos) {
      out += Json(arg).dump();
    } else {
      out += arg;
    }
  }
  return out;
}

namespace {

// Whether a rule of `faults` could answer this call.
bool fault_may_match(const Json& faults, const std::string& tool, const std::string& line) {
  if (!faults.is_array()) return false;
  for (const auto& rule : faults) {
    if (rule.value("tool", "") != tool) continue;
    const std::string pattern = rule.value("args", "");
    if (!pattern.empty() && line.find(pattern) == std::string::npos) continue;
    if (rule.value("times", -1L) != 0) return true;
  }
  return false;
}

}  // namespace

std::optional<Json> take_fault(const fs::path& root, const std::string& tool,
                               const std::string& line) {
  // The file is replaced whole, so a look without the lock sees one version of it; only a call
  // some rule may answer takes the lock (and reads again) to count the rule down.
  if (!fault_may_match(read_root_file(root, "faults", Json::array()), tool, line)) {
    return std::nullopt;
  }
  RootLock lock(root);
  Json faults = read_root_file(root, "faults", Json::array());
  if (!faults.is_array()) return std::nullopt;
  for (auto& rule : faults) {
    if (rule.value("tool", "") != tool) continue;
    const std::string pattern = rule.value("args", "");
    if (!pattern.empty() && line.find(pattern) == std::string::npos) continue;
    const long times = rule.value("times", -1L);
    if (times == 0) continue;
    if (times > 0) {
      rule["times"] = times - 1;
      write_root_file(root, "faults", faults);
    }
    return rule;
  }
  return std::nullopt;
}

namespace {
std::optional<Json>& sim_fault_slot() {
  static std::optional<Json> fault;
  return fault;
}
}  // namespace

const std::optional<Json>& active_fault() { return sim_fault_slot(); }

void set_active_fault(std::optional<Json> fault) { sim_fault_slot() = std::move(fault); }

void log_command(const fs::path& root, const std::string& tool,
                 const std::vector<std::string>& args, int exit, double ms) {
  const LockTimes lock = lock_times();
  const Json entry{{"tool", tool},
                   {"args", args},
                   {"exit", exit},
                   {"ms", ms},
                   {"lock_wait_ms", lock.waited_ms},
                   {"lock_held_ms", lock.held_ms}};
  const std::string line = entry.dump() + "\n";
  const UniqueFd fd(
      ::open((root / "commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  [[maybe_unused]] auto n = ::write(fd.get(), line.data(), line.size());
}

std::optional<std::uint64_t> process_start_time(int pid) {
  const std::string text =
      read_file("/proc/" + std::to_string(pid) + "/stat", kProcFileBytes).value_or("");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields after the command name start at 3 (state); the start time is field 22.
  for (int i = 3; i < 22 && (rest >> field); ++i) {
  }
  std::uint64_t start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

}  // namespace vorn::platform::sim
