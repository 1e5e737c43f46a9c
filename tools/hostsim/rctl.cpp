// rctl: rules are kept, never enforced; usage is read from /proc for the processes of the
// jail's pid namespace (its init left out, as a jail has none).
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "jail.hpp"
#include "tools.hpp"
#include "vorn-base/file.hpp"

namespace hostsim {

namespace fs = std::filesystem;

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

// The sum of utime+stime (seconds) and VmRSS (bytes) over the processes of `init`'s pid
// namespace, the init itself left out.
std::pair<std::int64_t, std::int64_t> namespace_usage(pid_t init) {
  std::error_code ec;
  const auto pid_ns = fs::read_symlink(fmt::format("/proc/{}/ns/pid", init), ec);
  if (ec) return {0, 0};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::int64_t cpu_ticks = 0;
  std::int64_t rss_bytes = 0;
  for (const pid_t pid : pids_in_namespace(pid_ns)) {
    if (pid == init) continue;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::string stat = vorn::read_file(proc / "stat", 64 * 1024).value_or(std::string());
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    // After the name: field 3 (state) ... field 14 utime, field 15 stime.
    for (int i = 3; i < 14; ++i) fields >> field;
    std::int64_t utime = 0, stime = 0;
    fields >> utime >> stime;
    cpu_ticks += utime + stime;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) rss_bytes += std::stoll(line.substr(6)) * 1024;
    }
  }
  return {ticks > 0 ? cpu_ticks / ticks : 0, rss_bytes};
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
      if (text != args[1] && text.rfind(prefix, 0) != 0) kept.push_back(rule);
    }
    if (kept.size() == rules.size()) {
      return fail(1,
                  fmt::format("rctl: failed to remove rules for '{}': No such process\n", args[1]));
    }
    write_state(root, "rctl", kept);
    return ok();
  }
  if (args.size() == 2 && args[0] == "-hu" && args[1].rfind("jail:", 0) == 0) {
    const std::string name = args[1].substr(5);
    pid_t init = 0;
    {
      StateLock lock(root);
      const auto jail = sim::read_jail(root, name);
      if (jail && jail->value("state", "") == "ACTIVE") init = jail->value("init_pid", 0);
    }
    if (init <= 0) {
      return fail(1, fmt::format("rctl: failed to get resource usage for '{}': No such process\n",
                                 args[1]));
    }
    const auto [cpu_seconds, rss] = namespace_usage(init);
    std::string out;
    for (const char* resource : kResources) {
      const std::string key = resource;
      const std::int64_t value = key == "cputime" ? cpu_seconds : key == "memoryuse" ? rss : 0;
      out += fmt::format("{}={}\n", key, humanize_number(value));
    }
    return ok(out);
  }
  return unsupported("rctl", args);
}

}  // namespace hostsim
