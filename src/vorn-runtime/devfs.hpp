// The devfs wrapper: keeps the ruleset every container's /dev is mounted with holding exactly the
// rules containers need.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-runtime/oci.hpp"

namespace vorn::runtime {

inline constexpr std::string_view kDevfsTarget = "vorn_runtime::devfs";

// The ruleset named in every container's devfs mount.
inline constexpr std::uint32_t kContainerDevfsRuleset = CONTAINER_DEVFS_RULESET;

class DevfsError : public Error {
 public:
  enum class Kind { spawn, failed };
  // "failed to spawn `<command>`: <error>"
  static DevfsError spawn(const std::string& command, std::error_code error);
  // "`<command>` failed with <exit code N | termination by signal>; stderr: <stderr>"
  static DevfsError failed(const std::string& command, std::optional<int> exit_code,
                           const std::string& err);
  Kind kind() const noexcept { return kind_; }

 private:
  DevfsError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

enum class RulesetOutcome { AlreadyCurrent, Installed, Reinstalled };
// "AlreadyCurrent", "Installed", "Reinstalled".
std::string_view outcome_name(RulesetOutcome outcome) noexcept;

std::vector<std::string> args_rule_show(std::uint32_t ruleset);
std::vector<std::string> args_rule_delset(std::uint32_t ruleset);
std::vector<std::string> args_rule_add(std::uint32_t ruleset,
                                       const std::vector<std::string>& words);
// The rule bodies of a `rule show`: each non-blank line without its leading rule number.
std::vector<std::string> parse_rule_show(std::string_view out);
// The container rule set as bodies, in order.
std::vector<std::string> expected_rule_bodies();

class Devfs {
 public:
  Devfs(std::string program, std::shared_ptr<CommandRunner> runner)
      : program_(std::move(program)), runner_(std::move(runner)) {}
  // /sbin/devfs (through platform::tool_path) over counted_system_runner().
  static Devfs system();

  // Runs devfs; throws DevfsError::spawn when it cannot be started.
  boost::asio::awaitable<CommandOutput> exec(std::vector<std::string> args) const;
  // exec, and an exit other than code 0 throws DevfsError::failed.
  boost::asio::awaitable<CommandOutput> exec_checked(std::vector<std::string> args) const;
  boost::asio::awaitable<std::vector<std::string>> show_ruleset(std::uint32_t ruleset) const;
  boost::asio::awaitable<RulesetOutcome> ensure_ruleset(std::uint32_t ruleset) const;

 private:
  std::string program_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::runtime
