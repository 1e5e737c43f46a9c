// The wrapper around /sbin/pfctl: load and dry-run rulesets, flush anchors, set and kill pool
// tables. Only vorn's own anchors ("vorn", "vorn/...") and pool tables ("vorn_p...") are ever
// touched; anything else is refused before a process starts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-core/net.hpp"
#include "vorn-net/runner.hpp"

namespace vorn::net {

inline constexpr std::string_view kPfTarget = "vorn_net::pf";

class PfError : public Error {
 public:
  enum class Kind { Spawn, Failed, Unavailable, ForeignAnchor, ForeignTable };

  // "pfctl (<context>): failed to spawn `<argv>`: <error>"
  static PfError spawn(std::string_view context, std::string_view argv, std::error_code error);
  // "pfctl (<context>): <failure>; ruleset: "<rules>"". A ruleset longer than kRulesExcerpt, or a
  // complaint longer than kStderrExcerpt, is cut: the text then names the first failing line and
  // carries an excerpt of whole lines around it; `rules` and `failure` keep everything.
  static PfError failed(std::string_view context, CommandFailure failure, std::string_view rules);
  // "pfctl (<context>): pf unavailable on this host: <failure>"
  static PfError unavailable(std::string_view context, CommandFailure failure);
  static PfError foreign_anchor(std::string_view anchor);
  static PfError foreign_table(std::string_view table);

  Kind kind() const noexcept { return kind_; }
  const std::string& context() const noexcept { return context_; }
  const std::optional<CommandFailure>& failure() const noexcept { return failure_; }
  // The ruleset fed to the tool (Failed; empty when none was).
  const std::string& rules() const noexcept { return rules_; }
  const std::string& anchor() const noexcept { return anchor_; }
  const std::string& table() const noexcept { return table_; }

 private:
  PfError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::string context_, rules_, anchor_, table_;
  std::optional<CommandFailure> failure_;
};

// How much of a refused ruleset, and of the tool's complaint about it, an error's text carries.
inline constexpr std::size_t kRulesExcerpt = 2048;
inline constexpr std::size_t kStderrExcerpt = 1024;

// The first line number the tool names in its complaint ("stdin:12: syntax error"), if any.
std::optional<std::size_t> first_failing_line(std::string_view err);
// Whole lines of `rules`, at most `limit` bytes unless one line alone is longer: from two lines
// before `line` (1-based) when it is known, else from the start. `first` and `last` are set to the
// numbers of the first and last line taken.
std::string ruleset_excerpt(std::string_view rules, std::optional<std::size_t> line,
                            std::size_t limit, std::size_t* first = nullptr,
                            std::size_t* last = nullptr);

// "vorn" and every name beginning with "vorn/" (byte-wise, case-sensitive).
bool is_owned_anchor(std::string_view anchor);
// Every name beginning with "vorn_p".
bool is_owned_table(std::string_view table);

std::vector<std::string> args_load_anchor(std::string_view anchor);
std::vector<std::string> args_check_syntax();
std::vector<std::string> args_flush_anchor(std::string_view anchor, std::string_view what);
std::vector<std::string> args_replace_table(std::string_view anchor, std::string_view table);
std::vector<std::string> args_flush_table(std::string_view anchor, std::string_view table);
std::vector<std::string> args_kill_table(std::string_view anchor, std::string_view table);

// "Failed to open netlink", "/dev/pf", "Operation not permitted" or "Permission denied".
bool stderr_says_pf_unavailable(std::string_view err);

struct PfRun {
  std::string argv;
  CommandOutput output;
};

// Nothing for a successful run; otherwise the PfError the run means (thrown).
void interpret(std::string_view context, const std::string& argv, const CommandOutput& output,
               std::string_view rules);

class PfCtl {
 public:
  PfCtl(std::string path, std::shared_ptr<CommandRunner> runner)
      : path_(std::move(path)), runner_(std::move(runner)) {}
  // /sbin/pfctl (through platform::tool_path) over counted_system_runner().
  static PfCtl system();

  // Runs the tool once, feeding `input` when given; the exit status is not judged. Throws
  // PfError::Spawn.
  boost::asio::awaitable<PfRun> exec(std::string_view context, std::vector<std::string> args,
                                     std::optional<std::string> input) const;

  // Every operation throws PfError.
  boost::asio::awaitable<void> load_anchor(std::string_view anchor, std::string_view rules) const;
  boost::asio::awaitable<void> check_syntax(std::string_view rules) const;
  boost::asio::awaitable<void> flush_anchor(std::string_view anchor) const;
  // An empty member list flushes the table instead.
  boost::asio::awaitable<void> replace_table(std::string_view anchor, std::string_view table,
                                             const std::vector<core::Ipv4Addr>& members) const;
  boost::asio::awaitable<void> kill_table(std::string_view anchor, std::string_view table) const;

 private:
  std::string path_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::net
