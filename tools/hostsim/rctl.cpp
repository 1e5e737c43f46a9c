// rctl: rules are kept; maxproc is enforced (a pids cgroup of the jail's own), the others are
// not; usage is read from /proc for the processes of the jail's pid namespace (its init left
// out, as a jail has none), for as many jails as a run names.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "jail.hpp"
#include "pids_cgroup.hpp"
#include "tools.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace hostsim {

namespace fs = std::filesystem;
using vorn::UniqueFd;

namespace {

constexpr const char* kRacctOff =
    "rctl: RACCT/RCTL present, but disabled; enable using kern.racct.enable=1 tunable\n";

// The resources `rctl -u` reports, in its order.
constexpr const char* kResources[] = {
    "cputime",      "datasize", "stacksize",  "coredumpsize", "memoryuse",
    "memorylocked", "maxproc",  "openfiles",  "vmemoryuse",   "pseudoterminals",
    "swapuse",      "nthr",     "msgqqueued", "msgqsize",     "nmsgq",
    "nsem",         "nsemop",   "nshm",       "shmsize",      "wallclock",
    "pcpu",         "readbps",  "writebps",   "readiops",     "writeiops"};

// A rule as `rctl -a` takes it: subject:id:resource:action=amount (amount optional per-suffix).
bool well_formed_rule(const std::string& rule) {
  std::vector<std::string> parts;
  std::stringstream in(rule);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.size() != 4 || parts[0].empty() || parts[1].empty() || parts[2].empty()) return false;
  const auto eq = parts[3].find('=');
  return eq != std::string::npos && eq > 0 && eq + 1 < parts[3].size();
}

// subject, id, resource and action=amount of a well-formed rule.
std::vector<std::string> rule_parts(const std::string& rule) {
  std::vector<std::string> parts;
  std::stringstream in(rule);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  parts.resize(4);
  return parts;
}

// maxproc is enforced: the jail's processes go into a pids cgroup of its own that refuses a fork
// past the amount. Only deny can be done so, and only on a machine with a pids controller it may
// write; anything else is refused rather than stored unenforced. A jail that is not there yet
// keeps the rule for later, as FreeBSD does. Under the state lock; the refusal, if any.
std::optional<Outcome> enforce_maxproc(const fs::path& root, const std::string& rule) {
  const auto parts = rule_parts(rule);
  if (parts[2] != "maxproc") return std::nullopt;
  const auto refused = [&](const std::string& why) {
    return fail(
        1, fmt::format("rctl: failed to add rule '{}': Operation not supported ({})\n", rule, why));
  };
  const auto eq = parts[3].find('=');
  const std::string action = parts[3].substr(0, eq);
  std::int64_t count = 0;
  try {
    count = std::stoll(parts[3].substr(eq + 1));
  } catch (const std::exception&) {
    return fail(1, fmt::format("rctl: failed to add rule '{}': Invalid argument\n", rule));
  }
  if (parts[0] != "jail" || action != "deny") {
    return refused("the host stand-in enforces maxproc only as jail:ID:maxproc:deny=N");
  }
  auto jail = sim::read_jail(root, parts[1]);
  if (!jail || jail->value("state", "") != "ACTIVE") return std::nullopt;
  const pid_t init = jail->value("init_pid", 0);
  const auto cgroup = pids::jail_cgroup(init, jail->value("init_start", std::uint64_t{0}));
  if (!cgroup) return refused("this machine has no pids cgroup controller to hold a jail to it");
  try {
    pids::hold_jail(*cgroup, init, count);
  } catch (const std::exception& e) {
    return refused(e.what());
  }
  (*jail)["pids_cgroup"] = cgroup->string();
  sim::StateChange change(root);
  sim::stage_jail(change, parts[1], jail);
  change.commit();
  return std::nullopt;
}

// The jail's limit lifted with its last maxproc rule; its processes stay in their cgroup.
void lift_maxproc(const fs::path& root, const std::string& name) {
  const auto jail = sim::read_jail(root, name);
  if (!jail || !jail->contains("pids_cgroup")) return;
  try {
    pids::lift((*jail)["pids_cgroup"].get<std::string>());
  } catch (const std::exception&) {
    // The cgroup went with its jail.
  }
}

// The names of the processes a namespace's own /proc (`proc`) lists.
std::vector<std::string> listed_pids(const UniqueFd& proc) {
  std::vector<std::string> out;
  DIR* dir = ::fdopendir(::dup(proc.get()));
  if (dir == nullptr) return out;
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(name);
  }
  ::closedir(dir);
  return out;
}

// The whole of the file `name` below the directory `dir` of the descriptor `base`; none when it
// cannot be opened or read (the process ended). A stat or status file of /proc holds a few KiB.
std::optional<std::string> file_at(int base, const std::string& dir, const char* name) {
  constexpr std::size_t kMaxBytes = 64 * 1024;
  UniqueFd fd(::openat(base, (dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  auto text = vorn::FileReader::adopt(std::move(fd)).read_rest(kMaxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// utime+stime (clock ticks) and VmRSS (bytes) of the process whose /proc directory is `dir`
// below `base`; none for one that ended or is a zombie, which runs nothing any more.
std::optional<std::pair<std::int64_t, std::int64_t>> process_usage_at(int base,
                                                                      const std::string& dir) {
  const auto stat = file_at(base, dir, "stat");
  const auto status = file_at(base, dir, "status");
  if (!stat || !status) return std::nullopt;
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z') {
    return std::nullopt;
  }
  std::istringstream fields(stat->substr(paren + 2));
  std::string field;
  // After the name: field 3 (state) ... field 14 utime, field 15 stime.
  for (int i = 3; i < 14; ++i) fields >> field;
  std::int64_t utime = 0, stime = 0;
  fields >> utime >> stime;
  std::int64_t rss = 0;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stoll(line.substr(6)) * 1024;
  }
  return std::pair{utime + stime, rss};
}

// The sum of utime+stime (seconds) and VmRSS (bytes) over the processes of `init`'s pid
// namespace, the init itself left out. Read from a /proc of that namespace alone, so that a
// reading costs the jail's own processes, whatever else the machine runs; where the kernel makes
// none, from the machine's process list.
std::pair<std::int64_t, std::int64_t> namespace_usage(pid_t init) {
  const std::string ns_link = fmt::format("/proc/{}/ns/pid", init);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::int64_t cpu_ticks = 0;
  std::int64_t rss_bytes = 0;
  const auto add = [&](const std::optional<std::pair<std::int64_t, std::int64_t>>& usage) {
    if (!usage) return;
    cpu_ticks += usage->first;
    rss_bytes += usage->second;
  };
  if (const auto own = open_namespace_proc(ns_link)) {
    // Its init is pid 1 there.
    for (const std::string& pid : listed_pids(*own)) {
      if (pid != "1") add(process_usage_at(own->get(), pid));
    }
  } else {
    std::error_code ec;
    const auto pid_ns = fs::read_symlink(ns_link, ec);
    if (ec) return {0, 0};
    for (const pid_t pid : pids_in_namespace(pid_ns)) {
      if (pid != init) add(process_usage_at(AT_FDCWD, fmt::format("/proc/{}", pid)));
    }
  }
  return {ticks > 0 ? cpu_ticks / ticks : 0, rss_bytes};
}

// The usage lines of `rctl -hu` for one jail's usage.
std::string usage_lines(std::int64_t cpu_seconds, std::int64_t rss) {
  std::string out;
  for (const char* resource : kResources) {
    const std::string key = resource;
    const std::int64_t value = key == "cputime" ? cpu_seconds : key == "memoryuse" ? rss : 0;
    out += fmt::format("{}={}\n", key, humanize_number(value));
  }
  return out;
}

}  // namespace

std::string humanize_number(std::int64_t number) {
  // humanize_number(3) with a 6-byte buffer, no suffix, HN_AUTOSCALE and
  // HN_DECIMAL|HN_NOSPACE, dividing by 1024.
  constexpr std::size_t kLen = 6;
  constexpr std::int64_t kDivisor = 1024;
  constexpr std::int64_t kDecCut = 973;  // ceil(.95 * 1024)
  constexpr const char* kPrefixes[] = {"", "K", "M", "G", "T", "P", "E"};
  int sign = 1;
  std::size_t baselen = 2;  // digit, prefix
  std::int64_t quotient = number;
  if (quotient < 0) {
    sign = -1;
    quotient = -quotient;
    baselen = 3;
  }
  std::int64_t max = 1;
  for (std::size_t i = kLen - baselen; i-- > 0;) max *= 10;
  std::int64_t remainder = 0;
  int scale = 0;
  while ((quotient >= max ||
          (quotient == max - 1 && (remainder >= kDecCut || remainder >= kDivisor / 2))) &&
         scale < 6) {
    remainder = quotient % kDivisor;
    quotient /= kDivisor;
    ++scale;
  }
  if (((quotient == 9 && remainder < kDecCut) || quotient < 9) && scale > 0) {
    const std::int64_t s1 = quotient + ((remainder * 10 + kDivisor / 2) / kDivisor / 10);
    const std::int64_t s2 = ((remainder * 10 + kDivisor / 2) / kDivisor) % 10;
    return fmt::format("{}.{}{}", sign * s1, s2, kPrefixes[scale]);
  }
  return fmt::format("{}{}", sign * (quotient + (remainder + kDivisor / 2) / kDivisor),
                     kPrefixes[scale]);
}

Outcome run_rctl(const fs::path& root, const std::vector<std::string>& args) {
  {
    StateLock lock(root);
    const Json sysctl = read_state(root, "sysctl", Json::object());
    if (sysctl.value("kern.racct.enable", "0") != "1") return fail(1, kRacctOff);
  }
  if (args.empty()) {
    StateLock lock(root);
    std::string out;
    for (const auto& rule : read_state(root, "rctl", Json::array())) {
      out += rule.get<std::string>() + "\n";
    }
    return ok(out);
  }
  if (args.size() == 2 && args[0] == "-a") {
    if (!well_formed_rule(args[1])) {
      return fail(1, fmt::format("rctl: failed to add rule '{}': Invalid argument\n", args[1]));
    }
    StateLock lock(root);
    if (const auto refused = enforce_maxproc(root, args[1])) return *refused;
    Json rules = read_state(root, "rctl", Json::array());
    if (std::find(rules.begin(), rules.end(), Json(args[1])) == rules.end())
      rules.push_back(args[1]);
    write_state(root, "rctl", rules);
    return ok();
  }
  if (args.size() == 2 && args[0] == "-r") {
    StateLock lock(root);
    const Json rules = read_state(root, "rctl", Json::array());
    Json kept = Json::array();
    const std::string prefix = args[1] + ":";
    for (const auto& rule : rules) {
      const std::string text = rule.get<std::string>();
      if (text != args[1] && text.rfind(prefix, 0) != 0) {
        kept.push_back(rule);
      } else if (const auto parts = rule_parts(text); parts[2] == "maxproc") {
        lift_maxproc(root, parts[1]);
      }
    }
    if (kept.size() == rules.size()) {
      return fail(1,
                  fmt::format("rctl: failed to remove rules for '{}': No such process\n", args[1]));
    }
    write_state(root, "rctl", kept);
    return ok();
  }
  // `-hu FILTER...`: each jail's lines in turn; a jail that is not there is named on standard
  // error, the others still answered, and the run exits 1.
  if (args.size() >= 2 && args[0] == "-hu" &&
      std::all_of(args.begin() + 1, args.end(),
                  [](const std::string& filter) { return filter.rfind("jail:", 0) == 0; })) {
    std::vector<pid_t> inits;
    {
      StateLock lock(root);
      for (auto filter = args.begin() + 1; filter != args.end(); ++filter) {
        const auto jail = sim::read_jail(root, filter->substr(5));
        inits.push_back(jail && jail->value("state", "") == "ACTIVE" ? jail->value("init_pid", 0)
                                                                     : 0);
      }
    }
    Outcome outcome = ok();
    for (std::size_t i = 0; i < inits.size(); ++i) {
      if (inits[i] <= 0) {
        outcome.exit = 1;
        outcome.err += fmt::format("rctl: failed to get resource usage for '{}': No such process\n",
                                   args[i + 1]);
        continue;
      }
      const auto [cpu_seconds, rss] = namespace_usage(inits[i]);
      outcome.out += usage_lines(cpu_seconds, rss);
    }
    return outcome;
  }
  return unsupported("rctl", args);
}

}  // namespace hostsim
