/*
 * Reads a devfs ruleset by running the devfs tool, compares it with a fixed rule list and rewrites
 * it when they differ. Argument builders produce the command lines, exec runs them, exec_checked
 * turns an unsuccessful exit into an exception, and ensure_ruleset drives the sequence of show,
 * delete if needed, then add. Both the comparison and the installation draw on the same rule list,
 * so they cannot drift apart.
 */
#include "vorn-runtime/devfs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::runtime {

namespace {

// Order is significant: the rules are added in this sequence and the comparison in ensure_ruleset
// is positional. Each rule is kept as separate words because the add command passes each word as
// its own argument.
const std::vector<std::vector<std::string>>& container_rules() {
  static const std::vector<std::vector<std::string>> rules{
      {"include", "1"},
      {"include", "2"},
      {"include", "3"},
      {"path", "shm", "unhide"},
      {"path", "shm/*", "unhide"},
  };
  return rules;
}

std::string join_words(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

// A bracketed, comma-separated list of quoted texts: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += vorn::quoted(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace

DevfsError DevfsError::spawn(const std::string& command, std::error_code error) {
  return DevfsError(Kind::spawn, fmt::format("failed to spawn `{}`: {}", command, error.message()),
                    std::make_exception_ptr(std::system_error(error)));
}

DevfsError DevfsError::failed(const std::string& command, std::optional<int> exit_code,
                              const std::string& err) {
  return DevfsError(Kind::failed, fmt::format("`{}` failed with {}; stderr: {}", command,
                                              render_exit(exit_code), render_stderr(err)));
}

std::string_view outcome_name(RulesetOutcome outcome) noexcept {
  switch (outcome) {
    case RulesetOutcome::AlreadyCurrent:
      return "AlreadyCurrent";
    case RulesetOutcome::Installed:
      return "Installed";
    case RulesetOutcome::Reinstalled:
      return "Reinstalled";
  }
  return "?";
}

std::vector<std::string> args_rule_show(std::uint32_t ruleset) {
  return {"rule", "-s", std::to_string(ruleset), "show"};
}

std::vector<std::string> args_rule_delset(std::uint32_t ruleset) {
  return {"rule", "-s", std::to_string(ruleset), "delset"};
}

// For ruleset 7 and the words path, shm, unhide, the result is: rule -s 7 add path shm unhide. No
// rule number is given, so devfs assigns one.
std::vector<std::string> args_rule_add(std::uint32_t ruleset,
                                       const std::vector<std::string>& words) {
  std::vector<std::string> args{"rule", "-s", std::to_string(ruleset), "add"};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

// The text "100 include 1\n\n200 path shm unhide" yields "include 1" and "path shm unhide".
// Numbers are dropped because the expected bodies carry none. A line without a space is kept
// whole.
std::vector<std::string> parse_rule_show(std::string_view out) {
  std::vector<std::string> bodies;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string_view line = trim_whitespace(out.substr(0, nl));
    // A last line without a newline must empty the view explicitly: npos + 1 wraps to 0, which
    // would keep the same text and loop forever.
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (line.empty()) continue;
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) line = trim_whitespace(line.substr(blank + 1));
    bodies.emplace_back(line);
  }
  return bodies;
}

std::vector<std::string> expected_rule_bodies() {
  std::vector<std::string> bodies;
  for (const auto& rule : container_rules()) bodies.push_back(join_words(rule));
  return bodies;
}

Devfs Devfs::system() { return Devfs(platform::tool_path("/sbin/devfs"), counted_system_runner()); }

boost::asio::awaitable<CommandOutput> Devfs::exec(std::vector<std::string> args) const {
  // Rendered before args is moved into the spec, since the error path still needs the text.
  const std::string command = render_argv(program_, args);
  VORN_DEBUG(kDevfsTarget).field("command", command).message("running devfs");
  CommandOutput output;
  try {
    CommandSpec spec(program_, std::move(args));
    spec.cancel_grace = kHostToolCancelGrace;  // a ruleset edit is let finish
    output = co_await runner_->run(std::move(spec));
  } catch (const RunError& e) {
    // Only a RunError is translated here. A command that ran and exited with a failure is returned
    // as ordinary output for the caller to judge.
    throw DevfsError::spawn(command, e.code());
  }
  output.out = to_valid_utf8(output.out);
  output.err = to_valid_utf8(output.err);
  co_return output;
}

boost::asio::awaitable<CommandOutput> Devfs::exec_checked(std::vector<std::string> args) const {
  const std::string command = render_argv(program_, args);
  auto output = co_await exec(std::move(args));
  if (!output.success()) throw DevfsError::failed(command, output.exit_code, output.err);
  co_return output;
}

boost::asio::awaitable<std::vector<std::string>> Devfs::show_ruleset(std::uint32_t ruleset) const {
  auto output = co_await exec_checked(args_rule_show(ruleset));
  co_return parse_rule_show(output.out);
}

boost::asio::awaitable<RulesetOutcome> Devfs::ensure_ruleset(std::uint32_t ruleset) const {
  const auto found = co_await show_ruleset(ruleset);
  // The vectors must match in length, order and text, so a missing, extra or reordered rule also
  // leads to a reinstall.
  if (found == expected_rule_bodies()) {
    VORN_DEBUG(kDevfsTarget).field("ruleset", ruleset).message("devfs ruleset already current");
    co_return RulesetOutcome::AlreadyCurrent;
  }
  RulesetOutcome outcome = RulesetOutcome::Installed;
  if (!found.empty()) {
    VORN_WARN(kDevfsTarget)
        .field("ruleset", ruleset)
        .field("found", logging::Display{debug_list(found)})
        .message("devfs ruleset held unexpected rules; reinstalling");
    // Old rules must go first, or they would stay beside the added ones and the next comparison
    // would fail again. If this or a later add throws, the ruleset may be left empty or partial;
    // the next call sees the mismatch and installs again.
    co_await exec_checked(args_rule_delset(ruleset));
    outcome = RulesetOutcome::Reinstalled;
  }
  // Each add is awaited before the next starts, which keeps the rules in list order.
  for (const auto& rule : container_rules()) co_await exec_checked(args_rule_add(ruleset, rule));
  VORN_INFO(kDevfsTarget)
      .field("ruleset", ruleset)
      .field("outcome", logging::Display{std::string(outcome_name(outcome))})
      .message("installed Vorn devfs ruleset");
  co_return outcome;
}

}  // namespace vorn::runtime
