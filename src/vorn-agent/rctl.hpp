// Resource limits through rctl: a task's CPU and memory limits and the node's process limit as
// rctl rules on its jail, their
// removal, the listing and purging of rules whose jail is gone, a jail's usage, and the racct
// probe. Limits only bite when the kernel's resource accounting is on; without it every limit is
// accepted, nothing is run, and the caller is told why (the engine and the scheduler refuse such
// limits on such a node before they reach it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"

namespace vorn::agent {

inline constexpr std::string_view kRctlTarget = "vorn_agent::rctl";
inline constexpr std::string_view kRctlProgram = "/usr/bin/rctl";

class RctlError : public Error {
 public:
  enum class Kind { Spawn, Failed, Parse };
  // "failed to spawn `<command>`: <error>"
  static RctlError spawn(const std::string& command, std::error_code error);
  // "`<command>` failed with <exit code N | termination by signal>; stderr: <stderr>"
  static RctlError failed(const std::string& command, std::optional<int> exit_code,
                          const std::string& err);
  // "could not parse `<command>` output (<reason>); raw output: <quoted output>"
  static RctlError parse(const std::string& command, const std::string& reason,
                         const std::string& out);
  Kind kind() const noexcept { return kind_; }
  // Failed: standard error as captured.
  const std::string& err() const noexcept { return err_; }

 private:
  RctlError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::string err_;
};

// "jail:<jail>:memoryuse:sigkill=<bytes>"
std::string rule_memoryuse(std::string_view jail, std::int64_t bytes);
// "jail:<jail>:pcpu:deny=<pcpu>"
std::string rule_pcpu(std::string_view jail, std::int64_t pcpu);
// "jail:<jail>:maxproc:deny=<count>"
std::string rule_maxproc(std::string_view jail, std::int64_t count);
// Whole percent of one CPU, rounded up, for a positive nano CPU count (never overflows).
std::int64_t pcpu_of(std::int64_t nano_cpus) noexcept;

// The reason limits were accepted but not enforced.
struct LimitsSkipped {
  std::string reason;
  static LimitsSkipped racct_disabled();
  bool operator==(const LimitsSkipped&) const = default;
};

struct LimitsApplied {
  std::optional<std::int64_t> memory_bytes;
  std::optional<std::int64_t> pcpu;
  // The node's process limit every jail gets.
  std::optional<std::int64_t> max_processes = std::nullopt;
  bool operator==(const LimitsApplied&) const = default;
};
struct NoLimits {
  bool operator==(const NoLimits&) const = default;
};
using LimitsOutcome = std::variant<LimitsApplied, NoLimits, LimitsSkipped>;

struct JailUsage {
  std::int64_t cputime = 0;
  std::int64_t memoryuse = 0;
  bool operator==(const JailUsage&) const = default;
};

// Lines of rctl's output, trimmed, empty ones dropped.
std::vector<std::string> parse_rule_list(std::string_view out);
// The cputime= and memoryuse= lines of `rctl -hu`; none unless both parse. rctl -h humanises
// both amounts, so each takes an optional K, M, G, T or P (powers of 1,024) and one decimal
// ("9.8M" is the floor of 9.8 x 1,048,576).
std::optional<JailUsage> parse_usage(std::string_view out);
// One jail's part of a usage run for several jails: its usage, none when the jail is gone, or
// the text of the error rctl gave for it.
struct UsageReading {
  std::optional<JailUsage> usage;
  std::optional<std::string> error;
  bool operator==(const UsageReading&) const = default;
};
// `rctl -hu jail:A jail:B ...` answered with `out`, `err` and exit status `exit_code`: each jail
// it answered for has its lines in turn on standard output (a block ends where a key comes
// again), each it could not has a line on standard error naming its filter ("No such process":
// the jail is gone). None when the output cannot be matched to the jails, or rctl failed without
// naming a jail.
std::optional<std::map<std::string, UsageReading>> parse_usages(
    const std::vector<std::string>& jails, std::string_view out, std::string_view err,
    std::optional<int> exit_code);

// The task jails (names that are object ids) whose rules are listed but which are not in `live`,
// each once, in ascending order.
std::vector<std::string> orphan_vorn_jail_rules(const std::vector<std::string>& rules,
                                                const std::set<std::string>& live);
// A Failed run whose standard error says "No such process": no rule matched the jail.
bool is_no_rule_matched(const RctlError& error) noexcept;

// "-n" "kern.racct.enable".
std::vector<std::string> args_racct_probe();
// True exactly when the output, trimmed of white space, is "1".
bool parse_racct_enable(std::string_view out);

// Whether racct is on, asked through the sysctl program at `sysctl_path`. A sysctl that exits
// with failure logs a WARN and answers false; one that cannot start throws RctlError::spawn.
boost::asio::awaitable<bool> racct_enabled_at(CommandRunner& runner, std::string sysctl_path);

// The node's rctl wrapper. Holds no state beyond its fields; shared read-only.
class Rctl {
 public:
  // `max_processes`: the process limit every jail gets (a maxproc rule), none for no limit.
  Rctl(std::shared_ptr<CommandRunner> runner, std::string program, bool racct_enabled,
       std::optional<std::int64_t> max_processes = std::nullopt)
      : runner_(std::move(runner)),
        program_(std::move(program)),
        racct_enabled_(racct_enabled),
        max_processes_(max_processes) {}
  // /usr/bin/rctl (through the tool path) over the agent's counting system runner.
  static std::shared_ptr<Rctl> system(bool racct_enabled,
                                      std::optional<std::int64_t> max_processes = std::nullopt);

  bool racct_enabled() const noexcept { return racct_enabled_; }
  const std::string& program() const noexcept { return program_; }

  // A value of 0 or less counts as absent. Memory first, then CPU, then the node's process
  // limit (with racct on, every jail gets it); a failure stops there (an installed rule stays).
  // Throws RctlError.
  boost::asio::awaitable<LimitsOutcome> apply_limits(std::string jail,
                                                     std::optional<std::int64_t> memory_bytes,
                                                     std::optional<std::int64_t> nano_cpus) const;
  // Every rule of the jail; none to remove is success. Throws RctlError.
  boost::asio::awaitable<void> remove_limits(std::string jail) const;
  boost::asio::awaitable<std::vector<std::string>> list_rules() const;
  // The jails whose rules were removed. Throws RctlError when the listing fails.
  boost::asio::awaitable<std::vector<std::string>> purge_orphan_rules(
      std::set<std::string> live) const;
  // None when racct is off or the jail is gone. Throws RctlError.
  boost::asio::awaitable<std::optional<JailUsage>> usage(std::string jail) const;
  // The usage of every jail of `jails`, read by one rctl run per kUsageBatch jails; none of
  // them (an empty map) when racct is off. Throws RctlError when a run fails as a whole.
  boost::asio::awaitable<std::map<std::string, UsageReading>> usages(
      std::vector<std::string> jails) const;
  static constexpr std::size_t kUsageBatch = 1000;

 private:
  boost::asio::awaitable<void> run_rule(std::vector<std::string> args) const;
  boost::asio::awaitable<std::string> run_query(std::vector<std::string> args) const;
  boost::asio::awaitable<CommandOutput> run_command(const std::string& command,
                                                    std::vector<std::string> args) const;

  std::shared_ptr<CommandRunner> runner_;
  std::string program_;
  bool racct_enabled_;
  std::optional<std::int64_t> max_processes_;
};

}  // namespace vorn::agent
