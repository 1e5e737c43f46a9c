#include "vorn-platform/sim/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "vorn-platform/platform.hpp"

namespace vorn::platform::sim {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::optional<fs::path> hostsim_root() {
  const char* root = std::getenv(kHostsimRootEnv);
  if (root == nullptr || *root == '\0') return std::nullopt;
  return fs::path(root);
}

RootLock::RootLock(const fs::path& root) {
  fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open the state lock");
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "flock");
  }
}

RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

// The whole file in one read: the parser runs several times faster over a buffer than over a
// stream, and every stand-in run parses its state files.
// Read with plain calls, sized by fstat: a stream costs more than the read itself for the small
// files, and a tool run reads several.
std::optional<std::string> slurp_root_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Straight into the string, one read for a file of the size fstat gives; a file that grew
  // meanwhile is read on.
  std::string text(::fstat(fd, &st) == 0 && st.st_size > 0 ? st.st_size + 1 : 4096, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const auto n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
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

void write_root_text(const fs::path& root, const std::string& name, std::string_view text) {
  const fs::path target = root / (name + ".json");
  const fs::path tmp = root / ("." + name + ".json." + std::to_string(::getpid()) + ".tmp");
  // Plain calls: a stream costs more than the write in a tool run that writes one file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp.string());
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + tmp.string());
  fs::rename(tmp, target);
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
                 const std::vector<std::string>& args, int exit) {
  const Json entry{{"tool", tool}, {"args", args}, {"exit", exit}};
  const std::string line = entry.dump() + "\n";
  const int fd =
      ::open((root / "commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::optional<std::uint64_t> process_start_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
